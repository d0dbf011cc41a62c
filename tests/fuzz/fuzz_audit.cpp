// Fuzz target for the factor checker's reader: audit_stream on one factors
// file per input, with the bounds an audit may be given; and, for every
// line the parser accepts, checks of its own: the line is exactly what
// report_factor would write for the numbers read, the divisibility test
// agrees with a plain 128-bit power, and its proper starts (and only they)
// are told as the start of a factor line.
//
// Input layout: a flags byte, then one varint (7 bits a byte, low first) per
// bound the flags give, then the file content.
//   bit 0 twin search    bit 2 pmin     bit 4 kmin     bit 6 nmin and nmax
//   bit 1 riesel         bit 3 pmax     bit 5 kmax     bit 7 modulus and modshift
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "search/audit.h"
#include "search/params.h"

// What the linked sources expect from the rest of the program.
search_params params;
driver_settings settings;
const char *msg_prefix = "";
void exit_process(int) { abort(); }

namespace {

FILE *quiet_stream = nullptr;

uint64_t varint(const uint8_t *&data, size_t &size) {
  uint64_t v = 0;
  for (int shift = 0; size > 0 && shift < 64; shift += 7) {
    const uint8_t b = *data++;
    size--;
    v |= (uint64_t)(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

bool divides_plainly(const factor_line &f) {
  unsigned __int128 t = 1, b = 2 % f.p;
  for (uint32_t e = f.n; e; e >>= 1, b = b * b % f.p)
    if (e & 1) t = t * b % f.p;
  return ((unsigned __int128)(f.k % f.p) * t + f.p + f.c) % f.p == 0;
}

void check_lines(const uint8_t *data, size_t size) {
  const char *text = (const char *)data, *end = text + size;
  while (text < end) {
    const char *feed = (const char *)memchr(text, '\n', (size_t)(end - text));
    const size_t length = (size_t)((feed != nullptr ? feed : end) - text);
    factor_line f;
    if (parse_factor_line(text, length, &f)) {
      char written[96];
      const int n = snprintf(written, sizeof written, "%" PRIu64 " | %" PRIu64 "*2^%u%+d", f.p, f.k,
                             f.n, f.c);
      const size_t body = length > 0 && text[length - 1] == '\r' ? length - 1 : length;
      if ((size_t)n != body || memcmp(written, text, body) != 0) abort();
      if (f.p > 1 && (f.p & 1) && f.p < (1ull << 63) && factor_divides(f) != divides_plainly(f))
        abort();
      // What a write cut short leaves of it is a start, the whole line not.
      if (starts_factor_line(text, length)) abort();
      for (size_t cut = 1; cut < body; cut++)
        if (!starts_factor_line(text, cut)) abort();
    }
    text += length + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The checker's lines would drown the fuzzer's own; the sanitizers write
  // to file descriptor 2.
  quiet_stream = fopen("/dev/null", "w");
  if (quiet_stream == nullptr || freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  data++;
  size--;
  params = search_params{};
  settings = driver_settings{};
  params.twin = flags & 1;
  params.search_sign = flags & 2 ? -1 : 1;
  params.modulus = params.twin ? 6 : 2;
  params.modshift = params.twin ? 3 : 1;
  if (flags & 4) settings.pmin = varint(data, size);
  if (flags & 8) settings.pmax = varint(data, size);
  if (flags & 16) params.kmin = varint(data, size);
  if (flags & 32) params.kmax = varint(data, size);
  if (flags & 64) {
    params.nmin = (uint32_t)varint(data, size);
    params.nmax = (uint32_t)varint(data, size);
  }
  if (flags & 128) {
    params.class_given = true;
    params.modulus = 1 + (uint32_t)(varint(data, size) % 2147483647u);
    params.modshift = (uint32_t)(varint(data, size) % params.modulus);
  }
  check_lines(data, size);
  FILE *file = fmemopen(size > 0 ? (void *)data : (void *)"", size, "rb");
  if (file == nullptr) abort();
  FILE *saved_stderr = stderr;
  stderr = quiet_stream;
  audit_stream(file, "fuzz");
  fflush(stderr);
  stderr = saved_stderr;
  fclose(file);
  fflush(stdout);
  return 0;
}
