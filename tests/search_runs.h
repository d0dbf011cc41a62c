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

// The rectangles of the input file runs: each the bounding box of its files,
// so that every file of a box gives the same device program (built once,
// then cached).
extern const rectangle plus_box, minus_box, twin_box;
strings options_of(const rectangle &r);
child_process start(const rectangle &r, const scratch_dir &dir, strings more = {});
process_result run(const rectangle &r, const scratch_dir &dir, strings more = {});
// Every factor line the rectangle must give, sorted.
std::vector<std::string> reference(const rectangle &r);
std::vector<std::string> sorted_lines(const std::string &text);
std::vector<std::string> factor_lines_of_stdout(const std::string &out);
const char *factors_file(const rectangle &r);
std::string checkpoint_file(const rectangle &r);

// One prime p of a rectangle's range dividing k*2^n+c.
struct divisor {
  uint64_t p, k;
  uint32_t n;
  int c;
};
// Every such p, k, n and c of the rectangle (its class, its form or both
// forms), whatever small factors k*2^n+c has: what an input file listing
// every term of the rectangle makes the search report. Sorted by p.
std::vector<divisor> all_divisors(const rectangle &r);
// The least odd prime below 32768 dividing k*2^n+c, or 0.
uint32_t least_small_factor(uint64_t k, uint32_t n, int c);
std::string factor_line(const divisor &d);
// A term an input file lists.
struct listed_term {
  uint64_t k;
  uint32_t n;
  int c;  // +1 or -1
};
// Every prime of [pmin, pmax) dividing one of the terms, as factor lines, sorted.
std::vector<std::string> listed_term_factors(const std::vector<listed_term> &terms, uint64_t pmin,
                                             uint64_t pmax);
