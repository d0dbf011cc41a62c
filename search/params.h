// The parameters of the search, written by the option phase and
// search_init, read-only afterwards.
#pragma once
#include <cstdint>
#include <cstdio>

struct search_params {
  uint64_t kmin = 0, kmax = 0;
  uint32_t nmin = 0, nmax = 0;
  uint32_t modulus, modshift;
  int32_t search_sign = 1;
  const char *input = nullptr;
  const char *factors = nullptr;
  int32_t device = -1;
  uint32_t mthreads = 0;
  uint32_t vecsize = 2;
  bool print_factors = true;
  bool twin = false;  // the twin search (fixed by the build)
};

extern search_params params;
