// The factors file (the grid client's temporary one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

// Opens the file for appending and locks it; a failure ends the process.
void factors_file_open(const char *name);
bool factors_file_empty();
// True when every line written so far is on disk and none was lost.
bool factors_file_sync();
void factors_file_close();
// Appends a line of text; false when it could not be written.
bool factors_file_append(const char *text);
// Renames the closed file to path and makes the rename durable: a crash
// leaves either the old or the new name. Onto another file system it is
// copied beside path first, and path is still whole or absent. False on
// failure (errno set).
bool factors_file_move(const char *path);
// Each line of a plain factors file, without its line end (LF or CR LF).
void factors_file_each_line(const std::function<void(char *line, size_t length)> &visit);
// Starting at p: the lines of [p, pmax) already in the file (an earlier run
// of the range that ended before its checkpoint could cover them) are not
// written again when they are found again.
void factors_file_note_written(uint64_t p, uint64_t pmax);
