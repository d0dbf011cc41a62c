// search_init: validation and completion of the rectangle, nstep, the
// factors file and the per-worker slots.
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "driver/variant.h"
#include "gpu/gpu.h"
#include "search/factors.h"
#include "search/params.h"
#include "search/search.h"

namespace {

constexpr const char *default_factors = KESTREL_PREFIX "factors.txt";
#if KESTREL_TWIN
constexpr const char *initialized_format =
    "merlin initialized: %" PRIu64 " <= k <= %" PRIu64 ", %u <= n < %u\n";
#else
constexpr const char *initialized_format =
    "kestrel initialized: %" PRIu64 " <= k <= %" PRIu64 ", %u <= n < %u\n";
#endif

[[noreturn]] void refuse(const char *message) {
  print_stderr(message);
  exit_process(-178);
}

uint32_t floor_log2(uint64_t x) { return x <= 1 ? 0 : 63 - __builtin_clzll(x); }

void validate_rectangle() {
  if (params.input != nullptr) {
    print_stderr("Input files are not supported by this build yet.\n");
    exit_process(1);
  }
  if (params.kmin == 0 || params.kmax == 0)
    refuse("Please specify an input file or all of kmin, kmax, and nmax\n");
  // Otherwise the class would move the k range past the bounds given.
  if (params.modshift >= params.modulus) refuse("modshift < modulus is required\n");
  if (params.kmin > params.kmax) refuse("kmin <= kmax is required\n");
  if (params.kmax >= settings.pmin) refuse("kmax < pmin is required\n");
  if (params.kmax - params.kmin >= 206158430208ull) refuse("kmax-kmin < 3*2^36 is required\n");
  if (params.nmin == 0)
    params.nmin = 2 * floor_log2(settings.pmin) - floor_log2(params.kmax) - 1;
  if (params.nmax == 0)
    params.nmax = params.nmin;
  else if (params.nmax < params.nmin)
    refuse("nmin <= nmax is required\n");
}

// Moves the k range into the residue class k = modshift (mod modulus).
void move_into_class() {
  const uint64_t m = params.modulus, s = params.modshift;
  params.kmin_quot = params.kmin / m;
  params.kmax_quot = params.kmax / m;
  params.kmin = params.kmin_quot * m + s;
  params.kmax = params.kmax_quot * m + s;
}

// The largest j with kmax*2^(j-1) < pmin.
uint32_t initial_nstep() {
  uint32_t nstep = 1;
  if (params.kmax * 2 < settings.pmin)
    for (nstep = 2; (params.kmax << nstep) < settings.pmin;) nstep++;
  return nstep;
}

void open_factors_file() {
  if (params.factors == nullptr) params.factors = default_factors;
  factors_file_open(params.factors);
}

}  // namespace

void search_init() {
  params.print_factors = !settings.quiet;
  validate_rectangle();
  move_into_class();
  launch.nstep = initial_nstep();
  printf("nstart=%u, nstep=%u\n", params.nmin, launch.nstep);
  small_factor_table_init();
  open_factors_file();
  search_slots_init(settings.nthreads);
  printf(initialized_format, params.kmin, params.kmax, params.nmin, params.nmax);
  fflush(stdout);
}
