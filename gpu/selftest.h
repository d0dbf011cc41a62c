// The known-answer self-test of a device: the kernel program built for
// small cases whose flag words are known exactly (gpu/known_flags.h), run
// on the device and compared word for word.
#pragma once
#include "gpu/gpu.h"

// The short form, for the variant the run will use, on the device a worker
// will use: opens the device, tests it and releases it again (the worker
// opens it on its own thread), and leaves the run's launch parameters
// untouched.
// A failing device is refused: the message, then gpu_refuse_device or the
// status -150.
void gpu_check_device(int device);
// --selftest: every case the runs of this program can use on the device,
// a line per case. Returns the number of failed cases.
int gpu_selftest(int device);
// The grid client's reaction to a refused device; returns only when null.
extern void (*gpu_refuse_device)(const char *reason);
