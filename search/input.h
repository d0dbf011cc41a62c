// The input file: a scan pass that recognises the format and finds the
// ranges of k and n, and a read pass that marks the listed terms in the
// term bitmaps. Each returns 0, or the status the process must end with
// after the message has been printed.
#pragma once
#include <cstdint>

#include "search/input_stream.h"

// Opens params.input into in, finds format and sign from the first header
// and, unless the ranges are all given, the ranges of the file, which are
// merged into params. Leaves the stream rewound.
int scan_input_file(input_stream &in, bool ranges_given);
// With a null stream, the file is opened here. Both close it.
int read_abcd_file(input_stream *in);
int read_newpgen_file(input_stream *in);

// The terms the scan pass counted (0 without a scan pass).
uint64_t input_terms_scanned();
// Prints what the passes left unsearched; nonzero when some listed term of
// the search's class was never searched because reading stopped early.
int input_file_report();
// The end of a read pass that reached the end of the file or stopped short:
// a last line without its line end told, then the report. The grid-client
// build returns the report's status, as its task can only fail then; the
// standalone build searches what was read and returns 0.
int input_read_done(const input_stream &in);
