// Buffered reading of the input file and the pattern reader.
#include "search/input_stream.h"

#include <cstring>

namespace {

// Both the allocation in input_attach and the read in fill rely on this size.
constexpr size_t buffer_size = 1 << 20;

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int input_skip_blanks(input_stream &in) {
  int c;
  while (is_space(c = input_get(in))) {
  }
  input_unget(in, c);
  return c;
}

namespace {

bool fill(input_stream &in) {
  // Once the end or an error is met, nothing more is read until input_rewind clears the flag.
  if (in.at_end) return false;
  in.pos = 0;
  in.end = fread(in.buffer.get(), 1, buffer_size, in.file);
  // A short read is not yet the end; only an empty one is. Readers see a failed read as input_end
  // as well, so in.error is what tells the two apart.
  if (in.end == 0) {
    in.at_end = true;
    in.error = ferror(in.file) != 0;
    return false;
  }
  // Held outside the buffer, which input_close releases, so it stays known after closing.
  in.last_byte = in.buffer[in.end - 1];
  return true;
}

void skip_space(input_stream &in) { input_skip_blanks(in); }

enum scan_step { step_ok, step_mismatch, step_overflow };

// An unsigned decimal number after white space.
scan_step read_unsigned(input_stream &in, uint64_t limit, uint64_t *value) {
  skip_space(in);
  int c = input_get(in);
  if (!is_digit(c)) {
    input_unget(in, c);
    return step_mismatch;
  }
  int next;
  bool fits = input_number(in, c, limit, value, &next);
  input_unget(in, next);
  return fits ? step_ok : step_overflow;
}

scan_step read_signed(input_stream &in, int32_t *value) {
  skip_space(in);
  int c = input_get(in);
  bool negative = c == '-';
  // A sign with no digit after it stays consumed; only the character that follows is put back.
  if (c == '-' || c == '+') c = input_get(in);
  if (!is_digit(c)) {
    input_unget(in, c);
    return step_mismatch;
  }
  uint64_t magnitude;
  int next;
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is an overflow.
  bool fits = input_number(in, c, negative ? 2147483648u : 2147483647u, &magnitude, &next);
  input_unget(in, next);
  if (!fits) return step_overflow;
  *value = negative ? (int32_t)(0 - magnitude) : (int32_t)magnitude;
  return step_ok;
}

// One conversion directive at *p (after the %), advancing p past it; a
// stored field advances count.
scan_step directive(input_stream &in, const char *&p, void *const *fields, int *count) {
  // Both starred directives come before the field is taken, as they store nothing and use up no
  // entry of fields.
  if (strncmp(p, "*c", 2) == 0) {
    p += 2;
    return input_get(in) == input_end ? step_mismatch : step_ok;
  }
  if (strncmp(p, "*[^\n]", 5) == 0) {
    p += 5;
    int c;
    while ((c = input_get(in)) != '\n' && c != input_end) {
    }
    // The line end is left unread for whatever reads next.
    input_unget(in, c);
    return step_ok;
  }
  // Counted before the conversion is known to succeed; input_scan returns its earlier count on a
  // mismatch.
  void *field = fields[(*count)++];
  if (*p == 'c') {
    p++;
    int c = input_get(in);
    if (c == input_end) return step_mismatch;
    *(char *)field = (char)c;
    return step_ok;
  }
  if (*p == 'd') {
    p++;
    return read_signed(in, (int32_t *)field);
  }
  uint64_t value;
  scan_step step;
  if (strncmp(p, "I64u", 4) == 0) {
    p += 4;
    step = read_unsigned(in, UINT64_MAX, &value);
    if (step == step_ok) *(uint64_t *)field = value;
  } else {
    // Whatever matched no case above is taken for u, so patterns may use only the directives
    // handled here.
    p++;  // u
    step = read_unsigned(in, UINT32_MAX, &value);
    if (step == step_ok) *(uint32_t *)field = (uint32_t)value;
  }
  return step;
}

}  // namespace

void input_attach(input_stream &in, FILE *file) {
  // Must be set before input_rewind, which uses it. A buffer from an earlier attach is used again.
  in.file = file;
  if (!in.buffer) in.buffer.reset(new unsigned char[buffer_size]);
  input_rewind(in);
}

void input_close(input_stream &in) {
  if (in.file != nullptr) fclose(in.file);
  in.file = nullptr;
  in.buffer.reset();
}

void input_rewind(input_stream &in) {
  rewind(in.file);
  in.pos = in.end = 0;
  in.pending = -1;
  in.line = 1;
  in.at_end = in.error = false;
  in.last_byte = -1;
}

// A carriage return ends a line on its own too (files of old systems), or
// with the line feed after it.
int input_get_slow(input_stream &in) {
  if (in.pos == in.end && !fill(in)) return input_end;
  int c = in.buffer[in.pos++];
  if (c != '\r') return c;
  // The carriage return may be the last byte of the buffer. Refilling here lets a line feed at the
  // start of the next read still join it, instead of counting as a second line end. At the end of
  // the file the carriage return alone ends the line.
  if (in.pos == in.end && !fill(in)) return '\n';
  if (in.buffer[in.pos] == '\n') in.pos++;
  return '\n';
}

void input_skip_line(input_stream &in) {
  int c;
  while ((c = input_get(in)) != '\n' && c != input_end) {
  }
}

bool input_number(input_stream &in, int c, uint64_t limit, uint64_t *value, int *next) {
  uint64_t v = (uint64_t)(c - '0');
  bool fits = v <= limit;
  // Digits are consumed to the end even after the number stops fitting, so next is always the
  // character after the whole number. With limit 4294967295, 4294967296 fits up to its ninth digit
  // and fails on the tenth; the value is then not to be used.
  while (is_digit(c = input_get(in))) {
    fits = fits && !__builtin_mul_overflow(v, 10, &v) &&
           !__builtin_add_overflow(v, (uint64_t)(c - '0'), &v) && v <= limit;
  }
  *value = v;
  *next = c;
  return fits;
}

int input_skip_blanks_in_line(input_stream &in) {
  int c;
  while ((c = input_get(in)) == ' ' || c == '\t') {
  }
  // Unlike in input_skip_blanks, the character returned is consumed; a caller that does not want
  // it must put it back.
  return c;
}

bool input_line_ends(input_stream &in) {
  const int c = input_skip_blanks_in_line(in);
  if (c == '\n' || c == input_end) return true;
  input_unget(in, c);
  return false;
}

int input_pair_line(input_stream &in, uint64_t *first, uint32_t *second, uint32_t second_limit,
                    uint64_t *stop) {
  *stop = 0;
  // Empty lines before the pair are passed over, and a clean end of the file leaves *stop at 0.
  if (input_skip_blanks(in) == input_end) return 0;
  const uint64_t line = in.line;
  *stop = line;
  int c = input_get(in);
  if (!is_digit(c)) return 0;
  uint64_t k, n;
  int next;
  // *stop names the line of a number too large as well.
  if (!input_number(in, c, UINT64_MAX, &k, &next)) return pattern_overflow;
  if (next != ' ' && next != '\t') return 0;
  c = input_skip_blanks_in_line(in);
  if (!is_digit(c)) return 0;
  if (!input_number(in, c, second_limit, &n, &next)) return pattern_overflow;
  input_unget(in, next);
  // The results are stored only after the whole line has proved good: 5 10 x returns 0 with *stop
  // at its line and both outputs untouched.
  if (!input_line_ends(in)) return 0;
  *stop = 0;
  *first = k;
  *second = (uint32_t)n;
  return 1;
}

int input_scan(input_stream &in, const char *pattern, void *const *fields) {
  int count = 0;
  for (const char *p = pattern; *p != '\0';) {
    // A blank in the pattern matches any run of white space, line ends included, or none at all. A
    // leading one therefore lets empty lines stand before a header.
    if (*p == ' ') {
      skip_space(in);
      p++;
    } else if (*p != '%') {
      int c = input_get(in);
      // Bytes arrive from an unsigned buffer, so the pattern's character is widened the same way
      // before comparing.
      if (c != (unsigned char)*p) {
        input_unget(in, c);
        // Like scanf, the count covers stored fields only: literal text that fails after the last
        // field still gives the full count.
        return count;
      }
      p++;
    } else {
      int before = count;
      // The step past the percent sign happens here, and directive moves p over the rest by
      // reference.
      scan_step step = directive(in, ++p, fields, &count);
      if (step == step_overflow) return pattern_overflow;
      if (step == step_mismatch) return before;
    }
  }
  return count;
}
