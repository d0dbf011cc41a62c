// The Montgomery routines, on the processor and on the device (through a
// test kernel appended to the real kernel text), against exact 128-bit
// arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/host_cpu.h"
#include "gpu/montgomery.h"
#include "tests/opencl_harness.h"

namespace {

using u128 = unsigned __int128;

// Square and multiply from the low bit of e. Both factors stay below n, so each product fits in
// 128 bits before it is reduced; e = 0 gives 1 % n.
uint64_t pow2_mod(uint64_t e, uint64_t n) {
  u128 result = 1 % n, base = 2 % n;
  for (; e != 0; e >>= 1, base = base * base % n)
    if (e & 1) result = result * base % n;
  return (uint64_t)result;
}

// r represents a*2^-e mod n exactly: r*2^e = a (mod n) and r <= n.
bool is_shifted(uint64_t r, uint64_t a, uint64_t e, uint64_t n) {
  // Multiplying r back by 2^e avoids needing an inverse. The bound is r <= n, not r < n, so a
  // routine may return n itself for zero. The argument a is 64 bits wide, so callers reduce a
  // product mod n before passing it.
  return r <= n && (u128)r * pow2_mod(e, n) % n == a % n;
}

// All are odd, as an inverse mod 2^64 requires; primality is not needed (2^62 - 1 is a multiple of
// 3). All are below 2^62, so 2n fits easily in 64 bits for the lazy routines.
const uint64_t moduli[] = {
    (1ull << 32) + 1,         (1ull << 32) + 15,      1099511627791ull,  // near 2^40
    (1ull << 40) + 1,         4503599627370449ull,                       // near 2^52
    (1ull << 52) + 21,        (1ull << 62) - 57,      (1ull << 62) - 1,
    (1ull << 62) - 3,         3074457345618258603ull,                    // (2^63+1)/3
};

// Operands below n: 0, 1, n-1, values with 32 or more trailing zeros, and
// some random ones.
std::vector<uint64_t> operands(uint64_t n) {
  // The literal 2 and n - 2 need n >= 3. Small moduli may repeat values: for n = 2^32 + 1, 2^32 %
  // n is n - 1, and the masked half is 0.
  std::vector<uint64_t> v = {0, 1, 2, n - 1, n - 2, (1ull << 32) % n, (3ull << 33) % n,
                             (n >> 1) & ~((1ull << 32) - 1), (1ull << 61) % n};
  // Seeding with n gives the same list at every call, so nested loops and the device test see the
  // same operands and a failure can be repeated.
  std::mt19937_64 random(n);
  for (int i = 0; i < 12; i++) v.push_back(random() % n);
  return v;
}

TEST(HostMontgomery, InverseModTwoTo64) {
  EXPECT_EQ(invmod2pow_ul(1), 1u);
  std::mt19937_64 random(7);
  for (int i = 0; i < 10000; i++) {
    // The shift clears the top bit and the OR makes the number odd: an even n has no inverse mod
    // 2^64.
    uint64_t n = (random() >> 1) | 1;
    // The product wraps mod 2^64, so a correct inverse gives exactly 1.
    EXPECT_EQ(n * invmod2pow_ul(n), 1u) << n;
  }
  for (uint64_t n : moduli) EXPECT_EQ(n * invmod2pow_ul(n), 1u);
}

TEST(HostMontgomery, ProductsAndShiftsAgainstExactArithmetic) {
  for (uint64_t n : moduli) {
    // n * ns is -1 mod 2^64. Adding (a * ns mod 2^64) * n to a therefore clears the low word,
    // which is what lets a REDC divide exactly.
    const uint64_t ns = -invmod2pow_ul(n);
    for (uint64_t a : operands(n)) {
      for (uint64_t b : operands(n))
        ASSERT_TRUE(is_shifted(mulmod_REDC(a, b, n, ns), (u128)a * b % n, 64, n)) << n << " " << a;
      // The one-operand routines are checked on nonzero values only; the device kernel likewise
      // puts 1 in place of 0.
      if (a == 0) continue;
      EXPECT_TRUE(is_shifted(mod_REDC(a, n, ns), a, 64, n)) << n << " " << a;
      // Here the caller supplies a * ns. The result must equal mod_REDC's bit for bit, not merely
      // be congruent to it.
      EXPECT_EQ(onemod_REDC(n, a * ns), mod_REDC(a, n, ns));
      for (unsigned s : {5u, 21u, 22u, 27u, 32u, 42u, 51u, 63u})
        EXPECT_TRUE(is_shifted(shiftmod_REDC(a, n, a * ns, s), a, s, n)) << n << " " << a << " " << s;
    }
    EXPECT_EQ(shiftmod_REDC(1ull << 32, n, (1ull << 32) * ns, 32), n > (1ull << 32) ? 1u : 0u);
  }
}

TEST(HostMontgomery, ShiftOfZeroLowBitsIsExact) {
  const uint64_t n = (1ull << 62) - 57, ns = -invmod2pow_ul(n);
  // With the low 32 bits zero, no multiple of n has to be added, so the REDC is a plain right
  // shift: by 22 it leaves 12345 * 2^10 = 12641280.
  const uint64_t a = 12345ull << 32;
  EXPECT_EQ(shiftmod_REDC(a, n, a * ns, 32), 12345u);
  EXPECT_EQ(shiftmod_REDC(a, n, a * ns, 22), 12345ull << 10);
}

// The D_IFMA52 high product against the exact one, for moduli below 2^52
// up to its edge and factors up to 2^64 - 1; with it a shift's REDC stays
// exact.
TEST(HostMontgomery, FiftyTwoBitHighProductAgainstExactArithmetic) {
  const uint64_t top = 1ull << 52;
  // Despite the name, these are used as moduli: odd values below 2^52, from 1 to 2^52 - 1.
  const uint64_t ns_table[] = {1,           3,           (1ull << 32) + 1, (1ull << 32) + 15,
                               (1ull << 51) + 1, top - 3, top - 1, 4503599627370449ull};
  // Factors around the 52-bit split: low 52 bits all zero or all one, with the twelve bits above
  // them clear or full.
  std::vector<uint64_t> xs = {0, 1, 2, top - 1, top, top + 1, (1ull << 63), ~0ull, ~0ull - 1,
                              ~0ull - (top - 1), 0xfffull << 52, (0xfffull << 52) + top - 1};
  std::mt19937_64 random(52);
  for (int i = 0; i < 200; i++) xs.push_back(random());
  for (uint64_t n : ns_table) {
    for (uint64_t x : xs) ASSERT_EQ(mul_hi52(x, n), mul_hi(x, n)) << n << " " << x;
    for (int i = 0; i < 200; i++) {
      const uint64_t x = random();
      ASSERT_EQ(mul_hi52(x, n), (uint64_t)(((u128)x * n) >> 64)) << n << " " << x;
    }
    // Leaves out n = 1, for which operands() would wrap at n - 2.
    if (n < 3) continue;
    const uint64_t ns = -invmod2pow_ul(n);
    for (uint64_t a : operands(n)) {
      if (a == 0) continue;
      // A REDC by 32 bits. With m the low half of a * ns, mul_hi52 gives floor(m * n / 2^32), and
      // the second term is a / 2^32 rounded up, which supplies the carry from the low halves. For
      // n = 3, a = 1: m = 0x55555555, m * n = 0xffffffff, so r = 0 + 1 = 1, and 1 * 2^32 = 1 mod
      // 3.
      const uint64_t rax = (a * ns) << 32, r = mul_hi52(rax, n) + ((a + 0xffffffffull) >> 32);
      EXPECT_TRUE(is_shifted(r > n ? r - n : r, a, 32, n)) << n << " " << a;
    }
  }
  // (2^52 - 1)^2 is 2^104 - 2^53 + 1, whose high part is 2^52 - 2. Adding 5 passes 2^52, so the
  // sum must not be cut to 52 bits.
  EXPECT_EQ(madd52hi(5, top - 1, top - 1), 5 + top - 2);
  EXPECT_EQ(madd52hi(0, ~0ull, ~0ull), top - 2);  // only the low 52 bits count
}

// 2^-e mod n, exactly.
uint64_t pow2_mod_inverse(uint64_t e, uint64_t n) {
  // For odd n, (n + 1) / 2 is the inverse of 2, since twice it is n + 1; for n = 7 it is 4. The
  // loop then raises it to e.
  u128 result = 1, base = (n + 1) / 2;
  for (; e != 0; e >>= 1, base = base * base % n)
    if (e & 1) result = result * base % n;
  return (uint64_t)result;
}

// The CPU form's ladder and its lazy squares, against exact arithmetic:
// exponents whose top seven bits (of e+64) are 64 and 127, past a power of
// two by e+64, and the largest.
TEST(HostMontgomery, LazyLadderGivesTwoToMinusExponentBelowN) {
  // 4294967231 is the last e whose e + 64 fits in 32 bits; 4294967295 makes it 2^32 + 63, so the
  // sum needs a wider type.
  const uint32_t exponents[] = {0,    1,     63,      64,     65,         127,        128,
                                1000, 4031,  4032,    4095,   479999,     1000000,
                                (1u << 31) - 64, 2147483647, 4294967231u, 4294967295u};
  for (uint64_t n : moduli) {
    const uint64_t ns = -invmod2pow_ul(n);
    for (uint32_t e : exponents) EXPECT_EQ(invpowmod_lazy(n, ns, e), pow2_mod_inverse(e, n)) << n << " " << e;
    for (uint64_t a : operands(n))
      for (uint64_t lifted : {a, a + n - 1, a + n}) {
        if (lifted >= 2 * n) continue;
        // Input and output share the range below 2n, so squares can be chained without a final
        // subtraction. The result is reduced before is_shifted, which rejects anything above n.
        const uint64_t r = sqrmod_REDC_lazy(lifted, n, ns);
        EXPECT_LT(r, 2 * n) << n << " " << lifted;
        EXPECT_TRUE(is_shifted(r % n, (u128)lifted * lifted % n, 64, n)) << n << " " << lifted;
      }
  }
}

TEST(HostMontgomery, LadderGivesTwoToMinusExponent) {
  const uint32_t exponents[] = {64, 65, 127, 128, 1000, 4095, 1000000, 2147483647};
  for (uint64_t n : moduli) {
    const uint64_t ns = -invmod2pow_ul(n);
    for (uint32_t e : exponents) {
      ladder_start l = ladder_for(e);
      EXPECT_TRUE(is_shifted(invpowmod_REDClr(n, ns, l.bbits, l.r0, e), 1, e, n)) << n << " " << e;
    }
  }
  // These values fit a start of 2^(64 - t), t being the exponent's top six bits, with bbits the
  // index of the next bit down. For 1000000, t = 1000000 >> 14 = 61, so r0 = 2^3 = 8 and bbits =
  // 13; for 64, t = 32 and r0 = 2^32.
  EXPECT_EQ(ladder_for(64).bbits, 0);
  EXPECT_EQ(ladder_for(64).r0, 1ull << 32);
  EXPECT_EQ(ladder_for(127).r0, 2u);
  EXPECT_EQ(ladder_for(1000000).bbits, 13);
  EXPECT_EQ(ladder_for(1000000).r0, 8u);
}

// The routines as the kernel text defines them, run lane by lane on the device.
const char test_kernel[] = R"(
__kernel void test_routines(__global ulong *N, __global ulong *A, __global ulong *B,
                            __global ulong *out, const uint count, const ulong r0) {
  const int i = get_global_id(0);
  const VLONG n = VLOAD(i, N), a = VLOAD(i, A), b = VLOAD(i, B);
  const VLONG ns = -invmod2pow_ul(n);
  const VLONG one = (VLONG)VECTORIZE(1);
  const VLONG nz = (a == (VLONG)VECTORIZE(0)) ? one : a;
  VSTORE(invmod2pow_ul(n), i, out);
  VSTORE(mulmod_REDC(a, b, n, ns), i, out + count);
  VSTORE(mod_REDC(nz, n, ns), i, out + 2 * count);
  VSTORE(onemod_REDC(n, nz * ns), i, out + 3 * count);
  VSTORE(shiftmod_REDC(nz, n, nz * ns), i, out + 4 * count);
  VSTORE(invpowmod_REDClr(n, ns, D_BBITS, r0), i, out + 5 * count);
  // The chains' ladder, each chain with its own modulus: here the lane's
  // own in the last chain, others in the chains before.
  VLONG chain_n[D_CHAINS], chain_ns[D_CHAINS], chain_r[D_CHAINS];
  for (int c = 0; c < D_CHAINS; c++) {
    chain_n[c] = c == D_CHAINS - 1 ? n : (VLONG)VECTORIZE(4611686018427387847ul);
    chain_ns[c] = -invmod2pow_ul(chain_n[c]);
  }
  invpowmod_chains(chain_r, chain_n, chain_ns);
  VSTORE(chain_r[D_CHAINS - 1], i, out + 8 * count);
  // The lazy square of a value below 2n (a + n - 1 < 2n).
  VSTORE(sqrmod_REDC_lazy(a + n - one, n, ns), i, out + 9 * count);
#if D_NSTEP == 22
  VSTORE(shiftmod_REDC21(nz, n, nz * ns), i, out + 6 * count);
  VSTORE(shiftmod_REDC42(nz, n, nz * ns), i, out + 7 * count);
#endif
}
)";

// The fields become macros of the kernel text, so each row needs a program of its own. nmin is
// also the exponent both ladders are checked at.
struct device_case {
  uint32_t vecsize, nstep, nmin, chains;
  bool ifma52;  // D_IFMA52, on moduli below 2^52
};

TEST(DeviceMontgomery, RoutinesAgainstExactArithmetic) {
  const device_case cases[] = {
      {2, 22, 1000000, 1, false},    {4, 27, 64, 1, false},       {2, 32, 127, 1, false},
      {8, 32, 4095, 1, false},       {8, 22, 64, 4, false},       {16, 32, 479999, 2, false},
      {16, 5, 1000, 1, false},       {16, 32, 4032, 2, false},    {16, 22, 2147483647, 2, false},
      {16, 32, 479999, 2, true},     {16, 22, 1000000, 2, true},  {8, 5, 1000, 1, true},
      {4, 27, 64, 1, true},          {16, 49, 1000, 2, true}};
  opencl_harness cl;
  ASSERT_TRUE(cl.ok()) << cl.error;
  for (const device_case &c : cases) {
    // Passes over this row alone; the rows without D_IFMA52 still have to run on such a processor.
    if (c.ifma52 && !host_has_ifma52()) {
      std::printf("skipped the D_IFMA52 rows: the processor has no AVX-512 IFMA\n");
      continue;
    }
    // The ladder's start reaches the kernel by two ways: bbits as the macro D_BBITS, r0 as a
    // kernel argument. Both must come from the same nmin.
    ladder_start ladder = ladder_for(c.nmin);
    char header[512];
    snprintf(header, sizeof header,
             "#define D_BBITS (%du)\n#define D_NSTEP (%uu)\n#define D_MONT_NSTEP (%uu)\n"
             "#define D_KERNEL_NSTEP (%uu)\n#define D_NMIN (%uu)\n#define D_NMAX (%uu)\n"
             "#define VECSIZE %u\n#define D_CHAINS (%uu)\n",
             ladder.bbits, c.nstep, 64 - c.nstep, 64 * c.nstep, c.nmin, c.nmin + 1000, c.vecsize,
             c.chains);
    const std::string ifma = c.ifma52 ? "#define D_IFMA52\n" : "";
    // The macros must come before the kernel text that reads them, and the test kernel after the
    // routines it calls.
    cl_program program = cl.build(std::string(header) + ifma + kernel_program_text + test_kernel);
    ASSERT_NE(program, nullptr) << cl.error;

    // Three parallel arrays, one element per lane. Each operand x is paired with itself, with m -
    // 1 and with a fixed value. They are padded to whole vectors: 10 moduli * 21 operands * 3 =
    // 630 elements become 640 for 16 lanes.
    std::vector<uint64_t> n, a, b;
    for (uint64_t m : moduli)
      for (uint64_t x : operands(m))
        if (!c.ifma52 || m < (1ull << 52))
        for (uint64_t y : {x, m - 1, (uint64_t)0x123456789abcdefull % m}) {
          n.push_back(m);
          a.push_back(x);
          b.push_back(y);
        }
    while (n.size() % c.vecsize != 0) n.push_back(n[0]), a.push_back(1), b.push_back(1);
    const uint32_t count = (uint32_t)n.size();
    // The output holds ten blocks of count values, one per routine, so routine j's result for
    // element i is at j * count + i, in the order of the kernel's VSTORE offsets.
    std::vector<uint64_t> out = cl.run_routines(program, n, a, b, 10 * count, ladder.r0, c.vecsize);
    ASSERT_EQ(out.size(), 10u * count) << cl.error;
    for (uint32_t i = 0; i < count; i++) {
      // nz must repeat the kernel's replacement of 0 by 1, or the expected values would belong to
      // another operand.
      const uint64_t m = n[i], x = a[i], nz = x == 0 ? 1 : x;
      ASSERT_EQ(out[i], invmod2pow_ul(m));
      ASSERT_EQ(m * out[i], 1u);
      ASSERT_TRUE(is_shifted(out[count + i], (u128)x * b[i] % m, 64, m)) << m << " " << x;
      ASSERT_TRUE(is_shifted(out[2 * count + i], nz, 64, m));
      ASSERT_EQ(out[3 * count + i], out[2 * count + i]);
      ASSERT_TRUE(is_shifted(out[4 * count + i], nz, c.nstep, m)) << m << " " << nz;
      ASSERT_TRUE(is_shifted(out[5 * count + i], 1, c.nmin, m)) << m << " " << c.nmin;
      // The CPU form's ladder: exact, below m, and the processor's step for step.
      ASSERT_EQ(out[8 * count + i], pow2_mod_inverse(c.nmin, m)) << m << " " << c.chains << " chains";
      ASSERT_EQ(out[8 * count + i], invpowmod_lazy(m, -invmod2pow_ul(m), c.nmin));
      // The same value as the kernel's a + n - one. As x < m it stays below 2m, and it is m or
      // more for every x but 0.
      const uint64_t lifted = x + m - 1;
      ASSERT_LT(out[9 * count + i], 2 * m);
      ASSERT_TRUE(is_shifted(out[9 * count + i] % m, (u128)lifted * lifted % m, 64, m)) << m << " " << x;
      ASSERT_EQ(out[9 * count + i], sqrmod_REDC_lazy(lifted, m, -invmod2pow_ul(m)));
      // The kernel writes blocks 6 and 7 only when D_NSTEP is 22; for other rows they hold no
      // result to compare.
      if (c.nstep == 22) {
        ASSERT_TRUE(is_shifted(out[6 * count + i], nz, 21, m));
        ASSERT_TRUE(is_shifted(out[7 * count + i], nz, 42, m));
      }
    }
    clReleaseProgram(program);
  }
}

// The debug print of every candidate (for a device emulator) still builds,
// with each lane count and search.
TEST(DeviceMontgomery, KernelTextBuildsWithTheDebugPrint) {
  opencl_harness cl;
  ASSERT_TRUE(cl.ok()) << cl.error;
  // Only the build is checked; no kernel is run. The third row defines neither search macro, and
  // the last adds two chains.
  const struct { unsigned lanes; const char *search; } cases[] = {
      {2, "#define D_SEARCH_PROTH 1\n"}, {4, "#define SEARCH_TWIN\n"}, {8, ""},
      {16, "#define D_CHAINS (2u)\n#define D_SEARCH_PROTH 1\n"}};
  for (const auto &[lanes, search] : cases) {
    char header[512];
    // D_BBITS 0 agrees with D_NMIN 64, as ladder_for(64) gives it.
    snprintf(header, sizeof header,
             "#define _DEVICEEMU\n#define D_BBITS (0u)\n#define D_NSTEP (32u)\n"
             "#define D_MONT_NSTEP (32u)\n#define D_KERNEL_NSTEP (64u)\n#define D_NMIN (64u)\n"
             "#define D_NMAX (1000u)\n#define VECSIZE %u\n%s",
             lanes, search);
    cl_program program = cl.build(std::string(header) + kernel_program_text);
    ASSERT_NE(program, nullptr) << lanes << " lanes: " << cl.error;
    clReleaseProgram(program);
  }
}

}  // namespace
