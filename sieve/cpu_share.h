// The processors a grid task is allotted, as tokens shared by the threads
// that compute for it, when its device computes on the processor too: a
// sieving thread holds one while it sieves a block, the worker while it
// fills and decodes batches, and the device, on the worker's behalf, from a
// batch's enqueue until its flags are read. A token is held only around
// computing, never across a wait for another thread, so no holder waits for
// one who waits for it. Without an allotment, or with a GPU, every call
// does nothing.
#pragma once
#include <cstdint>

// The allotment (0: none, as in the standalone program). Before the device.
void cpu_share_allot(uint32_t processors);
// The device is known: a device on the processor with `threads` threads
// (its compute units) turns the sharing on. The device counts as that many
// processors, and no more than the allotment less one (one with one).
// Before its first batch.
void cpu_share_device(bool on_processor, uint32_t threads);
// The calling thread computes from now on, until it releases; a hold while
// it holds does nothing.
void cpu_share_hold();
void cpu_share_release();
// Around a wait inside a held stretch: the token is given up meanwhile.
bool cpu_share_pause();
void cpu_share_resume(bool held);
// A batch is about to be queued on the device: its tokens, until the
// batch's read has completed (the call from the read's completion callback).
// The caller's own token is given up, and whether it held one returned: it
// resumes once the batch is queued, so with one processor it computes again
// when the batch is done.
bool cpu_share_device_take();
void cpu_share_device_done();
