// What differs between the four programs and is no more than a value: the
// search (Proth or twin), the host (standalone or grid client), and the
// texts named after the search. Defined once per program by variant.cpp.
#pragma once

extern const bool variant_twin;  // merlin: the twin search
extern const bool variant_grid;  // the grid client
extern const char *const search_name;  // "kestrel" or "merlin"
extern const char *const program_banner;
extern const char *const config_file_name;
extern const char *const checkpoint_name_format;
extern const char *const fallback_checkpoint_name;
extern const char *const default_factors_name;
// The grid client writes its factors under this name until the range is done.
extern const char *const temporary_factors_name;
