// The test for prime factors 11 <= q <= 32767 of k*2^n+c by each of its code
// paths; small_prime_factor (params.h) uses the fastest the processor has.
#pragma once
#include <cstdint>

enum class small_factor_path { scalar, sse2, avx2 };

bool small_factor_path_available(small_factor_path path);
// small_prime_factor on the given path, which must be available.
uint32_t small_prime_factor_on(small_factor_path path, uint64_t k, uint32_t n, int c);
// The plain walk: divides_small for each table prime in turn.
uint32_t small_prime_factor_plain(uint64_t k, uint32_t n, int c);
