// --stop-rate: the run ends once what it removes costs more than the limit.
#pragma once
#include <cstdint>

// The least number of report intervals the rule averages over; the window
// also spans this many times the limit, so that a few factors decide and
// not the gap before one.
constexpr int stop_rule_window = 4;

struct stop_verdict {
  double seconds = 0;  // the window averaged over
  uint64_t count = 0;  // what was removed in it
};

// Forgets every sample.
void stop_rule_reset();
// One report of sieving: the wall clock and the count removed so far. True
// once the window's seconds per removal exceed limit_seconds (none removed
// counts as one); *verdict is then the window.
bool stop_rule_sample(uint64_t now_us, uint64_t count, uint32_t limit_seconds,
                      stop_verdict *verdict);
