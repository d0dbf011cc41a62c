// The terms left without a factor. A second bitmap beside the term
// bitmaps marks the listed terms removed: by a factor of this run, or by a
// line of the factors file naming one (so that a resumed or repeated run
// writes the same file). The file of the rest is written in the input's
// format from the two bitmaps, a machine word at a time.
#include "search/unfactored.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/variant.h"
#include "search/audit.h"
#include "search/params.h"
#include "search/search.h"
#include "search/terms.h"

namespace {

uint8_t *removed = nullptr;  // same layout as terms.bits
// One bit per page of removed that holds a removed term: the walk reads
// only those pages (most terms usually remain).
std::vector<uint64_t> removed_pages;
constexpr uint64_t page_bytes = 4096;
uint64_t listed_count = 0;
uint64_t removed_before = 0;  // by lines already in the factors file
uint64_t removed_now = 0;  // by this run's factors
uint32_t factors_at_start = 0;
std::string newpgen_header;  // the input's first line, kept as it was
bool write_failed = false;

// True when the bit was clear.
bool mark_removed(uint64_t bit) {
  const uint8_t mask = (uint8_t)(1u << (bit % 8));
  const bool clear = (removed[bit / 8] & mask) == 0;
  removed[bit / 8] |= mask;
  const uint64_t page = bit / 8 / page_bytes;
  removed_pages[page / 64] |= 1ull << (page % 64);
  return clear;
}

uint64_t count_listed() {
  uint64_t n = 0, i = 0;
  for (; i + 8 <= terms.bytes; i += 8) {
    uint64_t w;
    memcpy(&w, terms.bits + i, 8);
    n += (uint64_t)__builtin_popcountll(w);
  }
  for (; i < terms.bytes; i++) n += (uint64_t)__builtin_popcount(terms.bits[i]);
  return n;
}

// The slot of a listed term of this search that the line names, or false.
bool listed_slot(const factor_line &f, uint64_t *slot) {
  if (!params.twin && f.c != params.search_sign) return false;
  if (f.k < params.kmin || f.k > params.kmax || f.k % params.modulus != params.modshift) return false;
  if (f.n < params.nmin || f.n >= params.nmax) return false;
  *slot = f.k / params.modulus - params.kmin_quot;
  return term_listed(*slot, f.n);
}

// A line that does not prove its term composite removes nothing.
void remove_named(const char *line, size_t length) {
  factor_line f;
  uint64_t slot;
  if (!parse_factor_line(line, length, &f) || !listed_slot(f, &slot)) return;
  if (f.p < 3 || (f.p & 1) == 0 || f.p >= (1ull << 62) || !factor_divides(f)) return;
  if (mark_removed(term_bit(slot, f.n))) removed_before++;
}

// A pipe or a device is written only: its lines are not there to read.
void remove_factors_file_terms() {
  if (!output.regular) return;
  FILE *file = fopen(output.name, "r");
  if (file == nullptr) return;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) > 0)
    remove_named(line, (size_t)length - (line[length - 1] == '\n'));
  free(line);
  fclose(file);
}

void keep_newpgen_header() {
  FILE *file = fopen(params.input, "r");
  if (file == nullptr) return;
  for (int c; (c = getc(file)) != EOF && c != '\n';) newpgen_header.push_back((char)c);
  if (!newpgen_header.empty() && newpgen_header.back() == '\r') newpgen_header.pop_back();
  newpgen_header.push_back('\n');
  fclose(file);
}

[[noreturn]] void refuse_name(const char *what) {
  fprintf(stderr, "%sUnfactored file `%s' is the %s\n", msg_prefix, params.unfactored, what);
  exit_process(1);
}

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (strcmp(a, b) == 0) return true;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Replacing either by a rename would lose it.
void refuse_clashing_names() {
  const char *name = params.unfactored;
  const char *factors = params.factors != nullptr ? params.factors : KESTREL_PREFIX "factors.txt";
  if (same_file(name, factors)) refuse_name("factors file");
  const std::string checkpoint = settings.checkpoint_file_name;
  if (same_file(name, checkpoint.c_str()) || same_file(name, (checkpoint + ".new").c_str()))
    refuse_name("checkpoint file");
}

// --- Writing: text into a large buffer, flushed by whole blocks. The
// writers keep their position in a local pointer (a member would be
// reloaded after every character stored).

struct writer {
  int fd;
  char buffer[1 << 20];
  bool failed = false;
};

// Room left for one more line of at most 160 characters.
constexpr size_t line_room = 160;

char *flush(writer &w, char *end) {
  const size_t used = (size_t)(end - w.buffer);
  for (size_t done = 0; done < used && !w.failed;) {
    const ssize_t n = write(w.fd, w.buffer + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      w.failed = true;
    } else {
      done += (size_t)n;
    }
  }
  return w.buffer;
}

inline char *reserve(writer &w, char *at) {
  return at + line_room > w.buffer + sizeof w.buffer ? flush(w, at) : at;
}

char *put_text(char *at, const char *text) {
  const size_t n = strlen(text);
  memcpy(at, text, n);
  return at + n;
}

// Most numbers are differences of one or two digits, written without a
// branch on their length (which a random mix would mispredict).
inline char *put_number(char *at, uint64_t x, char end) {
  if (x < 100) {
    const bool two = x >= 10;
    const char high = (char)('0' + x / 10), low = (char)('0' + x % 10);
    at[0] = two ? high : low;
    at[1] = two ? low : end;
    at[2] = end;
    return at + 2 + two;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + x % 10);
    x /= 10;
  } while (x != 0);
  while (n > 0) *at++ = digits[--n];
  *at++ = end;
  return at;
}

// The line of the bitmaps: one n (lines by n) or one k slot, each bit the other.
struct line_walk {
  uint64_t lines, line_bits;
};

line_walk walk_shape() {
  const uint64_t line_bits = terms.lines_by_n ? terms.n_stride : terms.slot_stride;
  return {terms.bytes * 8 / line_bits, line_bits};
}

// The word of a line at byte at: 8 bytes, or what is left of the line.
inline uint64_t line_word(const uint8_t *line, uint64_t at, uint64_t line_bytes) {
  uint64_t w = 0;
  if (at + 8 <= line_bytes)
    memcpy(&w, line + at, 8);
  else
    memcpy(&w, line + at, (size_t)(line_bytes - at));
  return w;
}

// Calls visit(line, index) for every listed, unremoved bit, line by line.
// Inlined into the writers, so that their position stays in a register.
template <typename Visit>
[[gnu::always_inline]] inline void for_each_remaining(Visit visit) {
  const line_walk shape = walk_shape();
  const uint64_t line_bytes = shape.line_bits / 8;
  for (uint64_t line = 0; line < shape.lines; line++) {
    const uint8_t *listed = terms.bits + line * line_bytes, *gone = removed + line * line_bytes;
    for (uint64_t at = 0; at < line_bytes; at += 8) {
      uint64_t a = line_word(listed, at, line_bytes);
      if (a == 0) continue;
      const uint64_t page = (line * line_bytes + at) / page_bytes;
      if (removed_pages[page / 64] >> (page % 64) & 1) a &= ~line_word(gone, at, line_bytes);
      for (uint64_t left = a; left != 0; left &= left - 1)
        visit(line, at * 8 + (uint64_t)__builtin_ctzll(left));
    }
  }
}

uint64_t k_of_slot(uint64_t slot) { return (params.kmin_quot + slot) * params.modulus + params.modshift; }

// ABCD, Proth: a block per k (the lines are k slots); twin: a block per n
// (the lines are n), the differences in a.
void write_abcd(writer &w) {
  uint64_t block = UINT64_MAX, last = 0;
  const char sign = params.search_sign > 0 ? '+' : '-';
  char *at = w.buffer;
  for_each_remaining([&](uint64_t line, uint64_t index) {
    at = reserve(w, at);
    if (line != block) {
      block = line;
      char header[line_room];
      if (params.twin) {
        const uint32_t n = params.nmin + (uint32_t)line;
        snprintf(header, sizeof header, "ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%" PRIu64 "]\n", n,
                 n, params.kmin_quot + index);
      } else {
        snprintf(header, sizeof header, "ABCD %" PRIu64 "*2^$a%c1 [%" PRIu64 "]\n", k_of_slot(line),
                 sign, params.nmin + index);
      }
      at = put_text(at, header);
    } else {
      at = put_number(at, index - last, '\n');
    }
    last = index;
  });
  flush(w, at);
}

// The header line, however long: in pieces the buffer holds.
char *put_header(writer &w, const std::string &text) {
  char *at = w.buffer;
  for (size_t done = 0; done < text.size();) {
    const size_t n = std::min(text.size() - done, sizeof w.buffer - line_room);
    memcpy(at, text.data() + done, n);
    at = flush(w, at + n);
    done += n;
  }
  return at;
}

void write_newpgen(writer &w) {
  char *at = put_header(w, newpgen_header);
  for_each_remaining([&](uint64_t line, uint64_t index) {
    at = reserve(w, at);
    const uint64_t slot = terms.lines_by_n ? index : line;
    const uint64_t n = params.nmin + (terms.lines_by_n ? line : index);
    at = put_number(at, k_of_slot(slot), ' ');
    at = put_number(at, n, '\n');
  });
  flush(w, at);
}

bool write_terms(int fd) {
  writer *w = new writer;
  w->fd = fd;
  if (params.input_format == file_format::abcd)
    write_abcd(*w);
  else
    write_newpgen(*w);
  const bool ok = !w->failed;
  delete w;
  return ok;
}

}  // namespace

void unfactored_check_options() {
  if (params.unfactored == nullptr) return;
  if (params.input == nullptr) {
    fprintf(stderr, "%s--unfactored needs an input file (-i)\n", msg_prefix);
    exit_process(1);
  }
  refuse_clashing_names();
}

void unfactored_init() {
  void *bits = mmap(nullptr, terms.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bits == MAP_FAILED) die_errno("malloc");
  removed = (uint8_t *)bits;
  removed_pages.assign(terms.bytes / page_bytes / 64 + 1, 0);
  listed_count = count_listed();
  remove_factors_file_terms();
  if (params.input_format == file_format::newpgen) keep_newpgen_header();
}

void unfactored_start() { factors_at_start = output.factor_count; }

// Only listed terms are reported when there is an input file.
void unfactored_note(uint64_t k, uint32_t n) {
  if (removed != nullptr && mark_removed(term_bit(k / params.modulus - params.kmin_quot, n)))
    removed_now++;
}

bool unfactored_write_file(const char *path) {
  const std::string temporary = std::string(path) + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_terms(fd) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && rename(temporary.c_str(), path) != 0) ok = false, error = errno;
  if (!ok) {
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  sync_directory(path);
  return true;
}

void unfactored_write() {
  if (params.unfactored == nullptr || removed == nullptr) return;
  const bool ok = unfactored_write_file(params.unfactored);
  if (!ok)
    fprintf(stderr, "\n%sCannot write unfactored file `%s': %s\n", msg_prefix, params.unfactored,
            strerror(errno));
  write_failed = !ok;
}

int unfactored_fini() {
  if (removed == nullptr) return 0;
  if (params.unfactored != nullptr)
    fprintf(stderr, "%s%" PRIu64 " terms remain of %" PRIu64 "\n", msg_prefix,
            listed_count - removed_before - removed_now, listed_count);
  munmap(removed, terms.bytes);
  removed = nullptr;
  removed_pages = {};
  return write_failed ? -108 : 0;
}

void search_report_rate(double elapsed_seconds, double sieve_seconds) {
  const uint32_t found = output.factor_count - factors_at_start;
  const double per_hour = elapsed_seconds > 0 ? found * 3600.0 / elapsed_seconds : 0;
  fprintf(stderr, "%sRemoval rate: %u factor%s found, %.1f per hour", msg_prefix, found,
          found == 1 ? "" : "s", per_hour);
  if (params.input != nullptr) {
    const uint64_t gone = removed_now;
    fprintf(stderr, "; %" PRIu64 " term%s removed", gone, gone == 1 ? "" : "s");
    if (gone > 0) fprintf(stderr, ", %.3f sec. of sieving per term", sieve_seconds / (double)gone);
  }
  print_stderr("\n");
}
