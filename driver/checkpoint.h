#pragma once
#include <cstdint>

void make_checkpoint_name();
// Takes the checkpoint's name for this run, or ends the process when
// another run holds it. Let go when the process ends.
void lock_checkpoint();
// The resume position: pmin when there is no usable checkpoint.
uint64_t read_checkpoint();
enum class checkpoint_result { written, not_written, refused };
// refused: the application could not vouch for its factors; the checkpoint
// on disk stays as it was. Every failure is reported on standard error.
checkpoint_result write_checkpoint(uint64_t p);
// The checkpoint, its temporary and its lock: a run that completes leaves
// none of them.
void delete_checkpoint();
