#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "sieve/generator.h"
#include "sieve/sieve.h"
#include "tests/oracle.h"

namespace {

class Sieve : public ::testing::Test {
 protected:
  void TearDown() override { prime_table_free(); }
};

template <typename Visit>
void each_survivor(uint64_t start, const uint32_t *words, uint32_t count, Visit visit) {
  for (uint32_t w = 0; w < count; w++)
    for (uint32_t b = 0; b < 32; b++)
      if (words[w] >> b & 1) visit(start + 2 * (32 * (uint64_t)w + b));
}

// Every survivor of a whole range, segment by segment.
std::vector<uint64_t> sieve_range(uint64_t from, uint64_t to, uint32_t limit, uint32_t capacity) {
  std::vector<uint32_t> bitmap(capacity);
  std::vector<uint64_t> out;
  segment_sieve s;
  segment_sieve_init(&s, from, to, limit);
  uint64_t start;
  while (uint32_t w = segment_sieve_next(&s, bitmap.data(), capacity, &start))
    each_survivor(start, bitmap.data(), w, [&](uint64_t p) { out.push_back(p); });
  segment_sieve_free(&s);
  return out;
}

prime_tally tally_of(const std::vector<uint64_t> &v) {
  prime_tally t;
  for (uint64_t p : v) {
    t.count++;
    t.sum += p;
  }
  return t;
}

TEST_F(Sieve, BaseTableAndExtension) {
  prime_table_init(100);
  EXPECT_EQ(primes.count, 4791u);
  EXPECT_EQ(primes.entries[0], 3u);
  EXPECT_EQ(primes.entries[4790], 46337u);
  EXPECT_EQ(primes.entries[4791], 0xFFFFFFFFu);
  EXPECT_EQ(primes.bound, 46348u);
  EXPECT_EQ(tally_of({primes.entries, primes.entries + primes.count}), odd_primes_between(3, 46348));

  prime_table_extend(3000001);  // odd bound rounds up
  EXPECT_EQ(primes.bound, 3000002u);
  EXPECT_EQ(tally_of({primes.entries, primes.entries + primes.count}),
            odd_primes_between(3, 3000002));
  EXPECT_EQ(primes.entries[primes.count], 0xFFFFFFFFu);
  uint32_t before = primes.count;
  prime_table_extend(100000);  // already reached
  EXPECT_EQ(primes.count, before);
}

TEST_F(Sieve, TableReachesEveryOddPrimeBelow2To31) {
  prime_table_init(2147483648u);
  EXPECT_EQ(primes.count, primesieve_count_primes(3, 2147483647));
  EXPECT_EQ(primes.entries[primes.count - 1], 2147483647u);  // 2^31 - 1 is prime
  EXPECT_EQ(primes.bound, 2147483648u);
  prime_tally top;
  for (uint32_t i = primes.count - 100000; i < primes.count; i++) {
    top.count++;
    top.sum += primes.entries[i];
  }
  EXPECT_EQ(top, odd_primes_between(primes.entries[primes.count - 100000], 2147483648u));
}

struct range_case {
  uint64_t from, to;
  uint32_t capacity;  // words per segment
};

TEST_F(Sieve, SegmentsMatchPrimesieve) {
  const range_case cases[] = {
      {0, 10000, 7},           {1, 10000, 7},          {2, 3000, 1},
      {3, 1000000, 64},        {4, 1000001, 64},       {31, 100000, 3},
      {32, 99999, 3},          {46000, 47000, 5},      {1000000000, 1000640000, 2048},
      {999999999, 1000000001, 1},  // tiny range with a partial word
      {1000000007, 1000000009, 4},
      {5, 5 + 64 * 128, 128},  // ends exactly on a segment boundary
  };
  prime_table_init(200000);
  for (const range_case &c : cases) {
    uint32_t limit = 1;
    while ((uint64_t)(limit + 1) * (limit + 1) <= c.to) limit++;
    EXPECT_EQ(tally_of(sieve_range(c.from, c.to, limit, c.capacity)),
              odd_primes_between(c.from, c.to))
        << c.from << ".." << c.to;
  }
}

TEST_F(Sieve, SegmentBoundaryGivesFullSegmentThenNothing) {
  prime_table_init(100);
  std::vector<uint32_t> bitmap(16);
  segment_sieve s;
  segment_sieve_init(&s, 101, 101 + 64 * 16, 100);
  uint64_t start;
  EXPECT_EQ(segment_sieve_next(&s, bitmap.data(), 16, &start), 16u);
  EXPECT_EQ(start, 101u);
  EXPECT_EQ(segment_sieve_next(&s, bitmap.data(), 16, &start), 0u);
  segment_sieve_free(&s);
}

TEST_F(Sieve, LoweredLimitLeavesExactlyTheUnsievedNumbers) {
  const struct { uint64_t from, to; uint32_t limit; } cases[] = {
      {3, 20000, 3}, {3, 20000, 37}, {1000000, 1100000, 101}, {1000000001, 1000100001, 1000},
      {5000, 9000, 71},  // 71 is prime: it sieves
  };
  prime_table_init(1000);
  for (const auto &c : cases) {
    std::vector<uint64_t> expected;
    partial_sieve_survivors(c.from, c.to, std::max<uint32_t>(c.limit, 31),
                            [&](uint64_t n) { expected.push_back(n); });
    EXPECT_EQ(sieve_range(c.from, c.to, c.limit, 33), expected) << c.from << " " << c.limit;
  }
}

// Consumers take chunks like the workers do and record what they got.
struct consumed {
  std::mutex lock;
  std::vector<uint64_t> starts;
  prime_tally tally;
};

void consume(prime_generator *gen, uint64_t pmax, consumed *out) {
  prime_tally local;
  std::vector<uint64_t> starts;
  for (;;) {
    const uint32_t *words;
    uint64_t start = generator_get_chunk(gen, &words);
    if (start >= pmax) break;
    starts.push_back(start);
    each_survivor(start, words, gen->chunk_words, [&](uint64_t p) {
      local.count++;
      local.sum += p;
    });
    if (starts.size() % 3 == 0) std::this_thread::yield();
    generator_release_chunk(gen, start);
  }
  std::lock_guard<std::mutex> lock(out->lock);
  out->tally.count += local.count;
  out->tally.sum += local.sum;
  out->starts.insert(out->starts.end(), starts.begin(), starts.end());
}

struct dispatch_case {
  uint64_t from, to;
  uint32_t blocksize, chunksize, blocks;
  int threads;
};

TEST_F(Sieve, GeneratorHandsOutEveryPrimeOnceInOrder) {
  const dispatch_case cases[] = {
      {3, 3000000, 1024, 64, 2, 1},
      {3, 3000000, 1024, 64, 3, 3},
      {4, 3000001, 2048, 128, 4, 8},
      {1000000000, 1002000000, 1024, 16, 2, 8},  // many small blocks cycle
      {1000000001, 1000000001 + 2 * 8192 * 5, 4096, 256, 2, 3},  // ends on a block boundary
      {1000000001, 1000000001 + 2 * 2048 * 7, 4096, 256, 2, 3},  // ends on a chunk boundary
      {1000000001, 1000000001 + 2 * 2048 * 7 + 2, 4096, 256, 2, 3},  // one past it
      {1000000001, 1000000001 + 2 * 2048 * 7 - 2, 4096, 256, 2, 3},  // one before it
      {100, 200, 1024, 600, 4, 2},  // chunk above half a block: two per block
      {50, 50, 1024, 64, 2, 2},     // empty range
      {10000000000ull, 10000500000ull, 524288, 16384, 2, 4},
  };
  prime_table_init(200000);
  for (const dispatch_case &c : cases) {
    uint32_t qmax = 1;
    while ((uint64_t)(qmax + 1) * (qmax + 1) <= c.to) qmax++;
    prime_generator *gen = generator_create(c.from, c.to, qmax, c.blocksize, c.chunksize, c.blocks);
    consumed out;
    std::vector<std::thread> threads;
    for (int i = 0; i < c.threads; i++) threads.emplace_back(consume, gen, c.to, &out);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(out.tally, odd_primes_between(c.from, c.to)) << c.from << ".." << c.to;
    std::sort(out.starts.begin(), out.starts.end());
    uint64_t step = 2ull * gen->chunk_bits;
    for (size_t i = 0; i < out.starts.size(); i++)
      ASSERT_EQ(out.starts[i], (c.from | 1) + i * step) << "chunk " << i;
    EXPECT_GE(generator_position(gen), c.to);
    EXPECT_EQ(generator_position(gen), (c.from | 1) + out.starts.size() * step +
                                           (out.starts.empty() ? step : 0));
    generator_destroy(gen);
  }
}

// The grid client's one worker takes no lock; the chunks come in order.
TEST_F(Sieve, SingleUserGeneratorHandsOutEveryPrimeInOrder) {
  const dispatch_case cases[] = {
      {3, 3000000, 1024, 64, 2, 1},
      {1000000001, 1000000001 + 2 * 8192 * 5, 4096, 256, 4, 1},
      {100, 200, 1024, 600, 4, 1},
      {50, 50, 1024, 64, 2, 1},
  };
  prime_table_init(200000);
  for (const dispatch_case &c : cases) {
    uint32_t qmax = 1;
    while ((uint64_t)(qmax + 1) * (qmax + 1) <= c.to) qmax++;
    prime_generator *gen = generator_create(c.from, c.to, qmax, c.blocksize, c.chunksize, c.blocks);
    gen->single_user = true;
    consumed out;
    consume(gen, c.to, &out);
    EXPECT_EQ(out.tally, odd_primes_between(c.from, c.to)) << c.from << ".." << c.to;
    const uint64_t step = 2ull * gen->chunk_bits;
    for (size_t i = 0; i < out.starts.size(); i++)
      ASSERT_EQ(out.starts[i], (c.from | 1) + i * step) << "chunk " << i;
    generator_destroy(gen);
  }
}

TEST_F(Sieve, GeneratorSizes) {
  prime_table_init(100);
  const struct {
    uint32_t blocksize, chunksize, blocks;
    uint32_t chunk_words, chunks_per_block, block_count;
  } cases[] = {
      {524288, 16384, 2, 4096, 32, 2}, {1024, 600, 4, 150, 2, 4}, {1027, 66, 9, 16, 16, 4},
      {1024, 5, 1, 2, 128, 2},
  };
  for (const auto &c : cases) {
    prime_generator *gen = generator_create(101, 1000, 31, c.blocksize, c.chunksize, c.blocks);
    EXPECT_EQ(gen->chunk_words, c.chunk_words);
    EXPECT_EQ(gen->chunks_per_block, c.chunks_per_block);
    EXPECT_EQ(gen->block_count, c.block_count);
    EXPECT_EQ(gen->block_words, c.chunk_words * c.chunks_per_block);
    generator_destroy(gen);
  }
}

TEST_F(Sieve, ReleaseOutsideLiveBlocksChangesNothing) {
  prime_table_init(100);
  prime_generator *gen = generator_create(101, 1000000, 1000, 1024, 64, 2);
  const uint32_t *words;
  uint64_t start = generator_get_chunk(gen, &words);
  generator_release_chunk(gen, 999999999);
  generator_release_chunk(gen, 1);
  EXPECT_EQ(gen->free_blocks, 1);
  generator_release_chunk(gen, start);
  EXPECT_EQ(generator_position(gen), 101u + 2 * 512);
  generator_destroy(gen);
}

}  // namespace
