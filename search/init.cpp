// search_init: the rectangle from the options and the input file, its
// validation and completion, nstep, the term bitmaps, the factors file and
// the per-worker slots.
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "driver/variant.h"
#include "gpu/gpu.h"
#include "search/factors.h"
#include "search/file_names.h"
#include "search/input.h"
#include "search/params.h"
#include "search/search.h"
#include "search/terms.h"
#include "search/unfactored.h"

namespace {


[[noreturn]] void refuse(const char *message) {
  print_stderr(message);
  exit_process(-178);
}

void end_unless_done(int status) {
  if (status != 0) exit_process(status);
}

// Where the rectangle comes from: the options, or the input file's scan
// pass for what they leave open. With an input file, in stays open for the
// read pass.
void choose_rectangle(input_stream &in) {
  // Otherwise the class would move the k range past the bounds given.
  if (params.modshift >= params.modulus) refuse("modshift < modulus is required\n");
  if (params.input == nullptr) {
    terms.lines_by_n = params.twin;  // the blocks of the ABCD file --unfactored writes
    // Without nmax the range would be empty: nmin <= n < nmin.
    if (params.kmin == 0 || params.kmax == 0 || params.nmax == 0)
      refuse("Please specify an input file or all of kmin, kmax, and nmax\n");
    return;
  }
  // Without a scan for the ranges a NewPGen file's bitmaps are laid out as
  // the search's ABCD files list their terms, by k or by n.
  terms.lines_by_n = params.twin;
  const bool given = params.kmin != 0 && params.kmax != 0 && params.nmin != 0 && params.nmax != 0;
  end_unless_done(scan_input_file(in, given));
}

void validate_rectangle() {
  if (params.kmin > params.kmax) refuse("kmin <= kmax is required\n");
  if (params.kmax >= settings.pmin) refuse("kmax < pmin is required\n");
  if (params.kmax - params.kmin >= 206158430208ull) refuse("kmax-kmin < 3*2^36 is required\n");
  if (params.nmin == 0) params.nmin = default_nmin(settings.pmin, params.kmax);
  if (params.nmax == 0)
    params.nmax = params.nmin;
  else if (params.nmax < params.nmin)
    refuse("nmin <= nmax is required\n");
  // n = nmax is not searched: such a range searches nothing.
  if (params.nmax == params.nmin) {
    fprintf(stderr, "nmin < nmax is required: %u <= n < %u is empty\n", params.nmin, params.nmax);
    exit_process(-178);
  }
}

// Moves the k range into the residue class k = modshift (mod modulus).
void move_into_class() {
  const uint64_t m = params.modulus;
  params.kmin_quot = params.kmin / m;
  params.kmax_quot = params.kmax / m;
  params.kmin = class_bound(params.kmin);
  params.kmax = class_bound(params.kmax);
}

// The largest j with kmax*2^(j-1) < pmin.
uint32_t initial_nstep() {
  uint32_t nstep = 1;
  if (params.kmax * 2 < settings.pmin)
    for (nstep = 2; (params.kmax << nstep) < settings.pmin;) nstep++;
  return nstep;
}

// The listed terms, marked by the read pass of the file's format.
void read_terms(input_stream &in) {
  if (!term_bitmaps_alloc(input_terms_scanned())) die_errno("malloc");
  bool abcd = params.input_format == file_format::abcd;
  end_unless_done(abcd ? read_abcd_file(&in) : read_newpgen_file(&in));
}

// Without an input file, --unfactored lists the rectangle's terms free of
// small factors (the search's own test of a candidate stays as it is). The
// bitmaps of the terms and of those removed take two bits per term; they are
// refused as an input file's are when they could not fit.
void mark_rectangle() {
  uint64_t bytes = 0;
  if (!term_bitmaps_bytes(&bytes) || bytes > UINT64_MAX / 2 || !term_bitmaps_fit(2 * bytes)) {
    errno = ENOMEM;
    die_errno("malloc");
  }
  if (!term_bitmaps_alloc(bytes * 8)) die_errno("malloc");
  term_bitmaps_mark_rectangle();
}

// The grid client writes under a fixed temporary name; the finished file
// takes the resolved name of factors (search_fini).
void open_factors_file() {
  factors_file_open(variant_grid ? temporary_factors_name : params.factors);
}

}  // namespace

void search_init() {
  if (params.selftest) exit_process(search_selftest());
  params.print_factors = !settings.quiet;
  if (params.factors == nullptr) params.factors = default_factors_name;
  refuse_clashing_files();
  unfactored_check_options();
  input_stream in;
  choose_rectangle(in);
  validate_rectangle();
  move_into_class();
  launch.nstep = initial_nstep();
  fprintf(console(), "nstart=%u, nstep=%u\n", params.nmin, launch.nstep);
  if (params.input != nullptr) {
    read_terms(in);
  } else {
    small_factor_table_init();
    if (params.unfactored != nullptr) mark_rectangle();
  }
  open_factors_file();
  if (terms.bits != nullptr) unfactored_init();
  search_slots_init(settings.nthreads);
  fprintf(console(), "%s initialized: %" PRIu64 " <= k <= %" PRIu64 ", %u <= n < %u\n",
          search_name, params.kmin, params.kmax, params.nmin, params.nmax);
  fflush(console());
}
