// The listed terms the read pass does not search (outside the ranges or
// the class), kept with --unfactored for the file of remaining terms: a
// term nobody searched is still a candidate. They are kept as the text of
// that file, in the input's format, as their own blocks.
#pragma once
#include <cstdint>
#include <string>

struct kept_terms {
  bool on = false;  // --unfactored with an input file
  std::string text;
  uint64_t count = 0;
  uint64_t block = 0;     // the input's block of the last term kept (ABCD)
  uint64_t value = 0;     // its n (Proth) or a (twin)
};

extern kept_terms kept;

// Before the read pass: on or off, nothing kept.
void kept_reset(bool on);
// An ABCD term of the input's block number block (counted from 1): k and n
// in the Proth search; n and a in the twin search.
void kept_abcd(uint64_t block, uint64_t key, uint64_t value);
void kept_newpgen(uint64_t k, uint32_t n);
// Drops the kept terms for which removed(k, n) holds (k = 6a + 3 in the
// twin ABCD format).
void kept_drop_if(bool (*removed)(uint64_t k, uint64_t n));
void kept_free();
