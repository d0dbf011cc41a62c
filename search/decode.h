// Inside the search application: re-deriving the candidates of one prime.
#pragma once
#include <cstdint>

// Reports the candidates of p with exponent in [s, e) (twin search: (s, e]).
void decode_subsection(uint64_t p, uint32_t s, uint32_t e);
