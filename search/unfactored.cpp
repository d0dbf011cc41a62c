// The terms left without a factor. A second bitmap beside the term
// bitmaps marks the listed terms removed: by a factor of this run, or by a
// line of the factors file naming one (so that a resumed or repeated run
// writes the same file). The file of the rest is written in the input's
// format from the two bitmaps, a machine word at a time, followed by the
// listed terms the run did not search, which the read pass kept as text.
#include "search/unfactored.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "driver/driver.h"
#include "driver/replace_file.h"
#include "driver/variant.h"
#include "search/audit.h"
#include "search/factors.h"
#include "search/input_kept.h"
#include "search/file_names.h"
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
uint64_t removed_now = 0;     // by this run's factors
uint32_t factors_at_start = 0;
std::string newpgen_header;  // the input's first line, kept as it was
uint64_t position = 0;       // of the checkpoint being written: all p below it done
bool write_failed = false;
// Terms outside the search that a line of the factors file proves
// composite: not kept.
struct term_hash {
  size_t operator()(const std::pair<uint64_t, uint64_t> &t) const {
    return (size_t)(t.first * 0x9e3779b97f4a7c15ull ^ t.second);
  }
};
using term_set = std::unordered_set<std::pair<uint64_t, uint64_t>, term_hash>;
term_set outside_removed;
bool collect_outside = false;
// A FIFO or a device given as the file, and its descriptor until written.
bool special = false;
int special_fd = -1;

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
  if (f.k < params.kmin || f.k > params.kmax || f.k % params.modulus != params.modshift)
    return false;
  if (f.n < params.nmin || f.n >= params.nmax) return false;
  *slot = f.k / params.modulus - params.kmin_quot;
  return term_listed(*slot, f.n);
}

// A line that does not prove its term composite removes nothing. Terms
// outside the search are looked at only when some were kept.
void remove_named(const char *line, size_t length) {
  factor_line f;
  uint64_t slot = 0;
  if (!parse_factor_line(line, length, &f)) return;
  const bool listed = listed_slot(f, &slot);
  if (!listed && (!collect_outside || (!params.twin && f.c != params.search_sign))) return;
  if (f.p < 3 || (f.p & 1) == 0 || f.p >= (1ull << 62) || !factor_divides(f)) return;
  if (!listed)
    outside_removed.insert({f.k, f.n});
  else if (mark_removed(term_bit(slot, f.n)))
    removed_before++;
}

void remove_factors_file_terms() {
  collect_outside = kept.count != 0;
  factors_file_each_line([](char *line, size_t length) { remove_named(line, length); });
  collect_outside = false;
  if (!outside_removed.empty())
    kept_drop_if([](uint64_t k, uint64_t n) { return outside_removed.count({k, n}) != 0; });
  outside_removed = term_set{};
}

void keep_newpgen_header() {
  newpgen_header.clear();
  FILE *file = fopen(params.input, "r");
  if (file == nullptr) return;
  for (int c; (c = getc(file)) != EOF && c != '\n';) newpgen_header.push_back((char)c);
  if (!newpgen_header.empty() && newpgen_header.back() == '\r') newpgen_header.pop_back();
  newpgen_header.push_back('\n');
  fclose(file);
}

// --- Writing. The bitmaps are cut into pieces of a fixed number of bytes,
// formatted by several threads at once and written in order. A piece's
// text holds its terms after the first; the first is written with the
// piece before in view (an ABCD term continues the block of the term
// before it, or starts one). The formatters keep their position in local
// pointers (a member would be reloaded after every character stored).

// The NewPGen header's first number is the depth the file is sieved to: a
// run that started at or below it has sieved on to the checkpoint's
// position; one that started above it left a gap, and the depth stands.
std::string header_at_depth() {
  const std::string &h = newpgen_header;
  size_t digits = h.find_first_not_of(" \t");
  if (digits == std::string::npos) return h;
  size_t end = digits;
  uint64_t depth = 0;
  for (; end < h.size() && h[end] >= '0' && h[end] <= '9'; end++) {
    if (__builtin_mul_overflow(depth, 10, &depth) ||
        __builtin_add_overflow(depth, (uint64_t)(h[end] - '0'), &depth))
      return h;
  }
  const uint64_t reached = std::min(position, settings.pmax);
  if (end == digits || settings.pmin > depth || reached <= depth) return h;
  return h.substr(0, digits) + std::to_string(reached) + h.substr(end);
}

// Room for one more line of at most 160 characters.
constexpr size_t line_room = 160;

// A term: its line of the bitmaps (an n, or a k slot) and its bit there.
struct term_at {
  uint64_t line, index;
};

// The buffer is kept from round to round: fresh memory would cost a
// fault per page.
struct piece {
  uint64_t begin = 0, end = 0;  // bytes of the bitmaps
  bool any = false;             // a term; then first and last hold
  term_at first = {}, last = {};
  std::unique_ptr<char[]> text;
  size_t size = 0, used = 0;
};

// The line of the bitmaps: one n (lines by n) or one k slot, each bit the other.
uint64_t line_bytes() { return (terms.lines_by_n ? terms.n_stride : terms.slot_stride) / 8; }

bool page_has_removed(uint64_t byte) {
  const uint64_t page = byte / page_bytes;
  return removed_pages[page / 64] >> (page % 64) & 1;
}

// The word of the bitmaps at byte g: 8 bytes, or the n before limit.
inline uint64_t word_at(const uint8_t *bits, uint64_t g, uint64_t limit) {
  uint64_t w = 0;
  if (g + 8 <= limit)
    memcpy(&w, bits + g, 8);
  else
    memcpy(&w, bits + g, (size_t)(limit - g));
  return w;
}

// Calls visit(line, index) for every listed, unremoved bit of the bytes
// [begin, end), line by line. Inlined into the formatters, so that their
// position stays in a register.
template <typename Visit>
[[gnu::always_inline]] inline void for_each_remaining(uint64_t begin, uint64_t end, Visit visit) {
  const uint64_t bytes = line_bytes();
  for (uint64_t line = begin / bytes; line * bytes < end; line++) {
    const uint64_t start = line * bytes, limit = std::min(start + bytes, end);
    for (uint64_t g = std::max(start, begin); g < limit; g += 8) {
      uint64_t a = word_at(terms.bits, g, limit);
      if (a == 0) continue;
      const uint64_t last_byte = std::min(g + 8, limit) - 1;
      if (page_has_removed(g) || page_has_removed(last_byte)) a &= ~word_at(removed, g, limit);
      for (uint64_t left = a; left != 0; left &= left - 1)
        visit(line, (g - start) * 8 + (uint64_t)__builtin_ctzll(left));
    }
  }
}

uint64_t k_of_slot(uint64_t slot) {
  return (params.kmin_quot + slot) * params.modulus + params.modshift;
}

// The twin ABCD format's a means k = 6a + 3 under any class; its listed k
// all are of that form, so slots d apart are d*modulus/6 apart in a.
inline uint64_t twin_a_step(uint64_t slots) {
  return params.modulus == 6 ? slots : slots * params.modulus / 6;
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

// The text of term t after the term before it (none: before is null).
// ABCD, Proth: a block per k (the lines are k slots); twin: a block per n
// (the lines are n), the differences in a. NewPGen: k and n.
char *put_term(char *at, const term_at &t, const term_at *before) {
  if (params.input_format == file_format::newpgen) {
    const uint64_t slot = terms.lines_by_n ? t.index : t.line;
    const uint64_t n = params.nmin + (terms.lines_by_n ? t.line : t.index);
    return put_number(put_number(at, k_of_slot(slot), ' '), n, '\n');
  }
  if (before != nullptr && before->line == t.line) {
    const uint64_t d = t.index - before->index;
    return put_number(at, params.twin ? twin_a_step(d) : d, '\n');
  }
  char header[line_room];
  if (params.twin) {
    const uint32_t n = params.nmin + (uint32_t)t.line;
    snprintf(header, sizeof header, "ABCD (6*$a+3)*2^%u+1 & (6*$a+3)*2^%u-1 [%" PRIu64 "]\n", n, n,
             (k_of_slot(t.index) - 3) / 6);
  } else {
    snprintf(header, sizeof header, "ABCD %" PRIu64 "*2^$a%c1 [%" PRIu64 "]\n", k_of_slot(t.line),
             params.search_sign > 0 ? '+' : '-', params.nmin + t.index);
  }
  return put_text(at, header);
}

char *grow(piece &p, char *at) {
  const size_t used = (size_t)(at - p.text.get());
  p.size = std::max<size_t>(2 * p.size, 1 << 16);
  std::unique_ptr<char[]> bigger(new char[p.size]);
  if (used != 0) memcpy(bigger.get(), p.text.get(), used);
  p.text = std::move(bigger);
  return p.text.get() + used;
}

void format_piece(piece &p) {
  p.any = false;
  char *at = p.text.get();
  char *limit = p.size > line_room ? at + p.size - line_room : at;
  for_each_remaining(p.begin, p.end, [&](uint64_t line, uint64_t index) {
    const term_at t = {line, index};
    if (!p.any) {
      p.any = true;
      p.first = p.last = t;
      return;
    }
    if (at >= limit) {
      at = grow(p, at);
      limit = p.text.get() + p.size - line_room;
    }
    at = put_term(at, t, &p.last);
    p.last = t;
  });
  p.used = (size_t)(at - p.text.get());
}

// The processors this process may run on (the workers are paused).
unsigned formatting_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return (unsigned)std::clamp(CPU_COUNT(&set), 1, 16);
}

// One round: the first count pieces, formatted at once, then written in order.
bool write_round(FILE *file, std::vector<piece> &round, size_t count, term_at *before,
                 bool *any_before) {
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < count; i++) helpers.emplace_back(format_piece, std::ref(round[i]));
  format_piece(round[0]);
  for (std::thread &t : helpers) t.join();
  for (size_t i = 0; i < count; i++) {
    const piece &p = round[i];
    if (!p.any) continue;
    char first[2 * line_room];
    const size_t n = (size_t)(put_term(first, p.first, *any_before ? before : nullptr) - first);
    if (fwrite(first, 1, n, file) != n ||
        (p.used != 0 && fwrite(p.text.get(), 1, p.used, file) != p.used))
      return false;
    *before = p.last;
    *any_before = true;
  }
  return true;
}

// A few pieces per thread, each small enough that its text stays modest
// however dense the terms.
bool write_terms(FILE *file) {
  if (params.input_format == file_format::newpgen) {
    const std::string header = header_at_depth();
    if (fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  }
  const unsigned threads = formatting_threads();
  const uint64_t piece_bytes = std::clamp<uint64_t>(terms.bytes / (4 * threads), 64 << 10, 1 << 20);
  std::vector<piece> round(threads);
  term_at before = {0, 0};
  bool any_before = false;
  for (uint64_t next = 0; next < terms.bytes;) {
    size_t count = 0;
    for (; count < threads && next < terms.bytes; count++, next += piece_bytes) {
      round[count].begin = next;
      round[count].end = std::min(next + piece_bytes, terms.bytes);
    }
    if (!write_round(file, round, count, &before, &any_before)) return false;
  }
  return kept.text.empty() || fwrite(kept.text.data(), 1, kept.text.size(), file) == kept.text.size();
}

}  // namespace

// A FIFO or a device is opened now, for writing only (a FIFO that no
// process reads is refused), and written once, at the end of the run.
void unfactored_check_options() {
  if (params.unfactored == nullptr) return;
  // The twin ABCD format's k are 6a + 3: the class must hold odd k only
  // (those not divisible by 3 have a small factor in one form).
  if (params.input == nullptr && params.twin && (params.modulus % 2 != 0 || params.modshift % 2 == 0)) {
    fprintf(stderr, "%s--unfactored without an input file needs a class of odd k (-M, -s)\n",
            msg_prefix);
    exit_process(1);
  }
  special = special_file(params.unfactored);
  if (!special) return;
  special_fd = open(params.unfactored, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (special_fd < 0) {
    fprintf(stderr, "%sCannot open unfactored file `%s': %s\n", msg_prefix, params.unfactored,
            errno == ENXIO ? "no process reads it" : strerror(errno));
    exit_process(-108);
  }
  // From here on a slow reader makes the last write wait, as a file would.
  fcntl(special_fd, F_SETFL, fcntl(special_fd, F_GETFL) & ~O_NONBLOCK);
}

void unfactored_init() {
  removed_before = removed_now = 0;
  position = 0;
  write_failed = false;
  void *bits =
      mmap(nullptr, terms.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bits == MAP_FAILED) die_errno("malloc");
  removed = (uint8_t *)bits;
  removed_pages.assign(terms.bytes / page_bytes / 64 + 1, 0);
  listed_count = count_listed();
  remove_factors_file_terms();
  if (params.input_format == file_format::newpgen) keep_newpgen_header();
}

void unfactored_start() { factors_at_start = output.factor_count; }

void unfactored_note_position(uint64_t p) { position = p; }

// With an input file only listed terms are reported; without one, a twin
// with a small factor in its other form is reported too, and not counted.
void unfactored_note(uint64_t k, uint32_t n) {
  if (removed == nullptr) return;
  const uint64_t slot = k / params.modulus - params.kmin_quot;
  if (term_listed(slot, n) && mark_removed(term_bit(slot, n))) removed_now++;
}

namespace {

// A link's target, through links of links: replacing the link itself would
// leave its target stale, and a temporary beside the link may be on
// another file system than the target.
std::string link_target(const char *path) {
  std::string at = path;
  for (int depth = 0; depth < 16; depth++) {
    char target[4096];
    const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    const size_t slash = at.rfind('/');
    at = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                         : at.substr(0, slash + 1) + target;
  }
  return at;
}

}  // namespace

bool unfactored_write_file(const char *name) {
  const std::string target = link_target(name);
  const char *path = target.c_str();
  return replace_file(path, (target + ".new").c_str(), write_terms);
}

namespace {

// Once: the descriptor is closed with the stream. A reader that has gone is
// a failed write to report, not an end by SIGPIPE.
bool write_special() {
  FILE *file = fdopen(special_fd, "w");
  special_fd = -1;  // written, or given up
  if (file == nullptr) return false;
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool ok = write_terms(file) && fflush(file) == 0;
  int error = errno;
  if (fclose(file) != 0 && ok) ok = false, error = errno;
  const struct timespec now = {0, 0};
  if (!sigismember(&before, SIGPIPE)) sigtimedwait(&pipe_signal, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return ok;
}

}  // namespace

void unfactored_write() {
  if (params.unfactored == nullptr || removed == nullptr) return;
  if (special && (special_fd < 0 || !workers_ended())) return;
  const bool ok = special ? write_special() : unfactored_write_file(params.unfactored);
  if (!ok)
    fprintf(stderr, "\n%sCannot write unfactored file `%s': %s\n", msg_prefix, params.unfactored,
            strerror(errno));
  write_failed = !ok;
}

int unfactored_fini() {
  if (removed == nullptr) return 0;
  if (params.unfactored != nullptr)
  {
    fprintf(stderr, "%s%" PRIu64 " terms remain of %" PRIu64 "\n", msg_prefix,
            listed_count - removed_before - removed_now, listed_count);
    if (kept.count != 0)
      fprintf(stderr, "%s%" PRIu64 " listed term%s outside the search kept unsearched\n",
              msg_prefix, kept.count, kept.count == 1 ? "" : "s");
  }
  munmap(removed, terms.bytes);
  removed = nullptr;
  kept_free();
  removed_pages = {};
  return write_failed ? -108 : 0;
}

search_counts search_progress_counts() {
  std::lock_guard<std::mutex> lock(output.lock);  // the workers count under it
  search_counts c;
  c.factors = output.factor_count - factors_at_start;
  c.terms = params.input != nullptr;
  c.removed = c.terms ? removed_now : c.factors;
  return c;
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
