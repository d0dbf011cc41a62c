// The input file as a stream of characters, and the pattern reader that
// headers and NewPGen lines go through.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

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
  ~input_stream() { input_close(*this); }
};

constexpr int input_end = -1;

// Takes over an open file.
void input_attach(input_stream &in, FILE *file);
void input_close(input_stream &in);
void input_rewind(input_stream &in);
// The slow path of input_get: an empty buffer or a carriage return.
int input_get_slow(input_stream &in);

// The next character; a carriage return before a line feed is dropped.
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

// A line of at most 19 digits and its line feed, read straight from the
// buffer: the common difference line. False leaves everything to the
// character-wise path (no digit first, other text, a buffer end near).
inline bool input_digit_line(input_stream &in, uint64_t *value) {
  if (in.pending >= 0 || in.end - in.pos < 20) return false;
  const unsigned char *p = &in.buffer[in.pos];
  uint64_t v = 0;
  int i = 0;
  for (; i < 19 && is_digit(p[i]); i++) v = v * 10 + (uint64_t)(p[i] - '0');
  if (i == 0 || p[i] != '\n') return false;
  in.pos += (size_t)i + 1;
  in.line++;
  *value = v;
  return true;
}

// Passes over the rest of the line and its line feed.
void input_skip_line(input_stream &in);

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
