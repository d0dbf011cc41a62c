// The scan pass: which format the file is in, and the ranges it covers.
#include "search/input.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "search/input_formats.h"
#include "search/params.h"
#include "driver/host.h"
#include "driver/variant.h"

input_notes notes;

void found_ranges::add(uint64_t k, uint32_t n) {
  kmin = std::min(kmin, k);
  kmax = std::max(kmax, k);
  nmin = std::min(nmin, n);
  nmax = std::max(nmax, n);
}

int input_open(input_stream &in) {
  FILE *file = host_open_for_reading(params.input);
  if (file == nullptr) {
    perror(params.input);
    return -108;
  }
  input_attach(in, file);
  return 0;
}

int invalid_header() {
  fprintf(stderr, "%sInvalid header in input file `%s'\n", msg_prefix, params.input);
  return -140;
}

int invalid_line(uint64_t line) {
  fprintf(stderr, "%sInvalid line %" PRIu64 " in input file `%s'\n", msg_prefix, line, params.input);
  return -140;
}

int read_error() {
  fprintf(stderr, "%sError reading input file `%s'\n", msg_prefix, params.input);
  return -140;
}

// A number that does not fit its field would otherwise name another term.
int number_too_large(uint64_t line) {
  fprintf(stderr, "%sNumber too large on line %" PRIu64 " of input file `%s'\n", msg_prefix, line,
          params.input);
  return -140;
}

namespace {

void merge(const found_ranges &found) {
  params.kmin = std::max(params.kmin, found.kmin);
  if (params.kmax == 0 || params.kmax > found.kmax) params.kmax = found.kmax;
  params.nmin = std::max(params.nmin, found.nmin);
  if (params.nmax == 0 || params.nmax > found.nmax) params.nmax = found.nmax;
}

}  // namespace

// With all the ranges given only the first header is read: the format
// and the sign always come from the file.
int scan_input_file(input_stream &in, bool ranges_given) {
  notes = input_notes{};
  if (ranges_given) fprintf(console(), "Opening file %s\n", params.input);
  int rc = input_open(in);
  if (rc != 0) return rc;
  found_ranges found;
  rc = abcd_scan(in, found, ranges_given);
  if (rc == not_this_format) {
    // The first line either is a header of one format or is refused.
    input_rewind(in);
    rc = newpgen_scan(in, found, ranges_given);
  }
  if (rc == not_this_format) return in.error ? read_error() : invalid_header();
  if (rc != 0) return rc;
  if (in.error) return read_error();
  input_rewind(in);
  if (ranges_given) return 0;
  found.nmax++;  // an exclusive bound from here on
  fprintf(console(), "Found K's from %" PRIu64 " to %" PRIu64 ".\n", found.kmin, found.kmax);
  fprintf(console(), "Found N's from %u to %u.\n", found.nmin, found.nmax);
  merge(found);
  return 0;
}

uint64_t input_terms_scanned() { return notes.scanned.terms; }

int input_file_report() {
  const char *name = params.input;
  if (notes.outside_class != 0)
    fprintf(stderr, "%sInput file `%s': %" PRIu64 " term%s with k not in the class %u mod %u, "
                    "not searched\n",
            msg_prefix, name, notes.outside_class, notes.outside_class == 1 ? "" : "s",
            params.modshift, params.modulus);
  if (notes.read_stop_line != 0)
    fprintf(stderr, "%sInput file `%s': reading stopped at line %" PRIu64
                    ", the rest of the file is not searched\n",
            msg_prefix, name, notes.read_stop_line);
  if (notes.unscanned != 0)
    fprintf(stderr, "%sInput file `%s': scanning stopped at line %" PRIu64 ", %" PRIu64
                    " term%s after it outside the ranges found, not searched\n",
            msg_prefix, name, notes.scan_stop_line, notes.unscanned,
            notes.unscanned == 1 ? "" : "s");
  return notes.read_stop_line != 0 || notes.unscanned != 0 ? -140 : 0;
}

namespace {

// A work unit's input is written by a program: a last line without its
// line feed is a file cut short, which may still end in a valid shorter
// number (9847 166816 cut to 9847 16681), so it is not read. Files made
// by hand often lack it, and are read as they are.
void note_unended_last_line(const input_stream &in) {
  if (notes.read_stop_line != 0 || !input_last_line_unended(in)) return;
  fprintf(stderr, "%sInput file `%s': the last line, %" PRIu64 ", has no line feed\n", msg_prefix,
          params.input, in.line);
  if (variant_grid) notes.read_stop_line = in.line;
}

}  // namespace

int input_read_done(const input_stream &in) {
  note_unended_last_line(in);
  const int status = input_file_report();
  return variant_grid ? status : 0;
}
