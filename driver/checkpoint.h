#pragma once
#include <cstdint>

void make_checkpoint_name();
// The resume position: pmin when there is no usable checkpoint.
uint64_t read_checkpoint();
void write_checkpoint(uint64_t p);
void delete_checkpoint();
