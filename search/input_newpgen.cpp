// NewPGen files: a header line, then one k and n per line.
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "search/input.h"
#include "search/input_formats.h"
#include "search/input_kept.h"
#include "search/params.h"
#include "search/terms.h"

namespace {

constexpr const char *proth_header = "%I64u:P:%*c:2:%d";
constexpr const char *proth_read_header = " %I64u:P:%*c:2:%d";
constexpr const char *twin_header = "%I64u:T:%*c:2:%c";
constexpr const char *twin_read_header = " %I64u:T:%*c:2:%c";

// Modes 1 and 257 are k*2^n+1, -1 and 255 k*2^n-1: the low byte as a signed byte.
bool proth_mode(int32_t mode) { return mode == 1 || mode == -1 || mode == 255 || mode == 257; }

// The header is the whole first line: the file of remaining terms copies
// that line, and a data line after it is no part of it.
bool header_line_ends(input_stream &in) { return in.line == 1 && input_line_ends(in); }

int scan_header(input_stream &in) {
  uint64_t number;
  int32_t mode = 0;
  char form = 0;
  void *fields[] = {&number, params.twin ? (void *)&form : (void *)&mode};
  int got = input_scan(in, params.twin ? twin_header : proth_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got != 2 || (params.twin ? form != '3' : !proth_mode(mode))) return not_this_format;
  if (!header_line_ends(in)) return not_this_format;
  if (!params.twin) params.search_sign = (int8_t)(mode & 0xff);
  params.input_format = file_format::newpgen;
  return 0;
}

// The next data line, a k and an n alone on their line: 1 read, 0 none, or
// a status. With none, *stop is the line where the data lines end short of
// the end of the file, else 0.
int next_term(input_stream &in, uint64_t *k, uint32_t *n, uint64_t *stop) {
  // The quick path's n has at most 9 digits.
  if (input_number_pair(in, k, n)) return 1;
  const int got = input_pair_line(in, k, n, n_limit, stop);
  if (got == pattern_overflow) return number_too_large(*stop);
  return got == 1 ? 1 : 0;
}

int read_header(input_stream &in) {
  uint64_t number;
  int32_t mode;
  char form = 0;
  void *fields[] = {&number, params.twin ? (void *)&form : (void *)&mode};
  int got = input_scan(in, params.twin ? twin_read_header : proth_read_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got == 2 && !header_line_ends(in)) got = 0;
  if (!params.twin) return got == 2 ? 0 : invalid_header();
  if (got == 2 && form == '3') return 0;
  fprintf(stderr, "Invalid header in input file `%s'\n", params.input);
  return 1;
}

bool in_range(uint64_t k, uint32_t n) {
  return k >= params.kmin && k <= params.kmax && n >= params.nmin && n < params.nmax;
}

}  // namespace

int newpgen_scan(input_stream &in, found_ranges &found, bool header_only) {
  if (int rc = scan_header(in)) return rc;
  uint64_t k, stop;
  uint32_t n;
  int rc = next_term(in, &k, &n, &stop);
  if (rc == 0) return invalid_line(2);
  if (rc != 1 || header_only) return rc == 1 ? 0 : rc;
  found = {k, k, n, n, 1};
  uint64_t pairs = 0, same_n = 0;
  for (uint32_t last_n = n; (rc = next_term(in, &k, &n, &stop)) == 1; last_n = n) {
    found.add(k, n);
    pairs++;
    same_n += n == last_n;
  }
  found.terms += pairs;
  terms.lines_by_n = same_n * 2 > pairs;
  notes.scan_stop_line = stop;
  notes.scanned = found;
  return rc;
}

int read_newpgen_file(input_stream *given) {
  input_stream own;
  input_stream &in = given != nullptr ? *given : own;
  if (given == nullptr)
    if (int rc = input_open(in)) return rc;
  if (int rc = read_header(in)) return rc;
  kept_reset(params.unfactored != nullptr);
  uint64_t terms = 0, k, stop = 0;
  uint32_t n;
  int rc;
  uint64_t outside_class = 0;
  while ((rc = next_term(in, &k, &n, &stop)) == 1) {
    uint64_t quot = k / params.modulus;
    const bool in_class = k - quot * params.modulus == params.modshift;
    if (in_class && in_range(k, n)) {
      term_mark(quot - params.kmin_quot, n);
      terms++;
      continue;
    }
    if (in_class)
      passed_over(k, n);
    else
      outside_class++;
    if (kept.on) kept_newpgen(k, n);
  }
  notes.outside_class += outside_class;
  if (rc != 0) return rc;
  if (in.error) return read_error();
  notes.read_stop_line = stop;
  input_close(in);
  fprintf(console(), "Read %" PRIu64 " terms from NewPGen format input file `%s'\n", terms,
          params.input);
  return input_read_done(in);
}
