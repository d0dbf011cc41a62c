// The terms an input file lists: for each n from nmin to nmax one row of
// bits, one bit per k slot (slot 0 being the lowest k of the class).
#pragma once
#include <cstdint>

#include "search/params.h"

struct term_bitmaps {
  uint8_t *bits = nullptr;  // null without an input file
  uint64_t row_bytes = 0;
};

extern term_bitmaps terms;

// The bytes the current ranges need; false when that exceeds 64 bits.
bool term_bitmaps_bytes(uint64_t *bytes);
// Zero-filled bitmaps for the current ranges; false (errno set) without memory.
bool term_bitmaps_alloc();
void term_bitmaps_free();

// Callers keep nmin <= n <= nmax and slot <= kmax_quot - kmin_quot.
inline void term_mark(uint64_t slot, uint32_t n) {
  terms.bits[(uint64_t)(n - params.nmin) * terms.row_bytes + slot / 8] |= (uint8_t)(1u << (slot % 8));
}

inline bool term_listed(uint64_t slot, uint32_t n) {
  return terms.bits[(uint64_t)(n - params.nmin) * terms.row_bytes + slot / 8] >> (slot % 8) & 1;
}
