// The input file: a scan pass that recognises the format and finds the
// ranges of k and n, and a read pass that marks the listed terms in the
// term bitmaps. Each returns 0, or the status the process must end with
// after the message has been printed.
#pragma once
#include "search/input_stream.h"

// Opens params.input into in, finds format, sign and ranges, merges them
// into params and leaves the stream rewound.
int scan_input_file(input_stream &in);
// With a null stream, the file is opened here. Both close it.
int read_abcd_file(input_stream *in);
int read_newpgen_file(input_stream *in);
