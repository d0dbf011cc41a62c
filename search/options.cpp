// The application's options and help lines.
#include <cstdio>

#include "driver/driver.h"
#include "driver/variant.h"
#include "gpu/gpu.h"
#include "search/decode_pool.h"
#include "search/params.h"
#include "search/search.h"

// The twin search takes odd k = 3 mod 6: otherwise 3 divides k*2^n-1 or k*2^n+1.
const uint32_t default_modulus = variant_twin ? 6 : 2;
// Half of default_modulus in both builds (6 / 2 and 2 / 2), the same value parse_modulus falls
// back to.
const uint32_t default_modshift = variant_twin ? 3 : 1;

// The struct gives modulus and modshift no initial value, so they must be set here; the fields not
// named keep their defaults from params.h.
search_params params = {
    .modulus = default_modulus, .modshift = default_modshift, .twin = variant_twin};

// Stays negative until -D is read, which tells "not given" apart from an explicit 0.
int32_t decode_threads_option = -1;

namespace {

constexpr uint64_t k_limit = 4611686018427387903ull;  // 2^62 - 1
// As the upper bound for device and platform numbers it keeps their casts to int32_t from turning
// negative, so -1 still means that none was chosen.
constexpr uint32_t int_limit = 2147483647u;          // 2^31 - 1

// A residue has to lie below its modulus, so a shift that no longer fits becomes half the new
// modulus: shift 3 with -M 2 gives 1, with -M 1 it gives 0, and with -M 12 it stays 3.
int parse_modulus(const char *argument) {
  int rc = parse_u32(&params.modulus, argument, 1, int_limit);
  if (rc == 0 && params.modshift >= params.modulus) params.modshift = params.modulus / 2;
  return rc;
}

int parse_device(const char *argument) {
  // Parsed into an unsigned local because the field is signed; a rejected argument leaves the
  // field as it was.
  uint32_t device;
  int rc = parse_u32(&device, argument, 0, int_limit);
  if (rc == 0) params.device = (int32_t)device;
  return rc;
}

int parse_platform(const char *argument) {
  uint32_t platform;
  int rc = parse_u32(&platform, argument, 0, int_limit);
  if (rc == 0) params.platform = (int32_t)platform;
  return rc;
}

int parse_decoders(const char *argument) {
  uint32_t threads;
  int rc = parse_u32(&threads, argument, 0, 256);
  if (rc == 0) decode_threads_option = (int32_t)threads;
  return rc;
}

// Text from the configuration file lives in a buffer that will be reused.
const char *keep_text(const char *argument, const char *source) {
  // A null source means the argument outlives the option phase, so its pointer is kept as it is.
  return source != nullptr ? xstrdup(argument) : argument;
}

}  // namespace

// Numeric options pass on the parser's status; text options return 0 without opening the file they
// name.
int search_parse_option(int code, const char *argument, const char *source) {
  switch (code) {
    case 'k': return parse_u64(&params.kmin, argument, 1, k_limit);
    case 'K': return parse_u64(&params.kmax, argument, 1, k_limit);
    // The flag is needed because an explicit -M 2 stores the same value as the default.
    case 'M': params.class_given = true; return parse_modulus(argument);
    case 's': params.class_given = true; return parse_u32(&params.modshift, argument, 1, int_limit);
    case 'n': return parse_u32(&params.nmin, argument, 1, int_limit);
    case 'N': return parse_u32(&params.nmax, argument, 1, int_limit);
    case 'i': params.input = keep_text(argument, source); return 0;
    case 'f': params.factors = keep_text(argument, source); return 0;
    case 'd': return parse_device(argument);
    // The minimum of 1 reserves 0, the field's default, for a count that was not forced.
    case 'm': return parse_u32(&params.mthreads, argument, 1, 2147483648u);
    case 'v': return parse_u32(&params.vecsize, argument, 2, 4);
    case platform_code: return parse_platform(argument);
    // The grid client's option table has none of these.
    case list_devices_code: params.device_listing = gpu_list_devices; return 0;
    case 'D': return parse_decoders(argument);
    // Codes from 257 up lie above every character code, so they cannot collide with the short
    // options.
    case unfactored_code: params.unfactored = keep_text(argument, source); return 0;
    case audit_code: params.audit = keep_text(argument, source); return 0;
    case against_code: params.against = keep_text(argument, source); return 0;
    case selftest_code: params.selftest = true; return 0;
    // The twin search takes --riesel and -T and ignores them.
    case 'R': if (!variant_twin) params.search_sign = -1; return 0;
    default: return 0;  // -b
  }
}

void search_help() {
  printf("-f --factors=FILE  Write factors to FILE (default `%s')\n", default_factors_name);
  printf("-i --input=FILE    Read initial sieve from FILE\n");
  printf("-M --modulus       (Default %u\n", default_modulus);
  printf("-s --modshift      Print only k's == s mod M. Default %u, or M/2\n", default_modshift);
  printf("-k --kmin=K0\n");
  printf("-K --kmax=K1       Sieve for primes k*2^n+/-1 with K0 <= k <= K1\n");
  printf("-m --mthreads=M    Force M threads or blocks/multiprocessor.\n");
  printf("-n --nmin=N0\n");
  // The k range includes its upper end but the n range does not: -n 100 -N 200 covers 100 to 199.
  printf("-N --nmax=N1       Sieve for primes k*2^n+/-1 with N0 <= n < N1\n");
  if (!variant_twin) printf("-R --riesel        Sieve for primes k*2^n-1 instead of +1.\n");
  printf("-v --vecsize=N     Use the given vector size (2 or 4).\n");
  printf("-d --device=N      Use GPU N instead of 0-threads\n");
  printf("   --platform=N    Use OpenCL platform N (default: AMD's, else the first with a GPU)\n");
  // Options printed below this line do not appear in the grid client's help.
  if (variant_grid) return;
  printf("   --list-devices  List every OpenCL platform and device, then exit\n");
  printf("-D --decoders=N    Decode factors on N more threads (default: idle processors)\n");
  printf("   --unfactored=FILE Write the listed terms left without a factor to FILE\n");
  printf("   --audit=FILE    Check each factor line of FILE on its own, then exit\n");
  printf("   --against=OTHER With --audit, check OTHER too and compare their factor lines\n");
  printf("   --selftest      Check the device on known answers, then exit\n");
}
