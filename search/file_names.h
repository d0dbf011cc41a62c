// The run's files kept apart: no file of the search may be the checkpoint,
// its temporary or its lock, nor one of the others.
#pragma once
#include <string>

// Start of search_init, before any file is opened: a clash ends the process
// with status 1, naming both files.
void refuse_clashing_files();
// The factors file just opened as fd (a dangling link may only now show
// what it leads to): the same check by identity.
void refuse_clashes_of_open_file(const char *name, int fd);
// The same file (by device and inode, once both exist), or the same name in
// the same directory. fd, when not -1, is a's.
bool same_place(const char *a, int fd, const std::string &b);
// A FIFO, a device or anything else that is not (to become) a plain file:
// it is written in place, never replaced.
bool special_file(const char *name);
