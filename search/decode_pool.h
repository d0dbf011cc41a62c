// Threads that share the decoding of the workers' batches with them.
#pragma once
#include <cstdint>

// -D: helper threads asked for; -1 leaves the choice to decode_pool_default.
extern int32_t decode_threads_option;

// The processors this process may run on that no worker keeps busy; none in
// the grid client, whose processor share the BOINC client settles.
uint32_t decode_pool_default(int workers);

// Main thread: starts and joins the helpers (none: every worker decodes alone).
void decode_pool_start(uint32_t threads);
void decode_pool_stop();
uint32_t decode_pool_threads();

// Runs task(context, i) for every i below count, on the calling thread and
// on idle helpers, and returns when all have ended. Tasks of one call may run
// in any order and at once; several workers may call it at the same time.
void decode_pool_run(void (*task)(void *context, uint32_t index), void *context, uint32_t count);
