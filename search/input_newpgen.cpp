// NewPGen files: a header line, then one k and n per line.
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "search/input.h"
#include "search/input_formats.h"
#include "search/params.h"
#include "search/terms.h"

namespace {

// Reads NewPGen files in two passes that share next_term, which tries the fast buffer reader first
// and falls back on the pattern reader. The scan pass checks the header, sets sign and format in
// params and widens the found ranges line by line; the read pass marks the listed terms that lie
// within the ranges of params. The scan leaves its stop line and ranges in notes, where
// passed_over looks them up during the read pass.
constexpr const char *proth_header = "%I64u:P:%*c:2:%d";
constexpr const char *proth_read_header = " %I64u:P:%*c:2:%d";
constexpr const char *twin_header = "%I64u:T:%*c:2:%c";
constexpr const char *twin_read_header = " %I64u:T:%*c:2:%c";
constexpr const char *data_line = " %I64u %u";

// Modes 1 and 257 are k*2^n+1, -1 and 255 k*2^n-1: the low byte as a signed byte.
bool proth_mode(int32_t mode) { return mode == 1 || mode == -1 || mode == 255 || mode == 257; }

int scan_header(input_stream &in) {
  uint64_t number;
  int32_t mode = 0;
  char form = 0;
  void *fields[] = {&number, params.twin ? (void *)&form : (void *)&mode};
  int got = input_scan(in, params.twin ? twin_header : proth_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got != 2 || (params.twin ? form != '3' : !proth_mode(mode))) return not_this_format;
  // The low byte carries the sign: 257 & 0xff is 1, while 255 and -1 both give 0xff, which is -1
  // as a signed byte.
  if (!params.twin) params.search_sign = (int8_t)(mode & 0xff);
  params.input_format = file_format::newpgen;
  return 0;
}

// The next data line: 1 read, 0 none, or a status. With none, *stop is
// the line where the data lines end short of the end of the file, else 0.
int next_term(input_stream &in, uint64_t *k, uint32_t *n, uint64_t *stop) {
  // input_number_pair consumes no digits when it gives up, so the pattern reader can take the same
  // line from its start.
  if (!input_number_pair(in, k, n)) {
    const uint64_t line = line_unless_at_end(in);
    *stop = line;
    if (line == 0) return 0;
    void *fields[] = {k, n};
    int got = input_scan(in, data_line, fields);
    if (got == pattern_overflow) return number_too_large(in.line);
    // *stop keeps the line set above, so the caller learns where something other than a pair ended
    // the data.
    if (got != 2) return 0;
    *stop = 0;
  }
  return *n > n_limit ? number_too_large(in.line) : 1;
}

int read_header(input_stream &in) {
  uint64_t number;
  int32_t mode;
  char form = 0;
  void *fields[] = {&number, params.twin ? (void *)&form : (void *)&mode};
  int got = input_scan(in, params.twin ? twin_read_header : proth_read_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (!params.twin) return got == 2 ? 0 : invalid_header();
  if (got == 2 && form == '3') return 0;
  fprintf(stderr, "Invalid header in input file `%s'\n", params.input);
  return 1;
}

bool in_range(uint64_t k, uint32_t n) {
  return k >= params.kmin && k <= params.kmax && n >= params.nmin && n <= params.nmax;
}

}  // namespace

int newpgen_scan(input_stream &in, found_ranges &found, bool header_only) {
  if (int rc = scan_header(in)) return rc;
  uint64_t k, stop;
  uint32_t n;
  int rc = next_term(in, &k, &n, &stop);
  if (rc == 0) {
    fprintf(stderr, "%sInvalid line 2 in input file `%s'\n", msg_prefix, params.input);
    return -140;
  }
  if (rc != 1 || header_only) return rc == 1 ? 0 : rc;
  found = {k, k, n, n, 1};
  uint64_t pairs = 0, same_n = 0;
  for (uint32_t last_n = n; (rc = next_term(in, &k, &n, &stop)) == 1; last_n = n) {
    found.add(k, n);
    pairs++;
    same_n += n == last_n;
  }
  found.terms += pairs;
  // pairs counts neighbouring lines, one less than the terms. Three lines with n 100, 100 and 101
  // give pairs 2 and same_n 1; 1 * 2 > 2 fails, so lines_by_n becomes false.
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
  uint64_t line = 0, terms = 0, k, stop = 0;
  uint32_t n;
  int rc;
  while ((rc = next_term(in, &k, &n, &stop)) == 1) {
    line++;
    uint64_t quot = k / params.modulus;
    // With modulus 6 and modshift 3, k = 45 gives quot 7 and remainder 3 and passes; k = 47 leaves
    // 5 and ends the read.
    if (k - quot * params.modulus != params.modshift) return invalid_line(line);
    if (!in_range(k, n)) {
      passed_over(k, n);
      continue;
    }
    term_mark(quot - params.kmin_quot, n);
    terms++;
  }
  if (rc != 0) return rc;
  // A failed read ends the characters just as the end of the file does; next_term returns 0 for
  // both, and only this flag tells them apart.
  if (in.error) return read_error();
  notes.read_stop_line = stop;
  input_close(in);
  printf("Read %" PRIu64 " terms from NewPGen format input file `%s'\n", terms, params.input);
  input_file_report();
  return 0;
}
