// The term bitmaps: one zero-filled allocation of lines, a line holding the
// bits of one n or of one k slot.
#include "search/terms.h"

#include <cerrno>
#include <cstdlib>

term_bitmaps terms;

namespace {

struct line_layout {
  uint64_t lines, line_bytes;
};

line_layout layout() {
  uint64_t rows = (uint64_t)(params.nmax - params.nmin) + 1;
  uint64_t slots = params.kmax_quot - params.kmin_quot + 1;
  if (terms.lines_by_n) return {rows, (slots - 1) / 8 + 1};
  return {slots, (rows - 1) / 8 + 1};
}

}  // namespace

bool term_bitmaps_bytes(uint64_t *bytes) {
  line_layout l = layout();
  return !__builtin_mul_overflow(l.lines, l.line_bytes, bytes);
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
  uint64_t line_bits = layout().line_bytes * 8;
  terms.n_stride = terms.lines_by_n ? line_bits : 1;
  terms.slot_stride = terms.lines_by_n ? 1 : line_bits;
  return true;
}

void term_bitmaps_free() {
  free(terms.bits);
  terms.bits = nullptr;
  terms.n_stride = terms.slot_stride = 0;
}
