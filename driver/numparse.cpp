// The one number parser for every numeric option: base-0 conversion, then
// an optional unit suffix (K M G T P decimal, k m g t p binary, e<N>, b<N>).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"

namespace {

// strtoull would negate a '-' modulo 2^64 instead of refusing it.
bool negative(const char *text) {
  while (isspace((unsigned char)*text)) text++;
  return *text == '-';
}

// Multiplies *value by factor, count times, refusing to pass max.
int scale(uint64_t *value, uint64_t factor, uint64_t count, uint64_t max) {
  for (uint64_t i = 0; i < count && *value != 0; i++) {
    if (*value > max / factor) return -2;
    *value *= factor;
  }
  return 0;
}

int apply_suffix(uint64_t *value, const char *suffix, uint64_t max) {
  char c = suffix[0];
  if (c == '\0') return 0;
  if (const char *dec = strchr("KMGTP", c); dec != nullptr) {
    if (suffix[1] != '\0') return -1;
    return scale(value, 1000, dec - "KMGTP" + 1, max);
  }
  if (const char *bin = strchr("kmgtp", c); bin != nullptr) {
    if (suffix[1] != '\0') return -1;
    int bits = 10 * (bin - "kmgtp" + 1);
    if (*value > (max >> bits)) return -2;
    *value <<= bits;
    return 0;
  }
  if (c == 'e' || c == 'E' || c == 'b' || c == 'B') {
    if (negative(suffix + 1)) return -1;
    char *end;
    errno = 0;
    uint64_t count = strtoull(suffix + 1, &end, 0);
    if (errno == ERANGE) return -2;
    if (*end != '\0') return -1;
    return scale(value, (c == 'e' || c == 'E') ? 10 : 2, count, max);
  }
  return -1;
}

}  // namespace

int parse_u64(uint64_t *out, const char *text, uint64_t min, uint64_t max) {
  if (negative(text)) return -1;
  char *end;
  errno = 0;
  uint64_t value = strtoull(text, &end, 0);
  if (end == text) return -1;  // no digits at all, not zero
  if (errno == ERANGE || value > max) return -2;
  if (int rc = apply_suffix(&value, end, max); rc != 0) return rc;
  if (value < min) return -2;
  *out = value;
  return 0;
}

int parse_u32(uint32_t *out, const char *text, uint32_t min, uint32_t max) {
  uint64_t value;
  int rc = parse_u64(&value, text, min, max);
  if (rc == 0) *out = (uint32_t)value;
  return rc;
}
