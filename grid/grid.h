// The grid client's side of the BOINC API library: start-up, logical file
// names, progress and checkpoint handshake, the device the client assigns
// and the end of the process.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int grid_name_size = 512;

// 0, or the library's failure code. priority is the -z setting.
int grid_init(uint32_t priority);
// Opens a file by its logical name for reading; null when the name cannot
// be resolved or the file opened.
FILE *open_resolved(const char *logical);
// The physical name of a logical one, through a symbolic link to its
// target; false when it cannot be resolved.
bool grid_resolve(const char *logical, char *physical);
// Whether the logical name's file exists and holds something.
bool grid_output_present(const char *logical);
// Whether a client runs the task (the library is not in standalone mode).
bool grid_under_client();
// The processors the client gives the task (its ncpus rounded up, at least
// one); 0 outside a client.
uint32_t grid_processors_allotted();
void grid_fraction_done(double fraction);
// Reports the fraction 1.0 and waits, for a few seconds at most, until the
// library has sent it to the client.
void grid_report_complete();
// Without a GPU from the client, the OpenCL runtime of the processor gets
// the allotment as its thread count, unless one is set. Before the
// platform is opened.
void grid_hold_cpu_runtime();
bool grid_time_to_checkpoint();
void grid_checkpoint_completed();
[[noreturn]] void grid_finish(int status);
// From now on the library's exits (its finish, a quit or an abort from the
// client) leave at once with their status, without the exit handlers that
// the OpenCL driver registered: the device may still be busy, and a quit
// can interrupt the program inside a driver call.
void grid_leave_without_cleanup();

// Ends the task through a temporary exit with the reason: the client starts
// it again later, and nothing of it is reported.
[[noreturn]] void grid_retry_later(const char *reason);
// The OpenCL platform and device the client assigned to this task, as
// opaque handles; false when it assigned none. When OpenCL lacks it, the
// task ends with a temporary exit and the client starts it again later.
bool grid_assigned_opencl(int argc, char **argv, void **platform, void **device);
