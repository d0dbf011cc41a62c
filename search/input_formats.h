// What the readers of the two formats share.
#pragma once
#include <cstdint>

#include "search/input_stream.h"

// The lowest and highest k and n seen by a scan pass (the twin ABCD
// format: a in place of k), and the terms it counted.
struct found_ranges {
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
  uint64_t terms = 0;
  void add(uint64_t k, uint32_t n);
  bool covers(uint64_t k, uint32_t n) const {
    return k >= kmin && k <= kmax && n >= nmin && n <= nmax;
  }
};

// Where the passes stopped short of the end of the file, and the terms
// they could not search; told on standard error after the read pass.
struct input_notes {
  found_ranges scanned = {0, 0, 0, 0};
  uint64_t scan_stop_line = 0;  // 0: the scan reached the end (or there was none)
  uint64_t read_stop_line = 0;  // 0: the read pass reached the end
  uint64_t unscanned = 0;       // terms after the scan's stop outside what it found
  uint64_t outside_class = 0;   // terms whose k is not of the class searched
};

extern input_notes notes;

// Reading that ends at anything but white space up to the end of the file
// stops early: the line of the next character, or 0 at the end.
inline uint64_t line_unless_at_end(input_stream &in) {
  return input_skip_blanks(in) == input_end ? 0 : in.line;
}

// A term that is not marked: counted when the scan never saw its part of the file.
inline void passed_over(uint64_t k, uint32_t n) {
  if (notes.scan_stop_line != 0 && !notes.scanned.covers(k, n)) notes.unscanned++;
}

// The header is not of this format: the other format is tried.
constexpr int not_this_format = 1;

// Above this an n would carry the exclusive bound past 32 bits.
constexpr uint32_t n_limit = UINT32_MAX - 1;

// Scan passes: 0 when the header was of this format and the file scanned
// (with header_only, just the header and, for NewPGen, the first line).
int abcd_scan(input_stream &in, found_ranges &found, bool header_only);
int newpgen_scan(input_stream &in, found_ranges &found, bool header_only);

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
