// The texts that differ between the Proth search and the twin search.
#pragma once

#ifndef KESTREL_TWIN
#error "KESTREL_TWIN must be defined by the build"
#endif
#ifndef KESTREL_GRID
#error "KESTREL_GRID must be defined by the build"
#endif

#if KESTREL_TWIN
#define KESTREL_PREFIX "me"
// Passed to printf as the format itself, so a percent sign in it would have to be doubled.
#define KESTREL_BANNER "merlin version cl-0.2.3e (testing)\n"
#else
#define KESTREL_PREFIX "ke"
#define KESTREL_BANNER "kestrel version cl-0.2.3e (testing)\n"
#endif

// The prefix is a macro because adjacent literals join at compile time: "ke" and "config.txt" give
// "keconfig.txt".
constexpr const char *config_file_name = KESTREL_PREFIX "config.txt";
constexpr const char *checkpoint_name_format = KESTREL_PREFIX "check%s.txt";
constexpr const char *fallback_checkpoint_name = KESTREL_PREFIX "checkpoint.txt";
