// The terms an input file lists, or without one those of the rectangle
// free of small factors: one bit per k slot (slot 0 being the lowest k of
// the class) for each n from nmin to nmax.
#pragma once
#include <cstdint>

#include "search/params.h"

// Bit (n - nmin)*n_stride + slot*slot_stride. The bits of one n lie
// together (lines by n) or those of one k slot, whichever follows the order
// of the file, so that the read pass walks the bitmaps in order: ABCD files
// of the Proth search list by k, those of the twin search by n, and a
// NewPGen file is sorted either way.
struct term_bitmaps {
  uint8_t *bits = nullptr;  // null without an input file
  uint64_t bytes = 0;
  uint64_t n_stride = 0, slot_stride = 0;
  bool lines_by_n = false;  // chosen before the allocation
};

extern term_bitmaps terms;

// The bytes the current ranges need; false when that exceeds 64 bits.
bool term_bitmaps_bytes(uint64_t *bytes);
// Zero-filled bitmaps for the current ranges, for about listed_terms terms
// (0: not known); false (errno set) without memory.
bool term_bitmaps_alloc(uint64_t listed_terms);
void term_bitmaps_free();
// Whether so many bytes could ever be held in the machine's memory.
bool term_bitmaps_fit(uint64_t bytes);
// Into allocated bitmaps: every term of the rectangle without a prime
// factor 3 <= q <= 32767 (in either form of a twin), for --unfactored to
// list those left without a factor.
void term_bitmaps_mark_rectangle();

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
