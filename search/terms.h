// The terms an input file lists: one bit per k slot (slot 0 being the
// lowest k of the class) for each n from nmin to nmax.
#pragma once
#include <cstdint>

#include "search/params.h"

// Bit (n - nmin)*n_stride + slot*slot_stride. The files list the terms of
// the Proth search by k and those of the twin search by n, so the bits of
// one k lie together in the first and those of one n in the second: the
// read pass then walks the bitmaps in order.
struct term_bitmaps {
  uint8_t *bits = nullptr;  // null without an input file
  uint64_t n_stride = 0, slot_stride = 0;
};

extern term_bitmaps terms;

// The bytes the current ranges need; false when that exceeds 64 bits.
bool term_bitmaps_bytes(uint64_t *bytes);
// Zero-filled bitmaps for the current ranges; false (errno set) without memory.
bool term_bitmaps_alloc();
void term_bitmaps_free();

inline uint64_t term_bit(uint64_t slot, uint32_t n) {
  return (uint64_t)(n - params.nmin) * terms.n_stride + slot * terms.slot_stride;
}

// Callers keep nmin <= n <= nmax and slot <= kmax_quot - kmin_quot.
inline void term_mark(uint64_t slot, uint32_t n) {
  uint64_t bit = term_bit(slot, n);
  terms.bits[bit / 8] |= (uint8_t)(1u << (bit % 8));
}

inline bool term_listed(uint64_t slot, uint32_t n) {
  uint64_t bit = term_bit(slot, n);
  return terms.bits[bit / 8] >> (bit % 8) & 1;
}
