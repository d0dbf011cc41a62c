#pragma once
#include <cstddef>
#include <cstdint>

// The speed part of the progress line: rate in p per microsecond.
void format_speed(char *out, size_t size, double rate_per_us);
struct search_counts;
// found: what the run has removed so far, for the line's end.
void report_status(uint64_t now, uint64_t cpu, uint64_t p, const search_counts &found);
