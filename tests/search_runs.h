// Whole runs of kestrel-cl and merlin-cl on the OpenCL device, and the
// brute-force reference their factors files are checked against.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/process.h"

using strings = std::vector<std::string>;

extern const env_list device_env;

struct rectangle {
  const char *name;
  bool twin;
  int sign;  // Proth search: +1 or -1
  uint64_t pmin, pmax, kmin, kmax;
  uint32_t nmin, nmax, modulus, modshift;
  strings extra;  // further options
  env_list env;
  size_t min_factors;
};

void PrintTo(const rectangle &c, std::ostream *os);
strings options_of(const rectangle &r);
child_process start(const rectangle &r, const scratch_dir &dir, strings more = {});
process_result run(const rectangle &r, const scratch_dir &dir, strings more = {});
// Every factor line the rectangle must give, sorted.
std::vector<std::string> reference(const rectangle &r);
std::vector<std::string> sorted_lines(const std::string &text);
std::vector<std::string> factor_lines_of_stdout(const std::string &out);
const char *factors_file(const rectangle &r);
std::string checkpoint_file(const rectangle &r);
