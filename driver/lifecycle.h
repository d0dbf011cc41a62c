// The parts of the program's life that the standalone and the grid-client
// programs share: settled settings, signal handling and the summary lines.
#pragma once
#include <cstdint>

// pmin, pmax, the checkpoint name, the intervals, the chunk size, the
// process priority and qmax, from the options as read.
void settle_settings();

// The prime table, the search, the checkpoint's resume position and the
// generator there; then the signal handlers and the start of the clocks.
void open_range();

// SIGINT and SIGTERM set flags and stop_requested; nothing else.
void install_signal_handlers();
void restore_signal_handlers();
// Ends the process through the signals that arrived, if any.
void raise_seen_signals();

// "Sieve complete" (the checkpoint is then removed, except under a client)
// or "Sieve incomplete" up to position.
void report_sieve_end(uint64_t position);

void print_summary(uint64_t p);

// The run's end once its workers are gone (failed: one of them failed):
// the final checkpoint, the end lines, then at_end(position) (the host's
// own line or call), the search's end, the tally and the summary. Returns
// the status the process ends with.
int close_range(bool failed, void (*at_end)(uint64_t position));
