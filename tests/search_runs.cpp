/*
 * Turns a rectangle of p, k and n bounds into a run of one of the search programs, and works out
 * by brute force the factor lines such a run must give. The two sides share only the rectangle:
 * options_of, start and run hand its bounds to a child process, while all_divisors walks the same
 * bounds with primesieve and reference drops the terms with a small factor. Results leave as
 * sorted text lines, so the order in which a search finds its factors does not matter to a
 * comparison.
 */
#include "tests/search_runs.h"

#include <primesieve.h>

#include <algorithm>
#include <cinttypes>
#include <sstream>

#include "tests/oracle.h"

const env_list device_env = {{"POCL_MAX_PTHREAD_COUNT", "2"}};

namespace {

using u128 = unsigned __int128;

}  // namespace

void PrintTo(const rectangle &c, std::ostream *os) { *os << c.name; }

constexpr uint64_t two_42 = 4398046511104ull;

// kmax < 2^21 below pmin = 2^42 + x keeps nstep at 22; the Proth search's
// 513 rows of 2^17 bytes each are 64 MiB of bitmap that is hardly touched.
// The p windows were picked for a mix of divisors: of k*2^n+c with no small
// factor, with 3, 5 or 7, and with a larger prime below 32768.
const rectangle plus_box = {
    "plus", false, 1, two_42 + 21000000, two_42 + 24000000, 1, 2097151, 64, 576, 2, 1, {}, {}, 0};
const rectangle minus_box = {
    "minus", false, -1, two_42 + 500000, two_42 + 3500000, 1, 2097151, 64, 576, 2, 1, {}, {}, 0};
const rectangle twin_box = {
    "twin", true, 1, two_42 + 18750000, two_42 + 21750000, 3, 2097147, 65, 576, 6, 3, {}, {}, 0};

strings options_of(const rectangle &r) {
  strings args = {r.twin ? "merlin-cl" : "kestrel-cl",
                  "-p", std::to_string(r.pmin), "-P", std::to_string(r.pmax),
                  "-k", std::to_string(r.kmin), "-K", std::to_string(r.kmax),
                  "-n", std::to_string(r.nmin), "-N", std::to_string(r.nmax),
                  "-M", std::to_string(r.modulus), "-s", std::to_string(r.modshift)};
  if (r.sign < 0) args.push_back("-R");
  args.insert(args.end(), r.extra.begin(), r.extra.end());
  return args;
}

// The rectangle's own variables follow device_env and the options in more come last, after its
// extra ones. The child is only started: the caller must wait for it, as run does.
child_process start(const rectangle &r, const scratch_dir &dir, strings more) {
  strings args = options_of(r);
  args.insert(args.end(), more.begin(), more.end());
  env_list env = device_env;
  env.insert(env.end(), r.env.begin(), r.env.end());
  return start_process(r.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, env);
}

process_result run(const rectangle &r, const scratch_dir &dir, strings more) {
  return wait_process(start(r, dir, more));
}

// The sort is by text, not by number, to match sorted_lines: a p of 10 would come before a p of 9.
std::vector<std::string> reference(const rectangle &r) {
  std::vector<std::string> lines;
  for (const divisor &d : all_divisors(r))
    if (least_small_factor(d.k, d.n, d.c) == 0) lines.push_back(factor_line(d));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Repeated lines are kept, so a factor reported twice shows up as a difference. A last line
// without a line feed counts too, and a carriage return stays part of its line.
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> factor_lines_of_stdout(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &line : sorted_lines(out))
    if (line.find(" | ") != std::string::npos) lines.push_back(line);
  return lines;
}

const char *factors_file(const rectangle &r) { return r.twin ? "mefactors.txt" : "kefactors.txt"; }

std::string checkpoint_file(const rectangle &r) {
  return std::string(r.twin ? "me" : "ke") + "check" + std::to_string(r.pmin) + ".txt";
}

std::vector<divisor> all_divisors(const rectangle &r) {
  const uint64_t m = r.modulus, s = r.modshift;
  // Both bounds move to the class member of their own block of m: with m = 6 and s = 3, a kmin of
  // 5 moves down to 3 and a kmax of 6 moves up to 9.
  const uint64_t kmin = r.kmin / m * m + s, kmax = r.kmax / m * m + s;
  std::vector<divisor> found;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, r.pmin, r.pmax);
  for (uint64_t p = primesieve_next_prime(&it); p < r.pmax; p = primesieve_next_prime(&it)) {
    // (p + 1) / 2 is the inverse of 2 for an odd p: for 7 it is 4, and 2*4 = 8 = 1 (mod 7). The
    // products need 128 bits because p is above 2^32.
    u128 x = 1, base = (p + 1) / 2;  // x = 2^-nmin mod p
    for (uint32_t e = r.nmin; e; e >>= 1, base = base * base % p)
      if (e & 1) x = x * base % p;
    uint64_t inverse = (uint64_t)x;
    const uint64_t half = (p + 1) / 2;
    const bool plus = r.twin || r.sign > 0, minus = r.twin || r.sign < 0;
    for (uint32_t n = r.nmin; n < r.nmax; n++) {
      // k*2^n+c = 0 (mod p) exactly for k = -c*2^-n; an even k is the term
      // of k/2 at n+1.
      const uint64_t kp = p - inverse, km = inverse;
      // A k below kmin wraps round to a huge unsigned value, so one comparison tests both bounds.
      // Only the k below p is looked at, which finds every solution as long as kmax is below p.
      if (plus && kp - kmin <= kmax - kmin && (kp & 1) && kp % m == s)
        found.push_back({p, kp, n, 1});
      if (minus && km - kmin <= kmax - kmin && (km & 1) && km % m == s)
        found.push_back({p, km, n, -1});
      // An odd value gets p added before it is halved: for p = 7, 3 becomes 1 + 4 = 5, and 2*5 =
      // 10 = 3 (mod 7).
      inverse = (inverse >> 1) + (-(inverse & 1) & half);  // 2^-(n+1), without a branch
    }
  }
  primesieve_free_iterator(&it);
  return found;
}

uint32_t least_small_factor(uint64_t k, uint32_t n, int c) {
  const std::vector<uint32_t> &small = odd_primes_below_32768();
  for (uint32_t q : small) {
    uint64_t t = 1, b = 2;
    for (uint32_t e = n; e; e >>= 1, b = b * b % q)
      if (e & 1) t = t * b % q;
    // Adding q before c keeps the sum from going below zero when c is -1. For 5*2^2+1 = 21 and q =
    // 3 it is 2*1 + 3 + 1 = 6, so 3 is returned.
    if (((k % q) * t + q + c) % q == 0) return q;
  }
  return 0;
}

std::string factor_line(const divisor &d) {
  char line[96];
  snprintf(line, sizeof line, "%" PRIu64 " | %" PRIu64 "*2^%u%+d", d.p, d.k, d.n, d.c);
  return line;
}

// Unlike reference, this keeps terms with small factors, and a term listed twice gives its lines
// twice.
std::vector<std::string> listed_term_factors(const std::vector<listed_term> &terms, uint64_t pmin,
                                             uint64_t pmax) {
  std::vector<std::string> lines;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, pmin, pmax);
  for (uint64_t p = primesieve_next_prime(&it); p < pmax; p = primesieve_next_prime(&it))
    for (const listed_term &t : terms)
      if (divides_term(p, t.k, t.n, t.c)) lines.push_back(factor_line({p, t.k, t.n, t.c}));
  primesieve_free_iterator(&it);
  std::sort(lines.begin(), lines.end());
  return lines;
}
