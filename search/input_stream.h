// The input file as a stream of characters, and the pattern reader that
// headers and NewPGen lines go through.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

struct input_stream;
void input_close(input_stream &in);

struct input_stream {
  FILE *file = nullptr;
  std::unique_ptr<unsigned char[]> buffer;
  size_t pos = 0, end = 0;
  int pending = -1;    // a character put back
  uint64_t line = 1;   // line of the next character
  bool at_end = false;
  bool error = false;  // a read failed (not the end of the file)
  int last_byte = -1;  // the last byte read from the file, -1 before any
  ~input_stream() { input_close(*this); }
};

constexpr int input_end = -1;

// Takes over an open file.
void input_attach(input_stream &in, FILE *file);
void input_close(input_stream &in);
void input_rewind(input_stream &in);
// The slow path of input_get: an empty buffer or a carriage return.
int input_get_slow(input_stream &in);
// At the end of the file, whether its last line lacks a line end (a file
// cut short, or one made by hand).
inline bool input_last_line_unended(const input_stream &in) {
  return in.at_end && in.last_byte >= 0 && in.last_byte != '\n' && in.last_byte != '\r';
}

// The next character; a line end (line feed, carriage return and line
// feed, or a carriage return alone) is one line feed.
inline int input_get(input_stream &in) {
  int c;
  if (in.pending >= 0) {
    c = in.pending;
    in.pending = -1;
  } else if (in.pos < in.end && in.buffer[in.pos] != '\r') {
    c = in.buffer[in.pos++];
  } else {
    c = input_get_slow(in);
  }
  if (c == '\n') in.line++;
  return c;
}

inline void input_unget(input_stream &in, int c) {
  if (c == input_end) return;
  if (c == '\n') in.line--;
  in.pending = c;
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The high bit of every byte of w that is no ASCII digit. Carries and
// borrows move only towards later bytes, so the first such byte is exact.
inline uint64_t non_digit_bytes(uint64_t w) {
  return ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
}

// The value of the first len (1 to 8) digits of w, the first one most
// significant: shifted up behind leading zeros, then pairs, fours, eights.
inline uint64_t digits_value(uint64_t w, int len) {
  uint64_t v = (w - 0x3030303030303030ull) << (8 * (8 - len));
  v = v * 10 + (v >> 8);
  return ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
          ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >> 32;
}

// Bit i set when p[i] is a line feed, for i < 64.
inline uint64_t line_feeds(const unsigned char *p) {
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t mask = 0;
  for (int i = 0; i < 4; i++) {
    __m128i bytes = _mm_loadu_si128((const __m128i *)(p + 16 * i));
    mask |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)) << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; i++) mask |= (uint64_t)(p[i] == '\n') << i;
  return mask;
#endif
}

// Runs of difference lines read straight from the buffer, 64 bytes at a
// time: each line of one to eight digits and its line feed goes to
// on_line(d), which returns false to stop after it. The line ends are found
// for the whole block at once, so the lines are converted independently of
// each other. Returns true when on_line stopped the run; any other line, or
// a buffer end near, is left to the character-wise path.
template <typename F>
bool input_digit_lines(input_stream &in, F on_line) {
  if (in.pending >= 0) return false;
  const unsigned char *buffer = in.buffer.get();
  size_t pos = in.pos;
  const size_t end = in.end;
  uint64_t lines = 0;
  bool stopped = false, other_line = false;
  while (end - pos >= 64 + 8 && !stopped && !other_line) {
    const size_t block = pos;
    for (uint64_t feeds = line_feeds(buffer + block); feeds != 0 && !stopped; feeds &= feeds - 1) {
      size_t len = block + (size_t)__builtin_ctzll(feeds) - pos;
      uint64_t w;
      memcpy(&w, buffer + pos, 8);
      uint64_t digit_bytes = len >= 8 ? ~0ull : (1ull << (8 * len)) - 1;
      if (len == 0 || len > 8 || (non_digit_bytes(w) & digit_bytes) != 0) {
        other_line = true;
        break;
      }
      pos += len + 1;
      lines++;
      stopped = !on_line(digits_value(w, (int)len));
    }
    if (pos == block) break;  // a line longer than the block
  }
  in.pos = pos;
  in.line += lines;
  return stopped;
}

// A line of two numbers read straight from the buffer for the common case:
// blank lines, blanks, at most 19 digits, blanks, at most 9 digits, blanks
// and the line end, which is passed. False leaves the line to
// input_pair_line (longer numbers, other text, a buffer end near).
inline bool input_number_pair(input_stream &in, uint64_t *first, uint32_t *second) {
  if (in.end - in.pos < 64) return false;
  if (in.pending == '\n' || in.pending == ' ') {
    in.line += in.pending == '\n';
    in.pending = -1;
  }
  if (in.pending >= 0) return false;
  const unsigned char *p = &in.buffer[in.pos], *limit = p + 64 - 2;
  uint64_t lines = 0;
  for (; p < limit && (*p == '\n' || *p == ' ' || *p == '\t' || *p == '\r'); p++)
    lines += *p == '\n' || (*p == '\r' && p[1] != '\n');
  const unsigned char *digits = p;
  uint64_t k = 0;
  while (p < limit && p - digits < 19 && is_digit(*p)) k = k * 10 + (uint64_t)(*p++ - '0');
  if (p == digits || p >= limit || (*p != ' ' && *p != '\t')) return false;
  while (p < limit && (*p == ' ' || *p == '\t')) p++;
  digits = p;
  uint32_t n = 0;
  while (p < limit && p - digits < 9 && is_digit(*p)) n = n * 10 + (uint32_t)(*p++ - '0');
  if (p == digits) return false;
  while (p < limit && (*p == ' ' || *p == '\t')) p++;
  if (p >= limit) return false;
  if (*p == '\r') p += p[1] == '\n';
  else if (*p != '\n') return false;
  in.pos = (size_t)(p + 1 - in.buffer.get());
  in.line += lines + 1;
  *first = k;
  *second = n;
  return true;
}

// Passes over spaces and tabs; returns the next character, consumed.
int input_skip_blanks_in_line(input_stream &in);
// True when only spaces and tabs are left on the line: the line end is
// passed. Otherwise the next character is left unread.
bool input_line_ends(input_stream &in);
// A line of two numbers, k and n (at most second_limit), after any blank
// lines: 1 read, the line passed; pattern_overflow when one does not fit,
// *stop its line; 0 for
// none, *stop then being the line that is not such a pair, or 0 at the end
// of the file.
int input_pair_line(input_stream &in, uint64_t *first, uint32_t *second, uint32_t second_limit,
                    uint64_t *stop);

// Passes over the rest of the line and its line feed.
void input_skip_line(input_stream &in);
// Passes over white space, line feeds included; returns the next character,
// left unread (input_end at the end of the file).
int input_skip_blanks(input_stream &in);

// Reads the digits that follow the first one, c, into value. Returns false
// when the number does not fit below limit + 1; the character after the
// digits is stored in next (consumed).
bool input_number(input_stream &in, int c, uint64_t limit, uint64_t *value, int *next);

// Matches a pattern from the current position, as the C library's scanf
// does for the directives used here: %u (32 bits), %I64u (64 bits), %d
// (signed 32 bits), %c, %*c, %*[^\n], a blank for any white space, other
// characters for themselves. Returns the number of fields read, or
// pattern_overflow when a number does not fit its field. Unlike scanf, a
// sign before an unsigned number is a mismatch rather than a wrap-around.
constexpr int pattern_overflow = -2;
int input_scan(input_stream &in, const char *pattern, void *const *fields);
