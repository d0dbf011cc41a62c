// The calls in which the standalone program and the grid client differ:
// the standalone side in driver/standalone.cpp, the grid client's in
// grid/host.cpp; a program links one of them.
#pragma once
#include <cstdio>
#include <string>

// The process's last step, every stream flushed: _exit, or the library's
// finish call.
[[noreturn]] void host_finish(int status);
// Opens a file the run reads (the configuration file, the input file) by
// the name it was given; under the grid client a logical name.
FILE *host_open_for_reading(const char *name);
// The file a name stands for: itself, or a logical name's resolved file;
// false when a logical name cannot be resolved.
bool host_resolve(const char *name, std::string *physical);
// Whether a logical name's file exists and holds something (the grid
// client's output delivered); false for the standalone program.
bool host_output_present(const char *name);
// Whether a grid client runs the task; false for the standalone program.
bool host_under_client();
