// Factor lines read back: their parser, the arithmetic that proves one,
// and the checker of a whole factors file (--audit).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "search/decode.h"

// The text of one line "p | k*2^n+c" as report_factor writes it, without
// its line feed (a carriage return before it is allowed); false unless it
// has exactly that form with numbers that fit.
bool parse_factor_line(const char *text, size_t length, factor_line *out);
// Whether the text is a proper start of such a line, what a write cut
// short leaves (a carriage return at its end is allowed).
bool starts_factor_line(const char *text, size_t length);
// Deterministic for every 64-bit value.
bool is_prime_u64(uint64_t x);
// p | k*2^n+c, for odd p below 2^63.
bool factor_divides(const factor_line &f);

// Checks every line of a factors file, printing each bad one and a
// summary: 0 when all are valid factors, 1 otherwise, -108 unreadable.
int audit_file(const char *name);
// The same on an open stream, named so in the messages.
int audit_stream(FILE *file, const char *name);
