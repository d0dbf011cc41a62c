// What the search's start does with an input file, for the in-process
// tests of the readers: the scan pass (header only when every range is
// given), the move into the residue class, the bitmaps and the read pass.
#pragma once
#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"

inline int read_input_passes(bool all_given) {
  input_stream in;
  if (int rc = scan_input_file(in, all_given)) return rc;
  if (params.kmin > params.kmax || params.nmin > params.nmax) return -1;
  params.kmin_quot = params.kmin / params.modulus;
  params.kmax_quot = params.kmax / params.modulus;
  params.kmin = params.kmin_quot * params.modulus + params.modshift;
  params.kmax = params.kmax_quot * params.modulus + params.modshift;
  if (!term_bitmaps_alloc(input_terms_scanned())) return 1;
  return params.input_format == file_format::abcd ? read_abcd_file(&in) : read_newpgen_file(&in);
}
