// Kept apart: the library's OpenCL header declares the OpenCL types itself.
#include "boinc_api.h"
#include "boinc_opencl.h"

#include <cstdio>

#include <unistd.h>

#include "grid/grid.h"

namespace {

// Seconds before the client may start the task again.
constexpr int retry_delay = 300;

}  // namespace

void grid_retry_later(const char *reason) {
  fprintf(stderr, "%s; the task is given back to the client.\n", reason);
  fflush(nullptr);
  grid_leave_without_cleanup();
  boinc_temporary_exit(retry_delay, reason);
  _exit(0);  // not reached: the library leaves the process
}

bool grid_assigned_opencl(int argc, char **argv, void **platform, void **device) {
  APP_INIT_DATA init_data;
  boinc_get_init_data(init_data);
  const APP_INIT_DATA *data = &init_data;
  if (data->gpu_type[0] == '\0') return false;
  cl_platform_id p = nullptr;
  cl_device_id d = nullptr;
  // Another device would turn a GPU task into a hidden processor job: the
  // GPU goes back to the client, which tries again later or elsewhere.
  if (boinc_get_opencl_ids(argc, argv, 0, &d, &p) != 0 || d == nullptr) {
    char reason[256];
    snprintf(reason, sizeof reason, "The client assigned %s GPU %d, which OpenCL does not list",
             data->gpu_type, data->gpu_device_num);
    grid_retry_later(reason);
  }
  fprintf(stderr, "Using the device the client assigned: %s GPU %d.\n", data->gpu_type,
          data->gpu_device_num);
  *platform = p;
  *device = d;
  return true;
}
