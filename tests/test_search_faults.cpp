// Faults that could lose, skip or double a factor, through the real
// programs: failed writes, changed options on resume, stops, two runs at
// once, checkpoints that cannot be written.
#include <gtest/gtest.h>

#include "tests/search_runs.h"

namespace {

}  // namespace
