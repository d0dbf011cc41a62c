// The self-test's expected flag words: exact 128-bit residues on the
// processor, none of the Montgomery routines the device runs.
#include "gpu/known_flags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gpu/gpu.h"
#include "gpu/montgomery.h"

namespace {

using u128 = unsigned __int128;

// The 128-bit product cannot overflow for any 64-bit a and b; p must not be 0.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t p) { return (uint64_t)((u128)a * b % p); }

uint64_t powmod(uint64_t base, uint64_t e, uint64_t p) {
  uint64_t result = 1 % p;
  for (; e != 0; e >>= 1, base = mulmod(base, base, p))
    if (e & 1) result = mulmod(result, base, p);
  return result;
}

// 2^-e mod p, p odd.
uint64_t inverse_power_of_two(uint64_t e, uint64_t p) { return powmod((p + 1) / 2, e, p); }

uint32_t points_per_pass(uint32_t nstep) { return nstep == 32 ? 2 : nstep == 22 ? 3 : 1; }

// The offsets of the test points of one pass of the loop body.
uint32_t pass_offset(uint32_t nstep, uint32_t point) {
  // With nstep 22 the points 0, 21 and 42 with v up to 21 reach exponents 0 to 63, a whole pass of
  // 64; with 32, points 0 and 32 do.
  return nstep == 32 ? 32 * point : nstep == 22 ? 21 * point : 0;
}

// starts runs downwards, so j = 0 is the subsection with the highest exponents. Unused tail
// entries all equal d_nmin and make empty ranges that match nothing.
int subsection_of(uint64_t n, const uint32_t starts[9]) {
  for (int j = 0; j < 8; j++)
    if (n >= starts[j + 1] && n < starts[j]) return j;
  return -1;
}

// The residue along the exponents of the test points, one exact
// multiplication per step.
struct residue_walk {
  // r is the residue at exponent at. Callers must ask for exponents that never fall, since t - at
  // is unsigned.
  uint64_t p, r, at;
  uint64_t step_factor[65] = {};
  uint64_t at_exponent(uint64_t t) {
    const uint64_t delta = t - at;
    if (delta != 0) {
      // A zero slot means not computed yet. Slot 0 stands in for steps above 64 and is never
      // written, so those factors are computed afresh.
      uint64_t &f = step_factor[delta <= 64 ? delta : 0];
      const uint64_t factor = delta <= 64 && f != 0 ? f : inverse_power_of_two(delta, p);
      if (delta <= 64) f = factor;
      r = mulmod(r, factor, p);
      at = t;
    }
    return r;
  }
};

// The kernel's test of the residue r at the test point t of a launch
// ending at l.
bool flags_point(const selftest_case &c, uint64_t p, uint64_t r, uint64_t t, uint64_t l) {
  // p is odd, so p - r is even when r is odd: the twin form always has v >= 1. r is never 0 for an
  // odd prime, which __builtin_ctzll requires.
  const uint64_t rep = (c.twin && (r & 1)) ? p - r : r;
  const uint32_t v = (uint32_t)__builtin_ctzll(rep);
  const uint64_t k = rep >> v;
  if (k < c.kmin || k > c.kmax) return false;
  // The twin form takes v from 1 to nstep, the other from 0 to nstep - 1, so the end l is
  // inclusive only for twin.
  return c.twin ? (v <= c.nstep && t + v <= l) : (v < c.nstep && t + v < l);
}

// n must be odd and above 1, or halving d would not end; x == 0 covers a base that is a multiple
// of n.
bool miller_rabin(uint64_t n, uint64_t a) {
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, s++;
  uint64_t x = powmod(a % n, d, n);
  if (x == 1 || x == n - 1 || x == 0) return true;
  for (int i = 1; i < s; i++) {
    x = mulmod(x, x, n);
    if (x == n - 1) return true;
  }
  return false;
}

bool is_prime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % q == 0) return n == q;
  }
  // These twelve bases decide primality for every 64-bit n.
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
    if (!miller_rabin(n, a)) return false;
  return true;
}

}  // namespace

uint32_t kernel_pass(uint32_t nstep) { return (nstep == 32 || nstep == 22) ? 64 : nstep; }

std::string selftest_header(const selftest_case &c) {
  std::string text;
  auto line = [&](const char *format, uint64_t value) {
    char buffer[96];
    // Only the low 32 bits are printed, hence the 2^31 limits on kmin and kmax below.
    snprintf(buffer, sizeof buffer, format, (unsigned)value);
    text += buffer;
  };
  line("#define D_BBITS (%uu)\n", (uint64_t)ladder_for(c.d_nmin).bbits);
  line("#define D_NSTEP (%uu)\n", c.nstep);
  line("#define D_MONT_NSTEP (%uu)\n", 64 - c.nstep);
  line("#define D_KERNEL_NSTEP (%uu)\n", c.kernel_nstep);
  line("#define D_NMIN (%uu)\n", c.d_nmin);
  line("#define D_NMAX (%uu)\n", c.nmax);
  line("#define VECSIZE %u\n", c.lanes);
  if (c.cpu_form) line("#define D_CHAINS (%uu)\n", c.chains);
  if (c.ifma52) text += "#define D_IFMA52\n";
  if (c.twin) text += "#define SEARCH_TWIN\n";
  if (c.kmin < (1ull << 31)) line("#define D_KMIN ((ulong)(%uu))\n", c.kmin);
  if (c.kmax < (1ull << 31)) line("#define D_KMAX ((%uu))\n", c.kmax);
  if (!c.twin && c.sign > 0) text += "#define D_SEARCH_PROTH 1\n";
  return text;
}

uint64_t exact_start(const selftest_case &c, uint64_t p) {
  const uint64_t r = inverse_power_of_two(c.d_nmin, p);
  return (!c.twin && c.sign > 0) ? p - r : r;
}

uint64_t exact_negated_inverse(uint64_t p) {
  uint64_t x = p;  // right in its low 3 bits
  // Each step doubles the correct low bits: 3, 6, 12, 24, 48, then all 64.
  for (int i = 0; i < 5; i++) x *= 2 - p * x;
  return -x;
}

uint32_t known_flag_word(const selftest_case &c, uint64_t p) {
  uint32_t starts[9];
  int cursor;
  layout_subsections(c.d_nmin, c.nmax, c.kernel_nstep, starts, &cursor);
  residue_walk walk{p, exact_start(c, p), c.d_nmin};
  const uint32_t pass = kernel_pass(c.nstep), points = points_per_pass(c.nstep);
  uint32_t word = 0;
  // kernel_nstep must not be 0, and should be a whole number of passes so that the walk's
  // exponents keep rising.
  for (uint64_t launch_n = c.d_nmin; launch_n < c.nmax; launch_n += c.kernel_nstep) {
    const uint64_t l = std::min<uint64_t>(launch_n + c.kernel_nstep, c.nmax);
    bool hit = false;
    uint64_t n = launch_n;
    // A short last launch still runs a full pass; points at or past l cannot flag, because t + v
    // is then out of bounds.
    do {
      for (uint32_t i = 0; i < points; i++) {
        const uint64_t t = n + pass_offset(c.nstep, i);
        hit |= flags_point(c, p, walk.at_exponent(t), t, l);
      }
      n += pass;
    } while (n < l);
    // A hit anywhere in the launch is credited to the subsection holding the launch's start.
    const int j = subsection_of(launch_n, starts);
    if (hit && j >= 0) word |= 1u << j;
  }
  return word;
}

std::vector<uint64_t> primes_near(uint64_t base, uint32_t count, bool down) {
  std::vector<uint64_t> primes;
  // base | 1 may start at base + 1, even when going down, and 2 is never found.
  for (uint64_t n = base | 1; primes.size() < count; n = down ? n - 2 : n + 2)
    if (is_prime(n)) primes.push_back(n);
  return primes;
}

uint64_t dense_kmax(const selftest_case &c, uint64_t p) {
  // Test points per subsection, with about eight subsections.
  const double range = (double)(c.nmax - c.d_nmin);
  const double points = range / kernel_pass(c.nstep) * points_per_pass(c.nstep) / 8;
  // A subsection with that many points stays unflagged with probability one half. For a range of
  // 8192 and nstep 32 there are 32 points, so each must hit with probability about 0.0214.
  const double wanted = 1 - std::pow(0.5, 1 / std::max(points, 1.0));
  // The share of residues whose representative is k*2^v with k odd in range.
  auto share = [&](double kmax) {
    double values = 0;
    const uint32_t first = c.twin ? 1 : 0, last = c.twin ? c.nstep : c.nstep - 1;
    for (uint32_t v = first; v <= last && v < 64; v++) {
      // k * 2^v must stay below p, which caps k at p / 2^v; half of the values in range are odd.
      const double top = std::min(kmax, std::ldexp((double)p, -(int)v));
      if (top > (double)c.kmin) values += (top - (double)c.kmin) / 2;
    }
    // In the twin form r and p - r share one representative, so each counts twice.
    return values * (c.twin ? 2 : 1) / (double)p;
  };
  double low = (double)c.kmin, high = (double)(p - 1);
  // share never falls as kmax grows, so bisection works; if wanted is out of reach, high stays at
  // its upper end.
  for (int i = 0; i < 200; i++) {
    const double middle = (low + high) / 2;
    (share(middle) < wanted ? low : high) = middle;
  }
  uint64_t kmax = (uint64_t)high;
  // Converting p - 1 to double can round it up to p or beyond.
  if (kmax >= p) kmax = p - 1;
  return kmax < c.kmin ? c.kmin : kmax;
}
