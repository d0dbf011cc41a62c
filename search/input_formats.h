// What the readers of the two formats share.
#pragma once
#include <cstdint>

#include "search/input_stream.h"

// The lowest and highest k and n seen by a scan pass.
struct found_ranges {
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
  void add(uint64_t k, uint32_t n);
};

// The header is not of this format: the other format is tried.
constexpr int not_this_format = 1;

// Above this an n would carry the exclusive bound past 32 bits.
constexpr uint32_t n_limit = UINT32_MAX - 1;

// Scan passes: 0 when the header was of this format and the file scanned.
int abcd_scan(input_stream &in, found_ranges &found);
int newpgen_scan(input_stream &in, found_ranges &found);

int input_open(input_stream &in);
// The failures, each printing its message and returning the status.
int invalid_header();
int invalid_line(uint64_t line);
int read_error();
int number_too_large(uint64_t line);
// n + d within n_limit, as the new n.
inline bool advance_n(uint32_t &n, uint64_t d) {
  if (n > n_limit || d > n_limit - n) return false;
  n += (uint32_t)d;
  return true;
}
