// ABCD files: a header per k (twin search: per n) and difference lines.
// The difference lines are most of a file, so they are read character by
// character rather than through the pattern reader.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "driver/variant.h"
#include "search/input.h"
#include "search/input_formats.h"
#include "search/input_kept.h"
#include "search/params.h"
#include "search/terms.h"

namespace {

constexpr const char *proth_scan_header = "ABCD %I64u*2^$a%c1 [%u]";
constexpr const char *proth_next_scan_header = " ABCD %I64u*2^$a%c1 [%u]";
constexpr const char *proth_read_header = "ABCD %I64u*2^$a%c1 [%u]%*[^\n]";
constexpr const char *twin_scan_header = "ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%I64u]";
constexpr const char *twin_next_scan_header = " ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%I64u]";
constexpr const char *twin_read_header = "ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%I64u]%*[^\n]";
constexpr const char *twin_next_read_header =
    " ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%I64u]%*[^\n]";

// The difference lines that follow a header, each number handed to
// on_difference, which returns false when it carries its sum out of range.
// An empty line ends the block in the scan pass; the read pass passes over it.
// A line that starts with a digit and holds more than a number (blanks
// aside) is no difference line: *stop is its line, where reading ends.
template <typename F>
int differences(input_stream &in, bool pass_empty_lines, uint64_t limit, uint64_t *stop,
                F on_difference) {
  *stop = 0;
  for (;;) {
    if (input_digit_lines(in, [&](uint64_t d) { return d <= limit && on_difference(d); }))
      return number_too_large(in.line - 1);
    int c;
    while ((c = input_get(in)) == '\n' && pass_empty_lines) {
    }
    if (!is_digit(c)) {
      input_unget(in, c);
      return 0;
    }
    uint64_t line = in.line, d;
    int next;
    if (!input_number(in, c, limit, &d, &next)) return number_too_large(line);
    input_unget(in, next);
    if (!input_line_ends(in)) {
      *stop = line;
      return 0;
    }
    if (!on_difference(d)) return number_too_large(line);
  }
}

// The console is flushed after every block, with or without a progress line.
void block_end(bool show, const char *format, uint64_t value) {
  // -q leaves standard output to what it promises: no scan lines; a grid
  // task prints none.
  if (show && params.print_factors && !variant_grid) fprintf(console(), format, value);
  fflush(console());
}

// After a header of the read pass that did not match, first being the
// character it began at: the line where reading stopped, or 0 when only
// white space was left.
uint64_t stop_line(input_stream &in, int first, uint64_t line) {
  const bool blank = first == ' ' || (first >= '\t' && first <= '\r');
  return blank ? line_unless_at_end(in) : line;
}

// --- Proth search: k fixed per block, n grows by the differences.

// Only + and - are signs: with anything else the line is no header.
bool is_sign(char c) { return c == '+' || c == '-'; }

// The sign is the device's for the whole run: a block of the other sign
// would be searched as this one.
int mixed_signs(uint64_t line) {
  fprintf(stderr, "%sSign differs from the first header's on line %" PRIu64 " of input file `%s'\n",
          msg_prefix, line, params.input);
  return -140;
}

bool sign_differs(char sign) { return (sign == '+') != (params.search_sign > 0); }

int proth_scan(input_stream &in, found_ranges &found, bool header_only) {
  uint64_t k;
  uint32_t n;
  char sign;
  void *fields[] = {&k, &sign, &n};
  int got = input_scan(in, proth_scan_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got != 3 || !is_sign(sign)) return not_this_format;
  if (n > n_limit) return number_too_large(in.line);
  params.input_format = file_format::abcd;
  params.search_sign = sign == '+' ? 1 : -1;
  terms.lines_by_n = false;
  if (header_only) return 0;
  found = {k, k, n, n, 1};
  fprintf(console(), "Scanning ABCD file...\n");
  for (;;) {
    input_skip_line(in);
    uint64_t stop;
    int rc = differences(in, false, UINT32_MAX, &stop, [&](uint64_t d) {
      found.terms++;
      return advance_n(n, d);
    });
    if (rc != 0) return rc;
    found.nmax = std::max(found.nmax, n);
    if (stop != 0) {
      notes.scan_stop_line = stop;
      break;
    }
    const uint64_t line = line_unless_at_end(in);
    if (line == 0) break;
    got = input_scan(in, proth_next_scan_header, fields);
    if (got == pattern_overflow) return number_too_large(in.line);
    if (got != 3 || !is_sign(sign)) {
      notes.scan_stop_line = line;
      break;
    }
    if (sign_differs(sign)) return mixed_signs(line);
    if (n > n_limit) return number_too_large(in.line);
    block_end((k & 15) == 1, "\rFound K=%" PRIu64 "\r", k);
    found.add(k, n);
    found.terms++;
  }
  notes.scanned = found;
  return 0;
}

// The terms of one block after its header; terms counts them. A k outside
// the class marks nothing: its slot is that of another k. The bitmap and
// the ranges are copied into locals: a byte store could alias the globals
// and force them to be read again for every term.
int proth_block(input_stream &in, uint64_t block, uint64_t k, uint32_t n, uint64_t &terms_read) {
  const bool k_in_class = k % params.modulus == params.modshift;
  const bool k_in_range = k_in_class && k >= params.kmin && k <= params.kmax;
  const uint64_t line = k_in_range ? (k - params.kmin) / params.modulus * terms.slot_stride : 0;
  const uint64_t stride = terms.n_stride;
  const uint32_t nmin = params.nmin, nmax = params.nmax;
  uint8_t *const bits = terms.bits;
  const bool keep = kept.on;
  uint64_t count = 0;
  auto mark = [&] {
    if (k_in_range && n >= nmin && n < nmax) {
      uint64_t bit = line + (uint64_t)(n - nmin) * stride;
      bits[bit / 8] |= (uint8_t)(1u << (bit % 8));
    } else {
      if (k_in_class) passed_over(k, n);
      if (keep) kept_abcd(block, k, n);
    }
    count++;
  };
  mark();
  uint64_t stop;
  int rc = differences(in, true, UINT32_MAX, &stop, [&](uint64_t d) {
    if (!advance_n(n, d)) return false;
    mark();
    return true;
  });
  terms_read += count;
  if (!k_in_class) notes.outside_class += count;
  if (stop != 0) notes.read_stop_line = stop;
  return rc;
}

int proth_read(input_stream &in, uint64_t &terms) {
  uint64_t k;
  uint32_t n;
  char sign;
  void *fields[] = {&k, &sign, &n};
  int got = input_scan(in, proth_read_header, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got != 3 || !is_sign(sign)) return invalid_header();
  fprintf(console(), "Reading ABCD file.\n");
  for (uint64_t block = 1;; block++) {
    if (int rc = proth_block(in, block, k, n, terms)) return rc;
    block_end((k & 15) == 1, "\rRead K=%" PRIu64 "\r", k);
    if (notes.read_stop_line != 0) return 0;
    const int first = input_get(in);
    input_unget(in, first);
    if (first == input_end) return 0;
    const uint64_t line = in.line;
    got = input_scan(in, proth_read_header, fields);
    if (got == pattern_overflow) return number_too_large(in.line);
    if (got != 3 || !is_sign(sign)) {
      notes.read_stop_line = stop_line(in, first, line);
      return 0;
    }
    if (sign_differs(sign)) return mixed_signs(line);
  }
}

// --- Twin search: n fixed per block, a grows by the differences and the
// term is k = modulus*a + modshift.

// A twin header: three fields and the same n in both forms.
int twin_header(input_stream &in, const char *pattern, uint32_t *n, uint64_t *a) {
  uint32_t n2;
  void *fields[] = {n, &n2, a};
  int got = input_scan(in, pattern, fields);
  if (got == pattern_overflow) return number_too_large(in.line);
  if (got != 3 || *n != n2) return not_this_format;
  if (*n > n_limit) return number_too_large(in.line);
  return 0;
}

// a + d, as the new a.
bool advance_a(uint64_t &a, uint64_t d) { return !__builtin_add_overflow(a, d, &a); }

// 6a + 3, whatever the modulus: the format's own k. Saturated: a k that
// large is refused as kmax >= pmin.
uint64_t twin_k(uint64_t a) {
  uint64_t k;
  if (__builtin_mul_overflow(a, (uint64_t)6, &k) || __builtin_add_overflow(k, (uint64_t)3, &k))
    return UINT64_MAX;
  return k;
}

int twin_scan(input_stream &in, found_ranges &found, bool header_only) {
  uint32_t n;
  uint64_t a;
  if (int rc = twin_header(in, twin_scan_header, &n, &a)) return rc;
  params.input_format = file_format::abcd;
  terms.lines_by_n = true;
  if (header_only) return 0;
  found = {a, a, n, n, 1};
  fprintf(console(), "Scanning ABCD file...\n");
  for (;;) {
    input_skip_line(in);
    uint64_t stop;
    int rc = differences(in, false, UINT64_MAX, &stop, [&](uint64_t d) {
      found.terms++;
      return advance_a(a, d);
    });
    if (rc != 0) return rc;
    found.kmax = std::max(found.kmax, a);
    if (stop != 0) {
      notes.scan_stop_line = stop;
      break;
    }
    const uint64_t line = line_unless_at_end(in);
    if (line == 0) break;
    rc = twin_header(in, twin_next_scan_header, &n, &a);
    if (rc == not_this_format) {
      notes.scan_stop_line = line;
      break;
    }
    if (rc != 0) return rc;
    block_end((n & 15) == 1, "\rFound N=%u\r", n);
    found.add(a, n);
    found.terms++;
  }
  notes.scanned = found;
  found.kmin = twin_k(found.kmin);
  found.kmax = twin_k(found.kmax);
  return 0;
}

// With the format's own class a is the k slot; under another modulus the
// term's k = 6a + 3 is looked up in that class.
void twin_mark(uint64_t block, uint64_t a, uint32_t n) {
  const bool n_in_range = n >= params.nmin && n < params.nmax;
  if (params.modulus == 6 && params.modshift == 3) {
    if (a >= params.kmin_quot && a <= params.kmax_quot && n_in_range) {
      term_mark(a - params.kmin_quot, n);
      return;
    }
    passed_over(a, n);
  } else {
    const uint64_t k = twin_k(a);
    if (k != UINT64_MAX && k % params.modulus != params.modshift) {
      notes.outside_class++;
    } else if (k >= params.kmin && k <= params.kmax && n_in_range) {
      term_mark(k / params.modulus - params.kmin_quot, n);
      return;
    } else {
      passed_over(a, n);
    }
  }
  if (kept.on) kept_abcd(block, n, a);
}

int twin_read(input_stream &in, uint64_t &terms) {
  uint32_t n;
  uint64_t a;
  int rc = twin_header(in, twin_read_header, &n, &a);
  if (rc == not_this_format) return invalid_header();
  if (rc != 0) return rc;
  fprintf(console(), "Reading ABCD file.\n");
  for (uint64_t block = 1;; block++) {
    twin_mark(block, a, n);
    terms++;
    uint64_t stop;
    rc = differences(in, true, UINT64_MAX, &stop, [&](uint64_t d) {
      if (!advance_a(a, d)) return false;
      twin_mark(block, a, n);
      terms++;
      return true;
    });
    if (rc != 0) return rc;
    block_end((n & 15) == 1, "\rRead N=%u\r", n);
    if (stop != 0) {
      notes.read_stop_line = stop;
      return 0;
    }
    const uint64_t line = line_unless_at_end(in);
    if (line == 0) return 0;
    rc = twin_header(in, twin_next_read_header, &n, &a);
    if (rc == not_this_format) {
      notes.read_stop_line = line;
      return 0;
    }
    if (rc != 0) return rc;
  }
}

}  // namespace

int abcd_scan(input_stream &in, found_ranges &found, bool header_only) {
  return params.twin ? twin_scan(in, found, header_only) : proth_scan(in, found, header_only);
}

int read_abcd_file(input_stream *given) {
  input_stream own;
  input_stream &in = given != nullptr ? *given : own;
  if (given == nullptr) {
    fprintf(console(), "Opening file %s\n", params.input);
    if (int rc = input_open(in)) return rc;
  }
  uint64_t terms = 0;
  kept_reset(params.unfactored != nullptr);
  int rc = params.twin ? twin_read(in, terms) : proth_read(in, terms);
  if (rc != 0) return rc;
  if (in.error) {
    fprintf(console(), "\nError reading input file `%s'\n", params.input);
    return -140;
  }
  input_close(in);
  fprintf(console(), "Read %" PRIu64 " terms from ABCD format input file `%s'\n", terms,
          params.input);
  return input_read_done(in);
}
