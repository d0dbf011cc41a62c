// The program's variant, compiled once per program with KESTREL_TWIN and
// KESTREL_GRID set by the build.
#include "driver/variant.h"

#ifndef KESTREL_TWIN
#error "KESTREL_TWIN must be defined by the build"
#endif
#ifndef KESTREL_GRID
#error "KESTREL_GRID must be defined by the build"
#endif

#if KESTREL_TWIN
// The prefix starts the file names, so the twin search has mefactors.txt where the other has
// kefactors.txt.
#define KESTREL_PREFIX "me"
#define KESTREL_NAME "merlin"
#else
#define KESTREL_PREFIX "ke"
#define KESTREL_NAME "kestrel"
#endif

// A const at namespace scope is local to its file by default; the extern declarations in the
// header are what let other files link to these.
const bool variant_twin = KESTREL_TWIN != 0;
const bool variant_grid = KESTREL_GRID != 0;
const char *const search_name = KESTREL_NAME;
// Adjacent literals are joined at compile time, so the macros must stay string literals.
const char *const program_banner = KESTREL_NAME " version cl-0.2.3e (testing)\n";
const char *const config_file_name = KESTREL_PREFIX "config.txt";
const char *const checkpoint_name_format = KESTREL_PREFIX "check%s.txt";
const char *const fallback_checkpoint_name = KESTREL_PREFIX "checkpoint.txt";
const char *const default_factors_name = KESTREL_PREFIX "factors.txt";
const char *const temporary_factors_name = KESTREL_PREFIX "factors.txt.0";
