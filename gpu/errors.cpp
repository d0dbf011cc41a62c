/*
 * Turns OpenCL status codes into text, ends the process on a failed call, and takes a device_state
 * apart. Code after cl_check runs only on success, since a failure is printed, the state released
 * and the process ended. The release first waits for the queues and the flags' callbacks, then
 * unmaps host memory while its queue and buffers still exist, releases the OpenCL objects, and
 * frees the host copies last. If a queue fails to finish, the host memory is neither unmapped nor
 * freed.
 */
#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "gpu/gpu.h"

// The negated code is the index: -5 gives low[5], "Out of resources", and -34 gives high[4],
// "Invalid context". Entries must keep the order of the codes. The gap from -13 to -29 and codes
// below -62 give "Unknown".
const char *cl_error_text(cl_int code) {
  static const char *const low[] = {
      "Success!", "Device not found.", "Device not available", "Compiler not available",
      "Memory object allocation failure", "Out of resources", "Out of host memory",
      "Profiling information not available", "Memory copy overlap", "Image format mismatch",
      "Image format not supported", "Program build failure", "Map failure"};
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
  if (code <= 0 && code >= -12) return low[-code];
  if (code <= -30 && code >= -62) return high[-30 - code];
  return "Unknown";
}

// On a failure state must not be null, as gpu_release_all reads it. The release only prints its
// own errors and never calls back here, so a failure cannot recurse.
void cl_check(cl_int code, const char *what, device_state *state) {
  if (code == CL_SUCCESS) return;
  fprintf(stderr, "OpenCL error: %s: %s\n", what, cl_error_text(code));
  gpu_release_all(state);
  exit_process(1);
}

namespace {

// A failure is reported but does not stop the rest of the release. The handle becomes null either
// way, so a second release skips it.
template <typename Object>
void release(Object *object, cl_int (*release_fn)(Object), const char *message) {
  if (*object != nullptr && release_fn(*object) != CL_SUCCESS) fputs(message, stderr);
  *object = nullptr;
}

// Whether every queue has run all it was given: only then are the host
// copies and the flags' callbacks done with.
bool finish_queues(device_state *s) {
  bool idle = true;
  for (cl_command_queue queue : {s->queue, s->side_queue})
    if (queue != nullptr && clFinish(queue) != CL_SUCCESS) idle = false;
  if (!idle) return false;
  // The callback of a finished batch may still be on its way.
  for (batch_buffers &set : s->sets) {
    // Each batch releases its semaphore once. If gpu_flags_ready or wait_for_flags has already
    // taken that release, acquiring again would block for good.
    if (set.queued && !set.done_taken) set.done.acquire();
    set.done_taken = false;
  }
  return true;
}

void unmap_host_copies(device_state *s) {
  for (batch_buffers &set : s->sets) {
    void *copies[] = {set.primes, set.starts, set.inverses, set.flags};
    cl_mem buffers[] = {set.h_primes, set.h_starts, set.h_inverses, set.h_flags};
    if (s->shared_host) {
      // A set that the device holds, or whose buffers were never created, has no mapping to undo.
      if (!set.host_owned) continue;
      buffers[0] = set.d_P, buffers[1] = buffers[2] = nullptr, buffers[3] = set.d_factor_found;
    }
    for (int i = 0; i < 4; i++)
      if (buffers[i] != nullptr && copies[i] != nullptr)
        clEnqueueUnmapMemObject(s->queue, buffers[i], copies[i], 0, nullptr, nullptr);
  }
  // The unmaps above are only queued; they must have run before the buffers are released and the
  // memory is freed.
  clFinish(s->queue);
}

void free_host_copies(device_state *s) {
  for (batch_buffers &set : s->sets) {
    // Mapped copies belong to the h_ buffers and did not come from aligned_alloc, so they are not
    // freed here, only forgotten.
    if (!s->mapped_host) {
      for (uint64_t *host : {set.primes, set.starts, set.inverses}) free(host);
      free(set.flags);
    }
    // set_at takes null primes for a set not yet created, so a state set up again gets new memory.
    set.primes = set.starts = set.inverses = nullptr;
    set.flags = nullptr;
  }
}

}  // namespace

void gpu_release_all(device_state *s) {
  // A queue that fails to finish may still use the host copies: they are
  // then left to the end of the process, which follows such an error.
  const bool idle = finish_queues(s);
  if (idle && (s->mapped_host || s->shared_host) && s->queue != nullptr) unmap_host_copies(s);
  for (batch_buffers &set : s->sets) {
    if (set.flags_read != nullptr) clReleaseEvent(set.flags_read);
    set.flags_read = nullptr;
  }
  release(&s->start_ns, clReleaseKernel, "Error: In clReleaseKernel (start_ns_kernel)\n");
  release(&s->check_more_ns, clReleaseKernel, "Error: In clReleaseKernel (check_more_ns_kernel)\n");
  release(&s->program, clReleaseProgram, "Error: In clReleaseProgram\n");
  for (batch_buffers &set : s->sets)
    for (cl_mem *buffer : {&set.d_P, &set.d_Ps, &set.d_K, &set.d_factor_found, &set.h_primes,
                           &set.h_starts, &set.h_inverses, &set.h_flags})
      release(buffer, clReleaseMemObject, "Error: In clReleaseMemObject (inputBuffer)\n");
  release(&s->queue, clReleaseCommandQueue, "Error: In clReleaseCommandQueue\n");
  release(&s->side_queue, clReleaseCommandQueue, "Error: In clReleaseCommandQueue\n");
  release(&s->context, clReleaseContext, "Error: In clReleaseContext\n");
  // Only after the buffers are gone: under the CPU rules d_P and d_factor_found lie over this very
  // memory.
  if (idle) free_host_copies(s);
  for (batch_buffers &set : s->sets) {
    set.queued = false;
    set.done_taken = false;
    set.host_owned = false;
  }
  // Otherwise bind_set would take new kernels for already bound and skip setting their arguments.
  s->bound_set = -1;
  s->oldest = 0;
  s->in_flight = 0;
}
