// The term bitmaps: one zero-filled allocation, rows of row_bytes each.
#include "search/terms.h"

#include <cerrno>
#include <cstdlib>

term_bitmaps terms;

bool term_bitmaps_bytes(uint64_t *bytes) {
  uint64_t rows = (uint64_t)(params.nmax - params.nmin) + 1;
  uint64_t row_bytes = (params.kmax_quot - params.kmin_quot) / 8 + 1;
  return !__builtin_mul_overflow(rows, row_bytes, bytes);
}

bool term_bitmaps_alloc() {
  uint64_t bytes;
  if (!term_bitmaps_bytes(&bytes) || bytes > (uint64_t)PTRDIFF_MAX) {
    errno = ENOMEM;
    return false;
  }
  // Untouched pages of a large zeroed allocation cost no memory.
  terms.bits = (uint8_t *)calloc(bytes, 1);
  if (terms.bits == nullptr) return false;
  terms.row_bytes = (params.kmax_quot - params.kmin_quot) / 8 + 1;
  return true;
}

void term_bitmaps_free() {
  free(terms.bits);
  terms.bits = nullptr;
  terms.row_bytes = 0;
}
