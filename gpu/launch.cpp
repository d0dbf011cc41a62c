// The launch parameters: nstep, the launch span, the ladder start, the
// program header and the subsections of the exponent range.
#include <cstdio>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "gpu/montgomery.h"
#include "search/params.h"

launch_parameters launch;

uint32_t adjusted_nstep(uint32_t nstep, uint32_t nmin, uint32_t nmax, uint64_t pmin, bool twin) {
  if (nstep > nmax - nmin + 1) nstep = nmax - nmin + 1;
  if (twin) nstep--;  // the twin tests accept v = nstep
  if (nstep >= 32 && nstep <= 47 && pmin >= (1ull << 32)) return 32;
  if (nstep >= 22 && nstep <= 31 && pmin >= (1ull << 43)) return 22;
  return nstep;
}

uint32_t adjust_nstep(uint32_t nstep, uint32_t nmin, uint32_t nmax, uint64_t pmin, bool twin) {
  const uint32_t result = adjusted_nstep(nstep, nmin, nmax, pmin, twin);
  // What the rules for 32 and 22 saw.
  uint32_t seen = nstep > nmax - nmin + 1 ? nmax - nmin + 1 : nstep;
  if (twin) seen--;
  const bool ruled = (result == 32 && seen >= 32 && seen <= 47 && pmin >= (1ull << 32)) ||
                     (result == 22 && seen >= 22 && seen <= 31 && pmin >= (1ull << 43));
  if (!ruled)
    fprintf(console(), twin ? "Changed nstep to %u\n" : "Didn't change nstep from %u\n", result);
  else if (seen != result)
    fprintf(console(), "nstep changed to %u\n", result);
  return result;
}

namespace {

bool wide22(uint32_t nstep, uint64_t pmin) { return nstep == 22 && pmin >= (1ull << 43); }

// B of the launch span: U = B*384 / (vecsize*m*64).
uint64_t span_base(uint32_t nstep, uint64_t pmin) {
  return nstep == 32 ? 256 : wide22(nstep, pmin) ? 170 : 512;
}

}  // namespace

uint32_t largest_mthreads(uint32_t nstep, uint64_t pmin, uint32_t vecsize) {
  return (uint32_t)(span_base(nstep, pmin) * 384 / (vecsize * 64));
}

uint32_t launch_span(uint32_t nstep, uint64_t pmin, uint32_t vecsize, uint32_t mthreads,
                     uint32_t nmin, uint32_t nmax) {
  const bool wide = wide22(nstep, pmin);
  const uint64_t b = span_base(nstep, pmin);
  const uint64_t l = nstep == 32 ? 2 : wide ? 3 : 1;
  const uint64_t m = mthreads == 0 ? 8 : mthreads;
  uint64_t u = b * 384 / (vecsize * m * 64);
  while ((uint64_t)(nmax - nmin) < 4 * l * nstep * u && u >= 100) u /= 2;
  uint64_t span = (nstep == 32 || wide) ? 64 * u : (uint64_t)nstep * u;
  // A launch must end where the next one starts: a whole number of loop
  // passes, which are 64 exponents in the 32 and 22 forms.
  uint64_t pass = (nstep == 32 || nstep == 22) ? 64 : nstep;
  if (pass == 0 || u == 0) return 0;
  span -= span % pass;
  return (uint32_t)(span == 0 ? pass : span);
}

uint32_t cpu_launch_span(uint32_t nstep, uint32_t d_nmin, uint32_t nmax, double hits) {
  // A launch costs some milliseconds of idle compute units at its end on a
  // CPU device; finer subsections only pay when many primes are flagged:
  // a flagged prime's decode walks its subsection on one processor thread.
  constexpr uint64_t shortest = 4096;
  constexpr double sparse_hits = 1.0 / 256;
  const uint64_t pass = (nstep == 32 || nstep == 22) ? 64 : nstep;
  if (pass == 0) return 0;
  const uint64_t range = nmax > d_nmin ? nmax - d_nmin : 1;
  // At least the layout's subsection width, so that each launch starts one.
  uint64_t span = hits < sparse_hits ? range : (range + 8) / 8;
  if (span < shortest) span = shortest;
  if (span > range) span = range;
  span = (span + pass - 1) / pass * pass;
  if (span > (1ull << 31)) span = (1ull << 31) / pass * pass;
  return (uint32_t)span;
}

uint32_t cpu_batch_mthreads(uint32_t d_nmin, uint32_t nmax, uint32_t bbits, bool device_starts,
                            uint32_t units) {
  // Each launch and each batch cost a CPU device a fixed time (waking its
  // threads, the writes and the read), so a batch carries at least about
  // 2^26 exponent tests per compute unit. A Montgomery multiplication costs
  // about as much as 21 exponents of the 32 form (three per 64), and
  // start_ns about bbits + 12 of them. Past 64 the buffers mostly grow; over
  // the shortest ranges (one n of the twin search: m = 256 took a sixth off
  // on 15 PoCL threads, nothing on 4) up to 256, while a batch stays within
  // 2^21 primes.
  constexpr uint64_t per_unit = 1ull << 26, primes_per_m = 8 * 64, most_primes = 1ull << 21;
  constexpr uint32_t fewest = 8, most = 64, most_short = 256;
  const uint64_t range = nmax > d_nmin ? nmax - d_nmin : 0;
  if (range == 0) return fewest;  // no kernel runs
  const uint64_t work = range + (device_starts ? 21 * (uint64_t)(bbits + 12) : 0);
  const uint64_t m = (per_unit / work + primes_per_m - 1) / primes_per_m;
  const uint64_t fits = most_primes / (primes_per_m * (units == 0 ? 1 : units));
  const uint64_t cap = fits < most ? most : fits > most_short ? most_short : fits;
  return (uint32_t)(m < fewest ? fewest : m > cap ? cap : m);
}

bool cpu_range_is_long(uint32_t d_nmin, uint32_t nmax) {
  // Measured on PoCL at pmin 10^15.
  constexpr uint32_t long_range = 32768;
  return nmax > d_nmin && nmax - d_nmin >= long_range;
}

double expected_hits(uint64_t kmin, uint64_t kmax, uint64_t pmin, uint32_t d_nmin, uint32_t nmax,
                     bool twin) {
  // Per exponent about one odd k in [kmin, kmax] out of every 2p is hit.
  const double range = nmax > d_nmin ? (double)(nmax - d_nmin) : 0.0;
  return (double)(kmax - kmin + 1) / (2.0 * (double)pmin) * range * (twin ? 2 : 1);
}

std::string program_header(bool twin) {
  std::string text;
  auto line = [&](const char *format, uint64_t value) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, format, (unsigned)value);
    text += buffer;
  };
  line("#define D_BBITS (%uu)\n", launch.bbits);
  line("#define D_NSTEP (%uu)\n", launch.nstep);
  line("#define D_MONT_NSTEP (%uu)\n", 64 - launch.nstep);
  line("#define D_KERNEL_NSTEP (%uu)\n", launch.kernel_nstep);
  line("#define D_NMIN (%uu)\n", launch.d_nmin);
  line("#define D_NMAX (%uu)\n", params.nmax);
  line("#define VECSIZE %u\n", launch.lanes != 0 ? launch.lanes : params.vecsize);
  if (launch.cpu_form) line("#define D_CHAINS (%uu)\n", launch.chains);
  if (launch.ifma52) text += "#define D_IFMA52\n";
  if (twin) text += "#define SEARCH_TWIN\n";
  if (params.kmin < (1ull << 31)) line("#define D_KMIN ((ulong)(%uu))\n", params.kmin);
  if (params.kmax < (1ull << 31)) line("#define D_KMAX ((%uu))\n", params.kmax);
  if (!twin && params.search_sign == 1) text += "#define D_SEARCH_PROTH 1\n";
  return text;
}

uint32_t starts_here_argument(uint64_t kmin, uint64_t kmax) {
  return 6 + (kmin >= (1ull << 31) ? 1 : 0) + (kmax >= (1ull << 31) ? 1 : 0);
}

void layout_subsections(uint32_t d_nmin, uint32_t nmax, uint32_t kernel_nstep, uint32_t *starts,
                        int *cursor) {
  const uint64_t w = ((uint64_t)nmax - d_nmin + 8) / 8;
  uint32_t distinct[8];
  int d = 0;
  for (uint64_t j = 1; j <= 8; j++) {
    uint64_t target = d_nmin + j * w;
    uint64_t s = d_nmin + (target - d_nmin + kernel_nstep - 1) / kernel_nstep * kernel_nstep;
    // The chain never reaches a boundary at or past nmax; as nmax it merges
    // with the end, so the flag bits stay in step with the subsections.
    if (s >= nmax) s = nmax;
    if (d == 0 || distinct[d - 1] != s) distinct[d++] = (uint32_t)s;
  }
  for (int i = 0; i < 9; i++) starts[i] = d_nmin;
  for (int i = 1; i <= d; i++) starts[d - i] = distinct[i - 1];
  *cursor = d - 1;
}

void gpu_forget_launch_parameters() { launch = launch_parameters(); }
