// The term bitmaps: one zero-filled allocation of lines, a line holding the
// bits of one n or of one k slot.
#include "search/terms.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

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

// Bitmaps larger than the machine's memory could never be filled.
bool term_bitmaps_fit(uint64_t bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return true;
  return bytes / (uint64_t)page <= (uint64_t)pages;
}

bool term_bitmaps_bytes(uint64_t *bytes) {
  line_layout l = layout();
  return !__builtin_mul_overflow(l.lines, l.line_bytes, bytes);
}

bool term_bitmaps_alloc(uint64_t listed_terms) {
  uint64_t bytes;
  if (!term_bitmaps_bytes(&bytes) || bytes > (uint64_t)PTRDIFF_MAX || !term_bitmaps_fit(bytes)) {
    errno = ENOMEM;
    return false;
  }
  // Untouched pages of anonymous memory cost nothing. Huge pages, where the
  // system grants them, cut the faults of the read pass's first touch, but
  // only where the terms are dense enough to touch most small pages anyway:
  // scattered terms would each make a huge page resident (also where the
  // system uses them unasked).
  void *bits = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bits == MAP_FAILED) return false;
  madvise(bits, bytes, listed_terms >= bytes / 4096 ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  terms.bits = (uint8_t *)bits;
  terms.bytes = bytes;
  uint64_t line_bits = layout().line_bytes * 8;
  terms.n_stride = terms.lines_by_n ? line_bits : 1;
  terms.slot_stride = terms.lines_by_n ? 1 : line_bits;
  return true;
}

void term_bitmaps_free() {
  if (terms.bits != nullptr) munmap(terms.bits, terms.bytes);
  terms.bits = nullptr;
  terms.bytes = 0;
  terms.n_stride = terms.slot_stride = 0;
}
