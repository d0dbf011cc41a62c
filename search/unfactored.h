// The listed terms left without a factor: which were removed, how many,
// the file that lists the rest (--unfactored), and the removal rate.
#pragma once
#include <cstdint>

// Start of search_init, the names checked: without an input file the twin
// search needs a class of odd k; a FIFO or a device is opened now and written at the end only.
void unfactored_check_options();
// After the term bitmaps are filled and the factors file is opened: counts
// the listed terms and removes those the factors file already names.
void unfactored_init();
// The run starts: what it finds from here on is its own.
void unfactored_start();
// A factor of the term (k, n) was reported (under the output lock).
void unfactored_note(uint64_t k, uint32_t n);
// The checkpoint about to be written stands for every p below p: the depth
// of a NewPGen file written after it.
void unfactored_note_position(uint64_t p);
// At every checkpoint, factors file synced: rewrites the file atomically
// (a FIFO or a device: writes it at the run's last checkpoint).
void unfactored_write();
// At the end: "N terms remain of M"; frees the bitmap. Nonzero when the
// last write of the file failed.
int unfactored_fini();
// Writes the remaining terms to path, atomically; false (errno set) on failure.
bool unfactored_write_file(const char *path);
