// One worker's device work: its buffers, and one batch as a chain of
// check_more_ns launches over the exponent range.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "search/params.h"

namespace {

void create_buffer(device_state *s, cl_mem *buffer, cl_mem_flags flags, size_t size,
                   const char *what) {
  cl_int rc;
  *buffer = clCreateBuffer(s->context, flags, size, nullptr, &rc);
  if (rc != CL_SUCCESS) fprintf(stderr, "%sInsufficient available memory on GPU %d.\n", "", s->device_number);
  cl_check(rc, what, s);
}

void bind_buffer(device_state *s, cl_uint index, cl_mem *buffer, const char *name) {
  struct { cl_kernel kernel; const char *label; } kernels[] = {
      {s->start_ns, "start_ns_kernel"}, {s->check_more_ns, "check_more_ns_kernel"}};
  for (const auto &k : kernels) {
    cl_int rc = clSetKernelArg(k.kernel, index, sizeof(cl_mem), buffer);
    if (rc != CL_SUCCESS) fprintf(stderr, "Error setting %s argument %s\n", k.label, name);
    cl_check(rc, "setting argument", s);
  }
}

void release_pending(device_state *s, const char *what) {
  cl_check(clReleaseEvent(s->pending), what, s);
  s->pending = nullptr;
}

void write_and_wait(device_state *s, cl_mem buffer, const uint64_t *data, uint32_t count,
                    const char *what) {
  cl_check(clEnqueueWriteBuffer(s->queue, buffer, CL_TRUE, 0, count * 8ull, data, 0, nullptr,
                                &s->pending),
           what, s);
  cl_check(clWaitForEvents(1, &s->pending),
           "Waiting for write buffer call to finish. (clWaitForEvents)", s);
}

void set_uint_arg(device_state *s, cl_uint index, uint32_t value) {
  cl_check(clSetKernelArg(s->check_more_ns, index, sizeof(cl_uint), &value),
           "Error: Setting kernel argument. (N)\n", s);
}

// Queues the launches from D_NMIN to nmax, shifting the flags at every
// subsection boundary.
void queue_chain(device_state *s) {
  const uint32_t nmax = params.nmax;
  int c = launch.boundary_cursor;
  uint32_t previous_shift = 2;  // neither 0 nor 1: the first launch sets it
  for (uint64_t n = launch.d_nmin; n < nmax; n += launch.kernel_nstep) {
    release_pending(s, "Release event object. (clReleaseEvent)");
    set_uint_arg(s, 4, (uint32_t)n);
    uint32_t shift = 0;
    if (n >= launch.n_subsection_start[c]) {
      if (n > launch.n_subsection_start[c])
        fprintf(stderr, "Warning: N, %u, > expected N, %u\n", (uint32_t)n,
                launch.n_subsection_start[c]);
      shift = 1;
      c--;
    }
    if (shift != previous_shift) {
      set_uint_arg(s, 5, shift);
      previous_shift = shift;
    }
    cl_check(clEnqueueNDRangeKernel(s->queue, s->check_more_ns, 1, nullptr, &s->global_size,
                                    nullptr, 0, nullptr, &s->pending),
             "kernel 2 invocation", s);
  }
}

void CL_CALLBACK on_chain_done(cl_event, cl_int, void *data) {
  ((device_state *)data)->chain_done.release();
}

// Waits for the last launch of the chain, asking give_up between waits.
// The callback comes exactly once per chain (also on an error), so the
// semaphore never holds a release of an earlier chain; only a chain that
// was given up releases it late, and its state is never used again.
bool wait_for_chain(device_state *s, bool (*give_up)()) {
  const char *what = "Waiting for computation to finish. (clWaitForEvents)";
  if (give_up != nullptr) {
    cl_check(clSetEventCallback(s->pending, CL_COMPLETE, on_chain_done, s), what, s);
    cl_check(clFlush(s->queue), what, s);
    while (!s->chain_done.try_acquire_for(std::chrono::milliseconds(50)))
      if (give_up()) return false;
  }
  // Reports a failed chain; returns at once when it has ended.
  cl_check(clWaitForEvents(1, &s->pending), what, s);
  return true;
}

}  // namespace

uint32_t gpu_thread_setup(int device, device_state *s) {
  if (settings.pmin <= (1ull << 32)) {
    print_stderr("Error: PMin is too small, <= 2^32!\n");
    exit_process(1);
  }
  if (gpu_device_setup(device, s) != 0) exit_process(-150);
  printf("cthread_count = %u\n", s->cthread_count);
  const size_t n = s->cthread_count;
  create_buffer(s, &s->d_P, CL_MEM_READ_ONLY, n * 8, "Creating buffer d_P");
  bind_buffer(s, 0, &s->d_P, "d_P");
  create_buffer(s, &s->d_Ps, CL_MEM_READ_WRITE, n * 8, "Creating buffer d_Ps");
  bind_buffer(s, 1, &s->d_Ps, "d_Ps");
  create_buffer(s, &s->d_K, CL_MEM_READ_WRITE, n * 8, "Creating buffer d_K");
  bind_buffer(s, 2, &s->d_K, "d_K");
  create_buffer(s, &s->d_factor_found, CL_MEM_READ_WRITE, n * 4, "Creating buffer d_factor_found");
  bind_buffer(s, 3, &s->d_factor_found, "d_factor_found");
  s->global_size = n / params.vecsize;
  return s->cthread_count;
}

void gpu_launch_batch(device_state *s, const uint64_t *primes, uint32_t count,
                      const uint64_t *starts, const uint64_t *inverses) {
  // An empty exponent range has nothing to test: the flags read back are 0.
  if (launch.d_nmin >= params.nmax) return;
  write_and_wait(s, s->d_P, primes, count, "cudaMemcpy");
  if (starts == nullptr) {
    cl_check(clEnqueueNDRangeKernel(s->queue, s->start_ns, 1, nullptr, &s->global_size, nullptr, 0,
                                    nullptr, nullptr),
             "kernel invocation", s);
  } else {
    release_pending(s, "Release event object. (clReleaseEvent)");
    write_and_wait(s, s->d_K, starts, count, "cudaMemcpy 2");
    release_pending(s, "Release event object. (clReleaseEvent)");
    write_and_wait(s, s->d_Ps, inverses, count, "cudaMemcpy 3");
  }
  queue_chain(s);
  s->launched = true;
}

int gpu_read_flags(device_state *s, uint32_t *flags, uint32_t count, bool (*give_up)()) {
  if (!s->launched) {
    memset(flags, 0, count * sizeof(uint32_t));
    return 0;
  }
  if (!wait_for_chain(s, give_up)) return -1;
  s->launched = false;
  release_pending(s, "Release event object 2. (clReleaseEvent)");
  cl_event read;
  cl_check(clEnqueueReadBuffer(s->queue, s->d_factor_found, CL_TRUE, 0, count * 4ull, flags, 0,
                               nullptr, &read),
           "Retrieving results", s);
  cl_check(clWaitForEvents(1, &read), "Waiting for results read. (clWaitForEvents)", s);
  cl_check(clReleaseEvent(read), "Release event object 3. (clReleaseEvent)", s);
  return 0;
}
