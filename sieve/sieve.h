// The table of small odd sieving primes and the segmented sieve over the odd
// numbers of a range. Bit b of word w of a bitmap stands for the odd number
// S + 2*(32*w + b); a set bit is a survivor.
#pragma once
#include <cstdint>

struct prime_table {
  uint32_t *entries = nullptr;  // ascending odd primes from 3, then 0xFFFFFFFF
  uint32_t count = 0;           // entries, not counting the terminator
  uint32_t bound = 0;           // even; every odd prime below it is in the table
};

extern prime_table primes;

void prime_table_init(uint32_t qmax);
void prime_table_extend(uint32_t bound);
void prime_table_free();

struct range_sieve;
struct local_primes;

// A sieve walked one segment at a time by one thread. Segments of one
// capacity are blocks of a range sieve; a new capacity starts a new one.
struct segment_sieve {
  uint64_t position = 0;  // odd start of the next segment
  uint64_t end = 0;       // odd exclusive end of the range
  uint32_t limit = 0;
  uint32_t capacity = 0;  // words per segment of the range below
  uint64_t next_block = 0;
  range_sieve *range = nullptr;
  local_primes *local = nullptr;
};


void segment_sieve_init(segment_sieve *sieve, uint64_t start, uint64_t end_bound, uint32_t limit);
uint32_t segment_sieve_next(segment_sieve *sieve, uint32_t *bitmap, uint32_t capacity_words,
                            uint64_t *segment_start);
void segment_sieve_free(segment_sieve *sieve);

// The numbers of all the set bits of words[0..count) as offsets from the
// numbers' start (2 times the bit index), written to out, which has room for
// 64 past them; returns how many. (chunk_primes.cpp)
uint32_t chunk_offsets(const uint32_t *words, uint32_t count, uint32_t *out);
uint64_t chunk_bit_count(const uint32_t *words, uint32_t count);
