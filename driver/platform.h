// Clocks and priorities of the host system.
#pragma once
#include <cstdint>

uint64_t wall_clock_us();
uint64_t process_cpu_us();  // kernel plus user time of all threads

// priority: 0 leaves it alone; otherwise nice + 1, taken in three bands.
void set_process_priority(uint32_t priority);
void set_thread_priority(uint32_t priority);
