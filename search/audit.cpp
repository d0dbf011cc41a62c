// The factor checker: each line of a factors file proved on its own (p a
// prime, p dividing the number, the number inside the rectangle and class
// given), without a device, so that a grid project can validate returned
// work line by line; with --against, two results compared as sets of lines.
#include "search/audit.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/driver.h"
#include "gpu/montgomery.h"
#include "search/params.h"

namespace {

// Digits only as printf writes them (no sign, no blanks, no leading zero);
// false on overflow past max.
bool read_number(const char *&at, const char *end, uint64_t max, uint64_t *out) {
  if (at == end || *at < '0' || *at > '9') return false;
  if (*at == '0' && at + 1 < end && at[1] >= '0' && at[1] <= '9') return false;
  uint64_t v = 0;
  for (; at < end && *at >= '0' && *at <= '9'; at++) {
    const uint64_t d = (uint64_t)(*at - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool read_text(const char *&at, const char *end, const char *text) {
  const size_t n = strlen(text);
  if ((size_t)(end - at) < n || memcmp(at, text, n) != 0) return false;
  at += n;
  return true;
}

// Montgomery residues modulo an odd N < 2^63 (R = 2^64).
struct residues {
  uint64_t N, Ns, one;
};

residues residues_of(uint64_t N) {
  return {N, 0 - invmod2pow_ul(N), (uint64_t)((((unsigned __int128)1) << 64) % N)};
}

uint64_t to_form(const residues &m, uint64_t a) {
  return (uint64_t)(((unsigned __int128)(a % m.N) << 64) % m.N);
}

// Products in [0, N); mulmod_REDC gives N for a residue of 0.
uint64_t mul(const residues &m, uint64_t a, uint64_t b) {
  const uint64_t r = mulmod_REDC(a, b, m.N, m.Ns);
  return r == m.N ? 0 : r;
}

uint64_t power(const residues &m, uint64_t base_form, uint64_t e) {
  uint64_t r = m.one;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = mul(m, r, base_form);
    base_form = mul(m, base_form, base_form);
  }
  return r;
}

// One round of Miller-Rabin: x = d*2^s + 1, d odd.
bool strong_probable_prime(const residues &m, uint64_t base, uint64_t d, int s) {
  const uint64_t minus_one = m.N - m.one;
  uint64_t y = power(m, to_form(m, base), d);
  if (y == m.one || y == minus_one) return true;
  for (int i = 1; i < s; i++) {
    y = mul(m, y, y);
    if (y == minus_one) return true;
  }
  return false;
}

uint64_t wide_mul(uint64_t a, uint64_t b, uint64_t x) {
  return (uint64_t)((unsigned __int128)a * b % x);
}

// The same test beyond the Montgomery routines' range (x >= 2^63), where
// no factor line's p lies: plain 128-bit remainders.
bool wide_probable_prime(uint64_t x, uint64_t d, int s) {
  for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t y = 1, b = q;
    for (uint64_t e = d; e != 0; e >>= 1, b = wide_mul(b, b, x))
      if (e & 1) y = wide_mul(y, b, x);
    bool passed = y == 1 || y == x - 1;
    for (int i = 1; i < s && !passed; i++) passed = (y = wide_mul(y, y, x)) == x - 1;
    if (!passed) return false;
  }
  return true;
}

}  // namespace

bool parse_factor_line(const char *text, size_t length, factor_line *out) {
  const char *at = text, *end = text + length;
  if (length > 0 && end[-1] == '\r') end--;
  uint64_t p, k, n;
  if (!read_number(at, end, UINT64_MAX, &p) || !read_text(at, end, " | ") ||
      !read_number(at, end, UINT64_MAX, &k) || !read_text(at, end, "*2^") ||
      !read_number(at, end, UINT32_MAX, &n))
    return false;
  int c;
  if (read_text(at, end, "+1"))
    c = 1;
  else if (read_text(at, end, "-1"))
    c = -1;
  else
    return false;
  if (at != end) return false;
  *out = {p, k, (uint32_t)n, c};
  return true;
}

bool starts_factor_line(const char *text, size_t length) {
  const char *at = text, *end = text + length;
  if (at < end && end[-1] == '\r') end--;
  if (at == end) return false;
  // '#': one digit or more; 's': the sign.
  const char *want = "# | #*2^#s1";
  for (; at < end; want++) {
    if (*want == '\0') return false;
    if (*want == '#') {
      if (*at < '0' || *at > '9') return false;
      while (at < end && *at >= '0' && *at <= '9') at++;
    } else if (*want == 's' ? *at != '+' && *at != '-' : *at != *want) {
      return false;
    } else {
      at++;
    }
  }
  return *want != '\0';  // a whole line is no start
}

// The first twelve primes as bases decide every x below 3.3*10^24.
bool is_prime_u64(uint64_t x) {
  static const uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (x < 2) return false;
  for (uint64_t q : bases) {
    if (x == q) return true;
    if (x % q == 0) return false;
  }
  uint64_t d = x - 1;
  int s = 0;
  for (; (d & 1) == 0; d >>= 1) s++;
  if (x >= (1ull << 63)) return wide_probable_prime(x, d, s);
  const residues m = residues_of(x);
  for (uint64_t q : bases)
    if (!strong_probable_prime(m, q, d, s)) return false;
  return true;
}

// k*2^n == -c (mod p).
bool factor_divides(const factor_line &f) {
  const residues m = residues_of(f.p);
  const uint64_t t = mul(m, to_form(m, f.k), power(m, to_form(m, 2), f.n));
  const uint64_t want = to_form(m, f.c > 0 ? f.p - 1 : 1);
  return t == want;
}

namespace {

enum class verdict { valid, duplicate, out_of_range, invalid };

struct audit_tally {
  uint64_t lines = 0, valid = 0, duplicates = 0, out_of_range = 0, invalid = 0;
  uint64_t parsed = 0;  // lines of the factor line's form
  uint64_t told = 0;    // bad lines printed
};

constexpr uint64_t max_told = 100;
constexpr size_t max_line = 4096;

const char *audit_name;
// Where the factor lines of the file go, for a comparison; null without one.
factor_lines *collected;

void tell(audit_tally &t, uint64_t line, const char *reason) {
  if (t.told++ < max_told)
    fprintf(stderr, "%s%s:%" PRIu64 ": %s\n", msg_prefix, audit_name, line, reason);
}

bool limited_below(uint64_t x, uint64_t bound) { return bound == 0 || x < bound; }

// What the search would search under the same options; 0 where they leave
// a bound open (an input file, say, gives it).
struct search_bounds {
  uint64_t pmin = 0, pmax = 0, kmin = 0, kmax = 0;
  uint32_t nmin = 0, nmax = 0;
  bool class_checked = false;
};

search_bounds bounds;

// As the driver and search_init complete the options: pmax pmin + 10^9,
// the k bounds moved into the class, nmin from pmin and kmax without an
// input file. Any bound given makes it a search, and its class counts.
search_bounds bounds_of_options() {
  search_bounds b;
  b.pmin = settings.pmin;
  b.pmax = settings.pmax != 0 || settings.pmin == 0 ? settings.pmax : settings.pmin + 1000000000;
  if (params.kmin != 0) b.kmin = class_bound(params.kmin);
  if (params.kmax != 0) b.kmax = class_bound(params.kmax);
  b.nmin = params.nmin;
  b.nmax = params.nmax;
  if (b.nmin == 0 && params.input == nullptr && params.kmax != 0 && params.kmax < settings.pmin &&
      params.nmax != 0)
    b.nmin = default_nmin(settings.pmin, params.kmax);
  b.class_checked = params.class_given || settings.pmin != 0 || settings.pmax != 0 ||
                    params.kmin != 0 || params.kmax != 0 || params.nmin != 0 || params.nmax != 0;
  return b;
}

// The rectangle and class, where the options give them.
const char *outside_reason(const factor_line &f) {
  const search_bounds &b = bounds;
  if (f.p < b.pmin) return "p is below pmin";
  if (!limited_below(f.p, b.pmax)) return "p is not below pmax";
  if (f.k < b.kmin) return "k is below kmin";
  if (b.kmax != 0 && f.k > b.kmax) return "k is above kmax";
  if (f.n < b.nmin) return "n is below nmin";
  if (!limited_below(f.n, b.nmax)) return "n is not below nmax";
  if (b.class_checked && f.k % params.modulus != params.modshift) return "k is not of the class";
  return nullptr;
}

// k*2^n+c > p, exactly; k*2^n alone is at least 2^64 from n = 64 on.
bool number_above(const factor_line &f) {
  if (f.k == 0) return false;  // the number is c
  if (f.n >= 64) return true;
  const unsigned __int128 v = (unsigned __int128)f.k << f.n;
  return f.c > 0 ? v >= f.p : v > (unsigned __int128)f.p + 1;
}

const char *invalid_reason(const factor_line &f) {
  if (!params.twin && f.c != params.search_sign)
    return params.search_sign > 0 ? "the number is k*2^n-1, the search k*2^n+1"
                                  : "the number is k*2^n+1, the search k*2^n-1";
  if (f.p >= (1ull << 62)) return "p is not below 2^62";
  // The Montgomery test needs an odd p, and the search finds no other.
  if (f.p % 2 == 0) return "p is not an odd prime";
  if (!is_prime_u64(f.p)) return "p is not a prime";
  // A prime divides itself (13 | 3*2^2+1), and 0 (1*2^0-1): no factor.
  if (!number_above(f)) return "p is not below the number";
  if (!factor_divides(f)) return "p does not divide the number";
  return nullptr;
}

verdict judge(audit_tally &t, const char *text, size_t length, bool ended, uint64_t number,
              std::unordered_map<std::string, uint64_t> &seen) {
  if (!ended) {
    tell(t, number, "torn line: the file ends without its line feed");
    return verdict::invalid;
  }
  factor_line f;
  if (length > max_line || !parse_factor_line(text, length, &f)) {
    tell(t, number, length <= max_line && starts_factor_line(text, length)
                        ? "likely torn: only the start of a factor line, as left by a run "
                          "stopped while writing it"
                        : "malformed: not of the form p | k*2^n+1 or p | k*2^n-1");
    return verdict::invalid;
  }
  t.parsed++;
  if (collected != nullptr) collected->push_back(f);
  if (const char *why = invalid_reason(f)) {
    tell(t, number, why);
    return verdict::invalid;
  }
  if (const char *why = outside_reason(f)) {
    tell(t, number, why);
    return verdict::out_of_range;
  }
  char key[96];
  snprintf(key, sizeof key, "%" PRIu64 " %" PRIu64 " %u %d", f.p, f.k, f.n, f.c);
  auto [at, fresh] = seen.emplace(key, number);
  if (!fresh) {
    char why[64];
    snprintf(why, sizeof why, "duplicate of line %" PRIu64, at->second);
    tell(t, number, why);
    return verdict::duplicate;
  }
  return verdict::valid;
}

void count(audit_tally &t, verdict v) {
  switch (v) {
    case verdict::valid: t.valid++; break;
    case verdict::duplicate: t.duplicates++; break;
    case verdict::out_of_range: t.out_of_range++; break;
    case verdict::invalid: t.invalid++; break;
  }
}

int summarise(const audit_tally &t) {
  if (t.told > max_told)
    fprintf(stderr, "%s%s: %" PRIu64 " more bad lines not shown\n", msg_prefix, audit_name,
            t.told - max_told);
  printf("%s: %" PRIu64 " valid, %" PRIu64 " invalid, %" PRIu64 " duplicate%s, %" PRIu64
         " out of range\n",
         audit_name, t.valid, t.invalid, t.duplicates, t.duplicates == 1 ? "" : "s",
         t.out_of_range);
  if (t.parsed == 0) {
    fprintf(stderr, "%s%s: no factor line in the file: not a factors file\n", msg_prefix,
            audit_name);
    return 1;
  }
  return t.invalid == 0 && t.out_of_range == 0 ? 0 : 1;
}

// Lines read through a buffer of fixed size, whatever their length: a
// line is kept only as far as it can be a factor line.
struct line_reader {
  FILE *file;
  std::vector<char> buffer = std::vector<char>(1 << 16);
  size_t at = 0, filled = 0;
};

// The next line without its line feed: its first bytes (up to limit) in
// kept, its whole length, whether a line feed ended it. False at the end
// of the file and on a read error (ferror tells them apart).
bool next_line(line_reader &r, size_t limit, std::string &kept, uint64_t &length, bool &ended) {
  kept.clear();
  length = 0;
  ended = false;
  for (;;) {
    if (r.at == r.filled) {
      r.at = 0;
      r.filled = fread(r.buffer.data(), 1, r.buffer.size(), r.file);
      if (r.filled == 0) return length > 0 && !ferror(r.file);
    }
    const char *start = r.buffer.data() + r.at;
    const char *lf = (const char *)memchr(start, '\n', r.filled - r.at);
    const size_t part = lf != nullptr ? (size_t)(lf - start) : r.filled - r.at;
    if (kept.size() < limit) kept.append(start, std::min(part, limit - kept.size()));
    length += part;
    r.at += part;
    if (lf != nullptr) {
      r.at++;
      ended = true;
      return true;
    }
  }
}

}  // namespace

// Duplicates are valid: a range searched twice into one file repeats its
// lines.
int audit_stream(FILE *file, const char *name) {
  audit_name = name;
  bounds = bounds_of_options();
  audit_tally t;
  std::unordered_map<std::string, uint64_t> seen;
  bool no_factors_first = false;
  line_reader reader = {file};
  std::string line;
  uint64_t length;
  bool ended;
  while (next_line(reader, max_line + 1, line, length, ended)) {
    t.lines++;
    if (t.lines == 1 && ended && (line == "no factors" || line == "no factors\r")) {
      no_factors_first = true;
      continue;
    }
    // The search may leave an empty line (where it could not read back
    // whether the last line was whole): harmless.
    if (ended && (line.empty() || line == "\r")) continue;
    if (no_factors_first) {
      tell(t, 1, "`no factors' before factor lines");
      t.invalid++;
      no_factors_first = false;
    }
    count(t, judge(t, line.data(), length > max_line ? max_line + 1 : (size_t)length, ended,
                   t.lines, seen));
  }
  // A read that fails is no end of the file: the rest is unchecked.
  if (ferror(file)) {
    fprintf(stderr, "%s%s: cannot read line %" PRIu64 ": %s\n", msg_prefix, name, t.lines + 1,
            strerror(errno));
    return -108;
  }
  if (t.lines == 0) {
    fprintf(stderr, "%s%s: the file is empty (a range without factors says `no factors')\n",
            msg_prefix, name);
    return 1;
  }
  if (no_factors_first) {
    printf("%s: no factors\n", name);
    return 0;
  }
  return summarise(t);
}

int audit_file(const char *name) {
  FILE *file = fopen(name, "rb");
  if (file == nullptr) {
    perror(name);
    return -108;
  }
  const int status = audit_stream(file, name);
  fclose(file);
  return status;
}

namespace {

int audit_collecting(const char *name, factor_lines &lines) {
  collected = &lines;
  const int status = audit_file(name);
  collected = nullptr;
  fflush(stdout);
  return status;
}

bool line_less(const factor_line &a, const factor_line &b) {
  if (a.p != b.p) return a.p < b.p;
  if (a.k != b.k) return a.k < b.k;
  if (a.n != b.n) return a.n < b.n;
  return a.c < b.c;
}

bool line_equal(const factor_line &a, const factor_line &b) {
  return a.p == b.p && a.k == b.k && a.n == b.n && a.c == b.c;
}

// Order and repeats aside.
void as_set(factor_lines &lines) {
  std::sort(lines.begin(), lines.end(), line_less);
  lines.erase(std::unique(lines.begin(), lines.end(), line_equal), lines.end());
}

// The lines of from that into lacks, the first of them told.
uint64_t lacking(const factor_lines &from, const factor_lines &into, const char *from_name) {
  factor_lines only;
  std::set_difference(from.begin(), from.end(), into.begin(), into.end(), std::back_inserter(only),
                      line_less);
  for (size_t i = 0; i < only.size() && i < max_told; i++)
    fprintf(stderr, "%sonly in %s: %" PRIu64 " | %" PRIu64 "*2^%u%+d\n", msg_prefix, from_name,
            only[i].p, only[i].k, only[i].n, only[i].c);
  if (only.size() > max_told)
    fprintf(stderr, "%sonly in %s: %zu more lines not shown\n", msg_prefix, from_name,
            only.size() - max_told);
  return only.size();
}

// Each file checked as --audit checks it, then their sets of factor lines
// compared. The status tells a validator which of the two holds: a bad or
// unreadable file gives --audit's own status, two valid files 0 when they
// agree and 2 when they differ.
int audit_against(const char *name, const char *other) {
  factor_lines mine, theirs;
  const int status = audit_collecting(name, mine);
  const int other_status = audit_collecting(other, theirs);
  if (status == -108 || other_status == -108) return -108;
  as_set(mine);
  as_set(theirs);
  const uint64_t only_mine = lacking(mine, theirs, name), only_theirs = lacking(theirs, mine, other);
  if (only_mine == 0 && only_theirs == 0)
    printf("%s and %s: the same %zu factor line%s\n", name, other, mine.size(),
           mine.size() == 1 ? "" : "s");
  else
    printf("%s and %s differ: %" PRIu64 " factor line%s only in %s, %" PRIu64 " only in %s\n",
           name, other, only_mine, only_mine == 1 ? "" : "s", name, only_theirs, other);
  if (status != 0 || other_status != 0) return 1;
  return only_mine == 0 && only_theirs == 0 ? 0 : 2;
}

}  // namespace

void search_options_done() {
  if (params.against != nullptr && params.audit == nullptr) {
    fprintf(stderr, "%s--against needs --audit=FILE\n", msg_prefix);
    exit_process(1);
  }
  if (params.device_listing != nullptr) exit_process(params.device_listing());
  if (params.audit == nullptr) return;
  fflush(stdout);
  const int status = params.against != nullptr ? audit_against(params.audit, params.against)
                                               : audit_file(params.audit);
  fflush(stdout);
  exit_process(status);
}
