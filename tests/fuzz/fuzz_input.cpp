// Fuzz target for the input file readers: the scan pass, the checks that
// search_init makes on the rectangle, the move into the residue class, the
// term bitmaps and the read pass, on one file per input.
//
// Input layout: a flags byte, then one varint (7 bits a byte, low first) per
// option the flags give, then the file content.
//   bit 0 twin search          bit 3 nmin given
//   bit 1 kmin given           bit 4 nmax given
//   bit 2 kmax given           bit 5 modulus given   bit 6 modshift given
//   bit 7 the content repeated past the stream's first buffer (1 MiB), so
//         that lines straddle a refill
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "search/input.h"
#include "search/input_kept.h"
#include "search/params.h"
#include "search/terms.h"

// What the linked sources expect from the rest of the program.
search_params params;
const char *msg_prefix = "";
FILE *console() { return stdout; }

namespace {

constexpr uint64_t pmin = 1ull << 62;
constexpr uint64_t k_option_max = (1ull << 62) - 1;
constexpr uint32_t u31_option_max = 2147483647u;
constexpr size_t stream_buffer = 1u << 20;
// Above this the read pass is skipped: the cost is in the allocation, not the reader.
constexpr uint64_t bitmap_cap = 16u << 20;

int file_fd = -1;
char file_name[64];
FILE *quiet_stream = nullptr;

struct input_cursor {
  const uint8_t *data;
  size_t size;

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; size > 0 && shift < 64; shift += 7) {
      uint8_t b = *data++;
      size--;
      v |= (uint64_t)(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
};

// An option value as its parser would accept it: 1 to max.
uint64_t option_value(input_cursor &cur, uint64_t max) { return 1 + cur.varint() % max; }

bool write_at(const uint8_t *data, size_t size, size_t at) {
  for (size_t done = 0; done < size;) {
    ssize_t w = pwrite(file_fd, data + done, size - done, (off_t)(at + done));
    if (w <= 0) return false;
    done += (size_t)w;
  }
  return true;
}

bool write_file(const uint8_t *data, size_t size, bool repeat) {
  if (ftruncate(file_fd, 0) != 0) return false;
  if (!repeat || size == 0) return write_at(data, size, 0);
  static std::vector<uint8_t> copies;
  copies.clear();
  while (copies.size() <= stream_buffer + size) copies.insert(copies.end(), data, data + size);
  return write_at(copies.data(), copies.size(), 0);
}

uint32_t floor_log2(uint64_t x) { return x <= 1 ? 0 : 63 - __builtin_clzll(x); }

// search_init's path through the file; returns early where it would end the process.
void both_passes() {
  input_stream in;
  // As search_init chooses it; a scan pass chooses again.
  terms = term_bitmaps{};
  terms.lines_by_n = params.twin;
  bool all_given = params.kmin && params.kmax && params.nmin && params.nmax;
  if (scan_input_file(in, all_given) != 0) return;
  if (params.kmin > params.kmax || params.kmax >= pmin) return;
  if (params.kmax - params.kmin >= 206158430208ull) return;
  if (params.nmin == 0) params.nmin = 2 * floor_log2(pmin) - floor_log2(params.kmax) - 1;
  if (params.nmax == 0)
    params.nmax = params.nmin;
  else if (params.nmax < params.nmin)
    return;
  const uint64_t m = params.modulus, s = params.modshift;
  params.kmin_quot = params.kmin / m;
  params.kmax_quot = params.kmax / m;
  params.kmin = params.kmin_quot * m + s;
  params.kmax = params.kmax_quot * m + s;
  uint64_t bytes;
  if (!term_bitmaps_bytes(&bytes) || bytes > bitmap_cap) return;
  if (!term_bitmaps_alloc(input_terms_scanned())) abort();  // 16 MB must be there
  const int rc =
      params.input_format == file_format::abcd ? read_abcd_file(&in) : read_newpgen_file(&in);
  // The kept terms read back from their own text, as the factors file's
  // removals do; dropping none must give the same text.
  if (rc == 0) {
    const std::string text = kept.text;
    kept_drop_if([](uint64_t, uint64_t) { return false; });
    if (kept.text != text) abort();
    kept_drop_if([](uint64_t k, uint64_t n) { return ((k ^ n) & 1) != 0; });
  }
  kept_free();
  term_bitmaps_free();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The readers' messages would drown the fuzzer's own lines, which go to
  // the real standard error; the sanitizers write to file descriptor 2.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, 1) < 0) abort();
  quiet_stream = fdopen(null_fd, "w");
  if (quiet_stream == nullptr) abort();
  file_fd = memfd_create("fuzz_input", 0);
  if (file_fd >= 0) {
    snprintf(file_name, sizeof file_name, "/proc/self/fd/%d", file_fd);
    int probe = open(file_name, O_RDONLY);
    if (probe >= 0) {
      close(probe);
      return 0;
    }
    close(file_fd);
  }
  // Without memfd or /proc, a named file in shared memory or the temporary directory.
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  snprintf(file_name, sizeof file_name, "%s/fuzz_input.XXXXXX", dir != nullptr ? dir : "/tmp");
  file_fd = mkstemp(file_name);
  if (file_fd < 0) abort();
  atexit([] { unlink(file_name); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  input_cursor cur{data + 1, size - 1};
  uint8_t flags = data[0];
  params = search_params{};
  params.twin = flags & 1;
  params.modulus = params.twin ? 6 : 2;
  params.modshift = params.twin ? 3 : 1;
  if (flags & 2) params.kmin = option_value(cur, k_option_max);
  if (flags & 4) params.kmax = option_value(cur, k_option_max);
  if (flags & 8) params.nmin = (uint32_t)option_value(cur, u31_option_max);
  if (flags & 16) params.nmax = (uint32_t)option_value(cur, u31_option_max);
  if (flags & 32) {
    params.modulus = (uint32_t)option_value(cur, u31_option_max);
    if (params.modshift >= params.modulus) params.modshift = params.modulus / 2;
  }
  if (flags & 64) params.modshift = (uint32_t)option_value(cur, u31_option_max);
  if (params.modshift >= params.modulus) return 0;  // refused by search_init
  if (!write_file(cur.data, cur.size, flags & 128)) abort();
  params.input = file_name;
  params.unfactored = "rest.txt";  // the terms passed over are kept
  FILE *saved_stderr = stderr;
  stderr = quiet_stream;
  both_passes();
  fflush(stderr);
  stderr = saved_stderr;
  return 0;
}
