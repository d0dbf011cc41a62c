// Inside the search application: re-deriving the candidates of one prime.
#pragma once
#include <cstdint>
#include <vector>

// A factor found and not reported yet: report_factor(p, k, n, c).
struct factor_line {
  uint64_t p, k;
  uint32_t n;
  int c;
};
using factor_lines = std::vector<factor_line>;

// The final tests of check_candidate: true when a divisor of k*2^n+c is to
// be reported.
bool candidate_passes(uint32_t n, uint64_t k, int c);

// Reports the candidates of p with exponent in [s, e) (twin search: (s, e]);
// with held, appends them there instead, in the order they would have been
// reported.
void decode_subsection(uint64_t p, uint32_t s, uint32_t e, factor_lines *held = nullptr);

// Flagged subsections in which no candidate was found: the device
// miscomputed. Counted from every thread.
uint64_t computation_error_count();
// At the end of a standalone run: the count told again and -117, or 0.
int computation_error_report();
