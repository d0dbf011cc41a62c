// Where the generator's sieving primes come from: the table up to the primes
// a range needs from it, the bucket primes past it streamed at seeding; and
// how many sieving threads a number of processors gives. Every range is
// checked against primesieve, starting from the base table alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "sieve/generator.h"
#include "sieve/range_sieve.h"
#include "sieve/sieve.h"
#include "tests/oracle.h"
#include "tests/processors.h"

namespace {

class GeneratorSupply : public ::testing::Test {
 protected:
  void SetUp() override { prime_table_init(100); }
  void TearDown() override {
    sieve_limit_processors(0);
    prime_table_free();
  }
};

uint32_t root_of(uint64_t n) {
  uint64_t r = (uint64_t)std::sqrt((double)n);
  while (r * r > n) r--;
  while ((r + 1) * (r + 1) <= n) r++;
  return r >= 2147483648u ? 2147483648u : (uint32_t)r;
}

// Every prime handed out, by `consumers` threads, with the chunk starts
// checked to follow one another.
prime_tally generate(prime_generator *gen, uint64_t from, uint64_t to, int consumers) {
  std::mutex lock;
  prime_tally tally;
  std::vector<uint64_t> starts;
  auto consume = [&] {
    for (;;) {
      const uint32_t *words;
      const uint64_t start = generator_get_chunk(gen, &words);
      if (start >= to) return;
      prime_tally mine;
      for (uint32_t w = 0; w < gen->chunk_words; w++)
        for (uint32_t bits = words[w]; bits != 0; bits &= bits - 1) {
          mine.count++;
          mine.sum += start + 2 * (32ull * w + (uint32_t)__builtin_ctz(bits));
        }
      generator_release_chunk(gen, start);
      std::lock_guard<std::mutex> held(lock);
      tally.count += mine.count;
      tally.sum += mine.sum;
      starts.push_back(start);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < consumers; i++) threads.emplace_back(consume);
  for (std::thread &t : threads) t.join();
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < starts.size(); i++)
    EXPECT_EQ(starts[i], (from | 1) + i * 2ull * gen->chunk_bits) << "chunk " << i;
  return tally;
}

// q = 1000003 is prime; with blocks of 2^19 bits the table needs the primes
// below 2^18 for one thread and those below 2^21 for three; with blocks of
// 2^17 bits, those below 2^19 for three. 2097169 is the first prime past 2^21.
constexpr uint64_t q = 1000003, q2 = q * q, p21 = 2097169;

struct supply_case {
  const char *what;
  uint64_t from, to;
  uint32_t blocksize, threads;
  bool streams;
};

const supply_case supply_cases[] = {
    {"q*q inside: q starts in the range, from the table", q2 - 2 * 300001, q2 + 2 * 1000, 65536,
     1, false},
    {"q*q ends the range: q may start in it", q2 - 2 * 300001, q2, 65536, 1, false},
    {"q*q just before the range: q streamed", q2 + 2, q2 + 2 + 2 * 700000, 65536, 1, true},
    {"the same with several threads", q2 + 2, q2 + 2 + 2 * 3000000, 16384, 3, true},
    // sqrt(pmax) just past the table's bound of 2^21 (three threads): one
    // streamed prime; and up to it: none
    {"one prime past the table", p21 * p21 + 2, p21 * p21 + 2 + 2 * 4000000, 65536, 3, true},
    {"none past the table", (1ull << 42) - 2 * 4000000, 1ull << 42, 65536, 3, false},
    {"a small range at 2^62", (1ull << 62) - 1000000, 1ull << 62, 524288, 1, true},
};

TEST_F(GeneratorSupply, StreamedPrimesSieveLikeTheTable) {
  for (const supply_case &c : supply_cases) {
    prime_table_free();
    prime_table_init(100);
    const uint32_t limit = root_of(c.to);
    {
      range_sieve r;
      range_init(&r, c.from, c.to, limit, c.blocksize / 4, c.threads);
      EXPECT_EQ(r.stream_from < r.stream_to, c.streams) << c.what;
      if (c.streams) {
        EXPECT_LE(r.stream_to, (uint64_t)limit + 1) << c.what;
      }
      range_free(&r);
    }
    prime_generator *gen =
        generator_create_threads(c.from, c.to, limit, c.blocksize, c.blocksize / 8, 2, c.threads);
    EXPECT_EQ(generate(gen, c.from, c.to, 2), odd_primes_between(c.from, c.to)) << c.what;
    generator_destroy(gen);
    // Streamed primes are never kept.
    if (c.streams) {
      EXPECT_LT(primes.bound, limit) << c.what;
    }
  }
}

// A segment sieve (one thread, as the table extension uses) streams too.
TEST_F(GeneratorSupply, SegmentSieveStreams) {
  const uint64_t from = (1ull << 56) - 2 * 150000, to = 1ull << 56;
  std::vector<uint32_t> bitmap(4096);
  segment_sieve s;
  segment_sieve_init(&s, from, to, 1u << 28);
  prime_tally got;
  uint64_t start;
  while (uint32_t words = segment_sieve_next(&s, bitmap.data(), 4096, &start))
    for (uint32_t w = 0; w < words; w++)
      for (uint32_t bits = bitmap[w]; bits != 0; bits &= bits - 1) {
        got.count++;
        got.sum += start + 2 * (32ull * w + (uint32_t)__builtin_ctz(bits));
      }
  segment_sieve_free(&s);
  EXPECT_EQ(got, odd_primes_between(from, to));
  EXPECT_LT(primes.bound, 1u << 20);
}

// Chunk lists from the sieving threads hold the primes of the chunk's words,
// in order: blocks of several chunks, the last one partial, ending on a chunk
// and on a block boundary; with one thread there are none.
TEST_F(GeneratorSupply, ChunkListsHoldTheChunksPrimes) {
  const struct {
    uint64_t from, to;
    uint32_t blocksize, chunksize, threads;
    int consumers;
  } cases[] = {
      {1000000000001ull, 1000000000001ull + 2 * 300001, 16384, 1024, 3, 2},
      {1000000000001ull, 1000000000001ull + 2 * 8192 * 7, 4096, 1024, 2, 1},  // chunk boundary
      {1000000000001ull, 1000000000001ull + 2 * 32768 * 5, 4096, 1024, 4, 3},  // block boundary
      {3, 3000000, 8192, 512, 3, 2},
      {1000000000001ull, 1000000000001ull + 2 * 300001, 16384, 1024, 1, 1},
  };
  for (const auto &c : cases) {
    prime_generator *gen = generator_create_threads(c.from, c.to, root_of(c.to), c.blocksize,
                                                    c.chunksize, 2, c.threads);
    std::mutex lock;
    prime_tally tally;
    uint64_t chunks = 0;
    auto consume = [&] {
      for (;;) {
        const uint32_t *words;
        chunk_list list;
        const uint64_t start = generator_get_chunk_list(gen, &words, &list);
        if (start >= c.to) return;
        EXPECT_EQ(list.listed, c.threads > 1);
        std::vector<uint64_t> from_words, from_list;
        for (uint32_t w = 0; w < gen->chunk_words; w++)
          for (uint32_t bits = words[w]; bits != 0; bits &= bits - 1)
            from_words.push_back(start + 2 * (32ull * w + (uint32_t)__builtin_ctz(bits)));
        uint64_t sum = 0;
        for (uint32_t i = 0; i < list.count; i++) {
          from_list.push_back(start + list.offsets[i]);
          sum += list.offsets[i];
        }
        if (list.listed) {
          EXPECT_EQ(from_list, from_words) << "chunk at " << start;
          EXPECT_EQ(sum, list.offset_sum);
        }
        generator_release_chunk(gen, start);
        std::lock_guard<std::mutex> held(lock);
        chunks++;
        for (uint64_t p : from_words) {
          tally.count++;
          tally.sum += p;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < c.consumers; i++) threads.emplace_back(consume);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(tally, odd_primes_between(c.from, c.to)) << c.from << ".." << c.to;
    EXPECT_EQ(chunks, (c.to - c.from + 2 * gen->chunk_bits - 1) / (2 * gen->chunk_bits));
    generator_destroy(gen);
  }
}

// One sieving thread per processor the generator may use; the consumers
// share them.
TEST_F(GeneratorSupply, OneAndTwoProcessors) {
  const uint64_t from = 1000000000000ull, to = from + 2 * 40000000;
  for (uint32_t cpus : {1u, 2u}) {
    if ((int)cpus > processors_available())
      GTEST_SKIP() << "two sieving threads need two processors; this process may use one";
    sieve_limit_processors(cpus);
    ASSERT_EQ(sieve_processors(), cpus);
    EXPECT_EQ(default_sieving_threads(), cpus);
    prime_generator *gen = generator_create(from, to, root_of(to), 524288, 16384, 2);
    EXPECT_EQ(gen->sieving->threads, cpus);
    EXPECT_EQ(generate(gen, from, to, 1), odd_primes_between(from, to)) << cpus;
    generator_destroy(gen);
  }
}

}  // namespace
