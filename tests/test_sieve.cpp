#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "sieve/generator.h"
#include "sieve/range_sieve.h"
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

uint32_t root_of(uint64_t n) {
  uint64_t r = (uint64_t)std::sqrt((double)n);
  while (r * r > n) r--;
  while ((r + 1) * (r + 1) <= n) r++;
  return r >= 2147483648u ? 2147483648u : (uint32_t)r;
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

// Blocks are sieved from the multiple of 30 below their start: a start in
// each odd residue class mod 30, with blocks of an odd number of words.
TEST_F(Sieve, BlockStartInEveryResidueModulo30) {
  prime_table_init(40000000);
  const uint64_t base = 1000000000000020ull;  // a multiple of 30
  for (uint64_t r = 1; r < 30; r += 2) {
    const uint64_t from = base + r, to = from + 64 * 35 * 3 + 22;
    EXPECT_EQ(tally_of(sieve_range(from, to, root_of(to), 35)), odd_primes_between(from, to))
        << "start " << from;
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
      {1000000, 1100000, 100},  // 97 sieves, 101 (in a pattern with 97) does not
      {1000000001, 1000100001, 131},  // every pattern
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

// What a worker turns a chunk into: every set bit's number once, in order,
// and nothing written past the room it was given, whatever the word count
// (odd or even), the room and the density (up to full words), the way this
// processor takes and the plain way.
TEST_F(Sieve, ChunkPrimesTakeEveryBitOnceWithinTheRoom) {
  std::mt19937 rng(7);
  const uint32_t rooms[] = {32, 63, 64, 95, 200, 5000};
  for (uint32_t count : {1u, 2u, 7u, 64u, 129u})
    for (uint32_t density : {0u, 1u, 4u, 16u, 32u})
      for (uint32_t room : rooms) {
        std::vector<uint32_t> words(count);
        for (uint32_t &w : words)
          for (uint32_t b = 0; b < 32; b++) w |= (rng() % 32 < density ? 1u : 0u) << b;
        const uint64_t start = 1000000000001ull;
        std::vector<uint64_t> want;
        each_survivor(start, words.data(), count, [&](uint64_t p) { want.push_back(p); });
        for (auto primes_of : {chunk_primes, chunk_primes_plain}) {
          std::vector<uint64_t> out(room + 64, 0), got;
          for (uint32_t w = 0; w < count;) {
            const uint32_t before = w;
            const uint32_t n = primes_of(words.data(), &w, count, start, out.data(), room);
            ASSERT_GT(w, before) << "room " << room;
            ASSERT_LE(n, room);
            for (uint32_t i = room; i < out.size(); i++) ASSERT_EQ(out[i], 0u) << "past the room";
            got.insert(got.end(), out.begin(), out.begin() + n);
          }
          EXPECT_EQ(got, want) << count << " words, density " << density << ", room " << room
                               << (primes_of == chunk_primes_plain ? ", plain" : "");
        }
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

// Every prime handed out by a generator with the given sieving threads, the
// chunk starts checked to come one after another.
prime_tally generate_all(uint64_t from, uint64_t to, uint32_t qmax, uint32_t blocksize,
                         uint32_t threads, int consumers) {
  prime_generator *gen = generator_create_threads(from, to, qmax, blocksize, 4096, 2, threads);
  consumed out;
  std::vector<std::thread> workers;
  for (int i = 0; i < consumers; i++) workers.emplace_back(consume, gen, to, &out);
  for (std::thread &t : workers) t.join();
  std::sort(out.starts.begin(), out.starts.end());
  for (size_t i = 0; i < out.starts.size(); i++)
    EXPECT_EQ(out.starts[i], (from | 1) + i * 2ull * gen->chunk_bits) << "chunk " << i;
  generator_destroy(gen);
  return out.tally;
}

// The first multiple a bucket prime crosses off: q*m >= max(q*q, bs) with m
// coprime to 30 (or to 210, or to 2310), found here by walking m upwards from
// exact 128-bit bounds.
TEST_F(Sieve, FirstWheelMultipleMatchesAWalk) {
  struct first_case {
    uint32_t q;
    uint64_t bs;
  };
  const first_case cases[] = {
      {7, 3},                        // below the square
      {7, 49},                       // at the square
      {11, 1000001},                 // 32-bit start
      {13, 13ull * 30 * 1000 + 13},  // start on a multiple coprime to 30
      {17, 17ull * 45 * 1000001},    // start on a multiple divisible by 3 and 5
      {1048573, 1000000000000001ull},               // 64-bit division
      {1048583, 1000000000000001ull},               // quotient from doubles
      {2147483647, (1ull << 62) - 2147483647ull * 7},  // 2^31 - 1 times 60 x + 53
      {2147483629, (1ull << 62) - 1},
      {65521, 65521ull * 65521 + 2},  // just past the square
  };
  for (const first_case &c : cases) {
    const unsigned __int128 q = c.q;
    const unsigned __int128 from = std::max<unsigned __int128>(q * q, c.bs);
    uint64_t m = (uint64_t)((from + q - 1) / q);
    while (m % 2 == 0 || m % 3 == 0 || m % 5 == 0) m++;
    const wheel_position w = wheel_first(c.q, c.bs);
    EXPECT_EQ(w.bit, (uint64_t)((q * m - c.bs) / 2)) << c.q << " " << c.bs;
    EXPECT_EQ(wheel_residues[w.index], m % 30) << c.q << " " << c.bs;
    while (m % 7 == 0 || m % 2 == 0 || m % 3 == 0 || m % 5 == 0) m++;
    const wheel_position w210 = wheel210_first(c.q, c.bs);
    EXPECT_EQ(w210.bit, (uint64_t)((q * m - c.bs) / 2)) << c.q << " " << c.bs;
    EXPECT_EQ(wheel210.residue[w210.index], m % 210) << c.q << " " << c.bs;
    while (m % 11 == 0 || m % 7 == 0 || m % 2 == 0 || m % 3 == 0 || m % 5 == 0) m++;
    const wheel_position w2310 = wheel2310_first(c.q, c.bs);
    EXPECT_EQ(w2310.bit, (uint64_t)((q * m - c.bs) / 2)) << c.q << " " << c.bs;
    EXPECT_EQ(wheel2310.residue[w2310.index], m % 2310) << c.q << " " << c.bs;
  }
}

// Both ways of spreading the wheel layout to one bit per odd number (pdep
// where the processor runs it fast, and the table), against the definition:
// odd number t of the wheel is set when its residue is in the wheel and its
// byte has that bit.
TEST_F(Sieve, WheelBytesSpreadToOddNumbers) {
  std::mt19937 random(12345);
  std::vector<uint8_t> wheel(4096);
  for (uint8_t &b : wheel) b = (uint8_t)random();
  for (uint32_t shift = 0; shift < 15; shift++)
    for (uint32_t words : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 500u}) {
      std::vector<uint32_t> expected(words, 0);
      for (uint32_t i = 0; i < 32 * words; i++) {
        const uint32_t t = shift + i, residue = 2 * (t % 15) + 1;
        for (uint32_t k = 0; k < 8; k++)
          if (wheel_residues[k] == residue && (wheel[t / 15] >> k & 1))
            expected[i / 32] |= 1u << (i % 32);
      }
      std::vector<uint32_t> fast(words, 0xDEADBEEF), table(words, 0xDEADBEEF);
      wheel_to_odd_bits(wheel.data(), shift, fast.data(), words);
      wheel_to_odd_bits_by_table(wheel.data(), shift, table.data(), words);
      EXPECT_EQ(fast, expected) << shift << " " << words << " pdep " << wheel_spread_uses_pdep();
      EXPECT_EQ(table, expected) << shift << " " << words;
    }
}

// A bucket item holds every sieving prime, wheel index and offset whole, on
// either wheel: a prime above 2^30 steps from its item only in ranges far too
// wide to test.
template <typename W>
void expect_items_keep_every_field() {
  const uint32_t qs[] = {7, 65537, (1u << 30) + 3, 2147483647u};
  const uint32_t offsets[] = {0, 1, 12345, (1u << W::index_shift) - 1};
  for (uint32_t q : qs)
    for (uint32_t index = 0; index < W::size; index++)
      for (uint32_t offset : offsets) {
        const bucket_item item = bucket_pack<W>(q, index, offset);
        EXPECT_EQ(bucket_q(item), q) << index << " " << offset;
        EXPECT_EQ(bucket_index<W>(item), index) << q << " " << offset;
        EXPECT_EQ(bucket_offset<W>(item), offset) << q << " " << index;
      }
}

TEST_F(Sieve, BucketItemsKeepEveryField) {
  expect_items_keep_every_field<items_mod30>();
  expect_items_keep_every_field<items_mod210>();
  expect_items_keep_every_field<items_mod2310>();
}

// Blocks too large for the mod-2310 items' offsets keep bucket items on the
// mod-210 wheel, and those too large for that on the mod-30 one: one thread,
// bucket primes from half a block up, a whole block and a partial one.
TEST_F(Sieve, BlocksTooLargeForTheWiderWheels) {
  const struct {
    uint32_t block_words, wheel;
  } cases[] = {{(1u << 20) + 1024, 210}, {(1u << 23) + 1024, 30}};
  for (const auto &c : cases) {
    const uint64_t block_span = 64ull * c.block_words;
    const uint64_t from = 18915118434956083ull, to = from + block_span + 2 * 12345;
    prime_table_init(root_of(to));
    range_sieve r;
    range_init(&r, from, to, root_of(to), c.block_words, 1);
    ASSERT_EQ(r.buckets.wheel, c.wheel);
    ASSERT_LT(r.first_large, r.prime_count);
    range_seed_all(&r);
    local_primes mine;
    local_init(&mine, &r, 0);
    std::vector<uint32_t> block(c.block_words);
    for (uint64_t j = 0; j < r.block_total; j++) {
      const uint64_t bs = range_block_start(&r, j);
      const uint32_t words = range_sieve_block(&r, &mine, j, block.data());
      prime_tally got;
      each_survivor(bs, block.data(), words, [&](uint64_t p) {
        got.count++;
        got.sum += p;
      });
      EXPECT_EQ(got, odd_primes_between(bs, std::min(bs + block_span, to)))
          << "block " << j << " of " << c.block_words << " words";
    }
    range_free(&r);
  }
}

// Blocks of several L1 segments (small primes cross segment edges inside a
// block), primes with several multiples per block, primes with at most one
// (kept per thread when there are several), and bucket primes handed from
// block to block; each range ends inside a partial last block.
TEST_F(Sieve, BlocksOfSeveralSegmentsAndBucketsMatchPrimesieve) {
  const struct {
    uint64_t from, width;
    uint32_t blocksize, threads;
  } cases[] = {
      {1000000000000ull, 100000000 + 2 * 12345, 98304, 1},   // 3 segments a block, buckets
      {1000000000000ull, 100000000 + 2 * 12345, 98304, 2},
      {100000000000000ull, 60000000 + 2 * 777, 98304, 7},    // far primes and buckets
      {100000000000000ull, 20000000 + 2 * 31, 4096, 3},      // block below a segment
      {100000000000001ull, 2 * 32768 * 7, 4096, 3},          // ends on a block boundary
      {3, 30000000, 65536, 5},                               // primes start inside the range
      {1ull << 32, 200000000 + 2 * 99, 16384, 1},  // bucket primes below a block start inside
      {1ull << 32, 200000000 + 2 * 99, 16384, 4},  // wide primes start inside
      // just past the square of 2^17 - 1, the last wide prime
      {17179869185ull, 2 * 8192 * 32 * 3 + 2 * 45, 8192, 2},
      // bucket primes thousands of blocks long: a ring of more than 4096 rows
      {10000000000000000ull, 2000000 + 2 * 5, 8192, 1},
      {10000000000000000ull, 2000000 + 2 * 5, 8192, 3},
  };
  prime_table_init(100000000);
  for (const auto &c : cases) {
    const uint64_t to = c.from + c.width;
    EXPECT_EQ(generate_all(c.from, to, root_of(to), c.blocksize, c.threads, 1),
              odd_primes_between(c.from, to))
        << c.from << " +" << c.width << " threads " << c.threads;
  }
}

// Sieving threads that finish their blocks in any order still hand them over
// in order; blocks whose far primes need a block held up are set aside and
// finished by whichever thread gets there.
TEST_F(Sieve, SievingThreadsFinishingOutOfOrder) {
  prime_table_init(2000000);
  sieve_block_hook = [](uint64_t j) {
    if (j % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (j % 4 == 1) std::this_thread::yield();
  };
  const uint64_t from = 1000000000000ull, to = from + 40000000;
  for (uint32_t threads : {2u, 4u, 9u})
    EXPECT_EQ(generate_all(from, to, root_of(to), 16384, threads, 3), odd_primes_between(from, to))
        << threads << " threads";
  sieve_block_hook = nullptr;
}

// A skip other than the usual one is reduced mod 3q through a quotient in
// double; checked against the exact remainder next to multiples of 3q, where
// a rounded quotient would be off, for q up to 2^30 and skips up to 2^62
// bits.
TEST_F(Sieve, IrregularSkipGapMatchesTheExactRemainder) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; i++) {
    const uint32_t q = (uint32_t)(131072 + rng() % ((1u << 30) - 131072)) | 1;
    const uint64_t m = 3ull * q, top = 1ull << (40 + i % 23);
    const uint64_t near = (rng() % (top / m)) * m;
    for (uint64_t bits : {rng() % top, near, near + 1, near - 1, near + m - 1, near + m}) {
      ASSERT_EQ(gap_mod(bits, q), bits % m) << bits << " mod 3*" << q;
    }
  }
}

// One sieving thread's primes taking blocks with the usual skip between them
// (T - 1 blocks) and with others (as when another thread is held up), from
// 4 fewer to 4 more, including the partial last block; a second thread's
// primes take the blocks in between, in order, as the far primes need. Near
// 2^34 medium primes start in the range, in blocks after irregular skips.
TEST_F(Sieve, ThreadTakingBlocksWithIrregularSkips) {
  const struct {
    uint64_t from;
    uint32_t threads;
    std::vector<uint64_t> own;
  } cases[] = {
      {100000000000001ull, 3, {0, 1, 2, 5, 7, 8, 12, 14}},  // skips of 0, 2 (the usual one), 1, 3
      {100000000000001ull, 3, {0, 6, 7, 14}},               // 5 and 6
      {100000000000001ull, 5, {0, 1, 7, 14}},               // 0, 5 and 6 against 4
      {17179869185ull, 3, {0, 1, 2, 4, 5, 9, 10, 11, 13, 14}},  // 0, 1 and 3 as primes start
  };
  prime_table_init(10000000);
  constexpr uint32_t block_words = 131072;
  const uint64_t block_span = 64ull * block_words;
  for (const auto &c : cases) {
    const uint64_t from = c.from, to = from + 14 * block_span + 2 * 1234;
    range_sieve r;
    range_init(&r, from, to, root_of(to), block_words, c.threads);
    ASSERT_EQ(r.first_large, r.prime_count);
    if (from > (1ull << 40)) {
      ASSERT_LT(r.first_far, r.first_large);
    }
    range_seed_all(&r);
    local_primes mine, other;
    local_init(&mine, &r, 0);
    local_init(&other, &r, 1);
    std::vector<uint32_t> block(block_words);
    for (uint64_t j = 0; j <= 14; j++) {
      const bool is_own = std::find(c.own.begin(), c.own.end(), j) != c.own.end();
      const uint64_t bs = range_block_start(&r, j);
      const uint32_t words = range_sieve_block(&r, is_own ? &mine : &other, j, block.data());
      std::vector<uint64_t> got;
      each_survivor(bs, block.data(), words, [&](uint64_t p) { got.push_back(p); });
      EXPECT_EQ(tally_of(got), odd_primes_between(bs, std::min(bs + block_span, to)))
          << "block " << j << " of " << c.threads << " threads from " << from;
    }
    range_free(&r);
  }
}

// A lowered qmax with primes kept per thread and in buckets leaves exactly the
// numbers without an odd prime factor up to qmax.
TEST_F(Sieve, LoweredLimitWithSeveralThreadsAndBuckets) {
  prime_table_init(60000);
  const uint64_t from = 1000000000001ull, to = from + 40000;
  prime_tally expected;
  partial_sieve_survivors(from, to, 60000, [&](uint64_t n) {
    expected.count++;
    expected.sum += n;
  });
  for (uint32_t threads : {1u, 3u}) EXPECT_EQ(generate_all(from, to, 60000, 1024, threads, 2), expected);
}

// Deterministic Miller-Rabin for odd n < 2^64 (these seven bases are enough),
// in Montgomery form; near 2^62 it is far cheaper than sieving up to 2^31.
bool is_prime_by_miller_rabin(uint64_t n) {
  uint64_t inv = n;  // n^-1 mod 2^64 by Newton's iteration
  for (int i = 0; i < 5; i++) inv *= 2 - n * inv;
  auto redc = [&](unsigned __int128 t) {
    uint64_t m = (uint64_t)t * -inv;
    unsigned __int128 u = (t + (unsigned __int128)m * n) >> 64;
    return (uint64_t)(u >= n ? u - n : u);
  };
  auto mul = [&](uint64_t a, uint64_t b) { return redc((unsigned __int128)a * b); };
  const uint64_t r = (uint64_t)(((unsigned __int128)1 << 64) % n);  // 1 in Montgomery form
  const uint64_t r2 = (uint64_t)((unsigned __int128)r * r % n);
  const uint64_t minus_one = n - r;
  uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) s++;
  for (uint64_t a : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
    if (a % n == 0) continue;
    uint64_t x = r, base = mul(a % n, r2);
    for (uint64_t e = d; e != 0; e >>= 1, base = mul(base, base))
      if (e & 1) x = mul(x, base);
    if (x == r || x == minus_one) continue;
    bool witness = true;
    for (int i = 1; i < s && witness; i++) {
      x = mul(x, x);
      witness = x != minus_one;
    }
    if (witness) return false;
  }
  return true;
}

// Just below 2^62 every table prime up to 2^31 sieves, most of them from buckets.
TEST_F(Sieve, RangeJustBelow2To62) {
  prime_table_init(2147483648u);
  const uint64_t to = 1ull << 62, from = to - 3000000 - 2 * 4321;
  prime_tally expected;
  for (uint64_t n = from | 1; n < to; n += 2) {
    bool small_factor = false;
    for (uint64_t q = 3; q < 100 && !small_factor; q += 2) small_factor = n % q == 0;
    if (!small_factor && is_prime_by_miller_rabin(n)) {
      expected.count++;
      expected.sum += n;
    }
  }
  EXPECT_EQ(generate_all(from, to, 2147483648u, 65536, 2, 1), expected);
}

}  // namespace
