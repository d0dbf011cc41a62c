/*
 * Turns OpenCL status codes into readable text and ends the process when a call has failed. A
 * failing code passed to cl_check is printed, the device state is torn down through
 * gpu_release_all, and the process exits with status 1, so callers continue only after success.
 * The teardown resets each handle and host pointer it frees, which lets it run on a partly built
 * state or a second time.
 */
#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "gpu/gpu.h"

const char *cl_error_text(cl_int code) {
  // Indexed by the negated code, so the order must follow the OpenCL numbering: -5 selects entry
  // 5, "Out of resources".
  static const char *const low[] = {
      "Success!", "Device not found.", "Device not available", "Compiler not available",
      "Memory object allocation failure", "Out of resources", "Out of host memory",
      "Profiling information not available", "Memory copy overlap", "Image format mismatch",
      "Image format not supported", "Program build failure", "Map failure"};
  // Starts at code -30, so -54 selects entry 24, "Invalid work group size". Inserting or dropping
  // an entry would shift every later message.
  static const char *const high[] = {
      "Invalid value", "Invalid device type", "Invalid platform", "Invalid device",
      "Invalid context", "Invalid queue properties", "Invalid command queue",
      "Invalid host pointer", "Invalid memory object", "Invalid image format descriptor",
      "Invalid image size", "Invalid sampler", "Invalid binary", "Invalid build options",
      "Invalid program", "Invalid program executable", "Invalid kernel name",
      "Invalid kernel definition", "Invalid kernel", "Invalid argument index",
      "Invalid argument value", "Invalid argument size", "Invalid kernel arguments",
      "Invalid work dimension", "Invalid work group size", "Invalid work item size",
      "Invalid global offset", "Invalid event wait list", "Invalid event", "Invalid operation",
      "Invalid OpenGL object", "Invalid buffer size", "Invalid mip-map level"};
  // Codes from -13 to -29, below -62 or above zero have no entry and fall through to "Unknown".
  if (code <= 0 && code >= -12) return low[-code];
  if (code <= -30 && code >= -62) return high[-30 - code];
  return "Unknown";
}

void cl_check(cl_int code, const char *what, device_state *state) {
  if (code == CL_SUCCESS) return;
  fprintf(stderr, "Cuda error: %s: %s\n", what, cl_error_text(code));
  gpu_release_all(state);
  exit_process(1);
}

namespace {

// A failed release is reported but does not stop the teardown. It must not go through cl_check,
// which would call gpu_release_all again from within itself.
template <typename Object>
void release(Object *object, cl_int (*release_fn)(Object), const char *message) {
  if (*object != nullptr && release_fn(*object) != CL_SUCCESS) fputs(message, stderr);
  *object = nullptr;
}

}  // namespace

void gpu_release_all(device_state *s) {
  // An event exists only for a batch launched and not read back; its release result is ignored.
  for (batch_buffers &set : s->sets) {
    if (set.flags_read != nullptr) clReleaseEvent(set.flags_read);
    set.flags_read = nullptr;
  }
  release(&s->start_ns, clReleaseKernel, "Error: In clReleaseKernel (start_ns_kernel)\n");
  release(&s->check_more_ns, clReleaseKernel, "Error: In clReleaseKernel (check_more_ns_kernel)\n");
  release(&s->program, clReleaseProgram, "Error: In clReleaseProgram\n");
  for (batch_buffers &set : s->sets)
    for (cl_mem *buffer : {&set.d_P, &set.d_Ps, &set.d_K, &set.d_factor_found})
      release(buffer, clReleaseMemObject, "Error: In clReleaseMemObject (inputBuffer)\n");
  release(&s->queue, clReleaseCommandQueue, "Error: In clReleaseCommandQueue\n");
  release(&s->side_queue, clReleaseCommandQueue, "Error: In clReleaseCommandQueue\n");
  release(&s->context, clReleaseContext, "Error: In clReleaseContext\n");
  // The queue is gone, so no write reads the host copies any more.
  for (batch_buffers &set : s->sets) {
    for (uint64_t **host : {&set.primes, &set.starts, &set.inverses}) {
      free(*host);
      *host = nullptr;
    }
    free(set.flags);
    set.flags = nullptr;
    set.queued = false;
    set.done_taken = false;
  }
  // New kernels have no arguments yet, so -1 makes the next bind_set bind them even for set 0.
  s->bound_set = -1;
  s->oldest = 0;
  s->in_flight = 0;
}
