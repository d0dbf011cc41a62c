// The parameters of the search, written by the option phase and
// search_init, read-only afterwards; and the factor output they feed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>

enum class file_format { abcd, newpgen };

struct search_params {
  uint64_t kmin = 0, kmax = 0;  // after search_init: the searched class's bounds
  uint32_t nmin = 0, nmax = 0;  // reported terms have nmin <= n < nmax
  uint32_t modulus, modshift;
  int32_t search_sign = 1;
  const char *input = nullptr;
  file_format input_format = file_format::abcd;  // set by the scan pass
  const char *factors = nullptr;
  const char *unfactored = nullptr;  // where the terms left without a factor go
  const char *audit = nullptr;       // a factors file to check instead of a search
  const char *against = nullptr;     // a second one, compared with it
  bool selftest = false;             // --selftest: check the devices instead of a search
  bool class_given = false;          // modulus or modshift was an option
  int32_t device = -1;
  int32_t platform = -1;      // --platform: an index in clGetPlatformIDs order
  int (*device_listing)() = nullptr;  // --list-devices: lists instead of a search
  uint32_t mthreads = 0;
  uint32_t vecsize = 2;
  bool print_factors = true;
  bool twin = false;  // the twin search (fixed by the build)
  uint64_t kmin_quot = 0, kmax_quot = 0;
};

extern search_params params;

// What search_init makes of the options, shared with the factor checker:
// a k bound moved to the class's k in its block of modulus (kmin may move
// down, kmax up), and the nmin of a run that gives none.
inline uint64_t class_bound(uint64_t k) {
  return k / params.modulus * params.modulus + params.modshift;
}
inline uint32_t default_nmin(uint64_t pmin, uint64_t kmax) {
  const auto floor_log2 = [](uint64_t x) { return x <= 1 ? 0u : 63u - __builtin_clzll(x); };
  return 2 * floor_log2(pmin) - floor_log2(kmax) - 1;
}

// The factors file and its count; the lock makes a line and its count one unit.
struct factor_output {
  int fd = -1;
  const char *name = nullptr;
  bool regular = false;        // a plain file (not a device or a pipe)
  uint64_t size = 0;           // bytes of whole lines in the file
  uint32_t factor_count = 0;
  uint32_t unsaved_count = 0;  // lines that never reached the file
  bool failed = false;         // a write or sync failed: no later checkpoint is sound
  std::mutex lock;
};

extern factor_output output;

void small_factor_table_init();
// The first prime 11 <= q <= 32767 dividing k*2^n+c, or 0 (n >= 8).
uint32_t small_prime_factor(uint64_t k, uint32_t n, int c);
bool divides_small(uint32_t n, uint32_t q, uint64_t k, int c);
// Final tests of a candidate p | k*2^n+c; reports it when it passes.
void check_candidate(uint32_t n, uint64_t p, uint64_t k, int c);
void report_factor(uint64_t p, uint64_t k, uint32_t n, int c);
// Allocates the per-worker slots for this many workers.
void search_slots_init(int workers);
void search_slots_free();
// A worker's device number.
int worker_device(int thread);
// The short self-test on every worker's device before sieving; a failing
// device ends the process.
void search_check_devices();
// --selftest: the whole self-test on the devices of the run; the status to
// end with.
int search_selftest();
