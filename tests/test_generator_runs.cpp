// kestrel-null's count and sum against primesieve on the ranges where the
// generator's supply of sieving primes changes, run on one and on two
// processors (the child inherits the affinity of the thread that starts it).
#include <gtest/gtest.h>
#include <sched.h>

#include <cinttypes>
#include <string>

#include "tests/oracle.h"
#include "tests/process.h"
#include "tests/processors.h"

namespace {

// The first `count` processors this thread may run on, for the children it
// starts; the old set comes back at the end of the scope.
struct pinned {
  cpu_set_t before;
  bool ok = false;
  explicit pinned(int count) {
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < count; c++)
      if (CPU_ISSET(c, &before)) {
        CPU_SET(c, &set);
        taken++;
      }
    ok = taken == count && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~pinned() { sched_setaffinity(0, sizeof before, &before); }
};

struct run_case {
  const char *what;
  uint64_t from, to;
};

// 1000003 and 12600001 are primes; with the default blocks the table ends at
// 2^21 (one sieving thread) or 12582912 (two).
const run_case run_cases[] = {
    {"a small range at 2^62", (1ull << 62) - 1000000, 1ull << 62},
    {"a prime's square inside", 1000003ull * 1000003 - 400000, 1000003ull * 1000003 + 400000},
    {"sqrt(pmax) past the table's end", 12600001ull * 12600001 + 2,
     12600001ull * 12600001 + 100000002},
};

// The count and sum of the primes the null application received.
bool received_tally(const std::string &out, prime_tally *got) {
  const size_t at = out.find("received count=");
  return at != std::string::npos &&
         sscanf(out.c_str() + at, "received count=%" SCNu64 ",sum=0x%" SCNx64, &got->count,
                &got->sum) == 2;
}

TEST(GeneratorRuns, CountsMatchPrimesieveOnOneAndTwoProcessors) {
  for (int cpus : {1, 2}) {
    if (cpus > processors_available())
      GTEST_SKIP() << "two sieving threads need two processors; this process may use one";
    for (const run_case &c : run_cases) {
      process_result r;
      {
        pinned on(cpus);
        ASSERT_TRUE(on.ok) << cpus << " processors";
        scratch_dir dir;
        r = run_process(KESTREL_NULL_PATH,
                        {"kestrel-null", "-p", std::to_string(c.from), "-P", std::to_string(c.to)},
                        dir);
      }
      ASSERT_EQ(r.exit_status, 0) << r.err;
      prime_tally got;
      ASSERT_TRUE(received_tally(r.out, &got)) << r.out;
      const prime_tally expected = odd_primes_between(c.from, c.to);
      EXPECT_EQ(got.count, primesieve_count_primes(c.from, c.to - 1)) << c.what << ", " << cpus;
      EXPECT_EQ(got, expected) << c.what << ", " << cpus << " processors";
    }
  }
}

// The table is made for pmin while the devices are checked. A range whose
// last prime square below sqrt(pmax) lies before the resume point (12600001
// is prime, 12600013 the next) needs no table primes past the bucket bound
// when it resumes, where the whole range needs them all: the resumed run
// still hands out exactly the primes from the checkpoint on.
TEST(GeneratorRuns, ResumedPastTheLastSquareHandsOutThePrimesFromThere) {
  const uint64_t square = 12600001ull * 12600001, pmin = square - 50000000;
  const uint64_t pmax = square + 50000000, resume = square + 2;
  const prime_tally below = odd_primes_between(pmin, resume);
  const std::string pmin_text = std::to_string(pmin);
  char line[256];
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\nnmin=0,nmax=0,factor_count=0\n",
           pmin, resume, below.count, below.sum, pmin + resume + below.count + below.sum);
  for (int cpus : {1, 2}) {
    if (cpus > processors_available())
      GTEST_SKIP() << "two sieving threads need two processors; this process may use one";
    process_result r;
    {
      pinned on(cpus);
      ASSERT_TRUE(on.ok) << cpus << " processors";
      scratch_dir dir;
      dir.write("kecheck" + pmin_text + ".txt", line);
      r = run_process(KESTREL_NULL_PATH,
                      {"kestrel-null", "-p", pmin_text, "-P", std::to_string(pmax)}, dir);
    }
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(resume)), std::string::npos)
        << r.err;
    prime_tally got;
    ASSERT_TRUE(received_tally(r.out, &got)) << r.out;
    EXPECT_EQ(got, odd_primes_between(resume, pmax)) << cpus << " processors";
  }
}

}  // namespace
