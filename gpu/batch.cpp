// One worker's device work: its sets of buffers, and one batch as
// non-blocking writes (on a CPU device an unmap of buffers that are the
// host's memory), a chain of check_more_ns launches over the exponent range
// and a non-blocking read of the flags (a map), all queued in one go.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "search/params.h"
#include "sieve/cpu_share.h"

namespace {

int set_index(const device_state *s, const batch_buffers &set) { return (int)(&set - s->sets); }

void create_buffer(device_state *s, cl_mem *buffer, cl_mem_flags flags, size_t size,
                   const char *what, void *host_memory = nullptr) {
  cl_int rc;
  *buffer = clCreateBuffer(s->context, flags, size, host_memory, &rc);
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

// Arguments are taken when a kernel is queued, so the set is bound before
// its batch's launches.
void bind_set(device_state *s, int index) {
  if (s->bound_set == index) return;
  batch_buffers &set = s->sets[index];
  bind_buffer(s, 0, &set.d_P, "d_P");
  bind_buffer(s, 1, &set.d_Ps, "d_Ps");
  bind_buffer(s, 2, &set.d_K, "d_K");
  bind_buffer(s, 3, &set.d_factor_found, "d_factor_found");
  s->bound_set = index;
}

// Page-aligned, which is more than any device's base address alignment, so
// that a CL_MEM_USE_HOST_PTR buffer can be the very same memory.
constexpr size_t host_alignment = 4096;

template <typename T>
T *host_copy(uint32_t count) {
  const size_t size = (count * sizeof(T) + host_alignment - 1) / host_alignment * host_alignment;
  T *memory = (T *)aligned_alloc(host_alignment, size);
  if (memory == nullptr) die_errno("malloc");
  return memory;
}

// A CL_MEM_ALLOC_HOST_PTR buffer, mapped for good: memory the device's
// transfers reach without a staging copy.
template <typename T>
T *mapped_copy(device_state *s, cl_mem *buffer, uint32_t count, const char *what) {
  create_buffer(s, buffer, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, count * sizeof(T), what);
  cl_int rc;
  void *memory = clEnqueueMapBuffer(s->queue, *buffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0,
                                    count * sizeof(T), 0, nullptr, nullptr, &rc);
  cl_check(rc, what, s);
  return (T *)memory;
}

// Under the CPU rules the primes' and the flags' buffers are
// CL_MEM_USE_HOST_PTR buffers over the host copies: on a CPU device the two
// are one memory, so that neither the unmap that hands them to the device
// before a batch nor the map that returns them after copies anything. The
// residues stay on the device: start_ns writes them there (a caller's are
// written as before). A set's buffers are created with its first batch,
// whose primes are then their initial contents: a map at any other time
// would wait behind the batches on the device.
void create_shared_buffers(device_state *s, batch_buffers &set, uint32_t count) {
  const struct { cl_mem *buffer; void *memory; size_t size; const char *what; } parts[] = {
      {&set.d_P, set.primes, count * 8ull, "Creating buffer d_P"},
      {&set.d_factor_found, set.flags, gpu_flag_words(count) * 4ull,
       "Creating buffer d_factor_found"}};
  for (const auto &part : parts)
    create_buffer(s, part.buffer, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, part.size, part.what,
                  part.memory);
  create_buffer(s, &set.d_Ps, CL_MEM_READ_WRITE, count * 8ull, "Creating buffer d_Ps");
  create_buffer(s, &set.d_K, CL_MEM_READ_WRITE, count * 8ull, "Creating buffer d_K");
  // The kernels' arguments may still name the set's absent buffers.
  if (s->bound_set == set_index(s, set)) s->bound_set = -1;
}

// A shared buffer back to the host: the map of such a buffer returns its
// host memory.
void map_shared(device_state *s, cl_command_queue queue, cl_mem buffer, void *memory, size_t size,
                cl_bool blocking, cl_event *done, const char *what) {
  cl_int rc;
  void *mapped = clEnqueueMapBuffer(queue, buffer, blocking, CL_MAP_READ | CL_MAP_WRITE, 0, size, 0,
                                    nullptr, done, &rc);
  cl_check(rc, what, s);
  if (mapped != memory) cl_check(CL_INVALID_HOST_PTR, what, s);
}

// The set of the set-up: created idle and mapped at once, so that the
// kernels' arguments name real buffers from the start.
void create_first_shared_set(device_state *s, batch_buffers &set, uint32_t count) {
  create_shared_buffers(s, set, count);
  const struct { cl_mem buffer; void *memory; size_t size; } parts[] = {
      {set.d_P, set.primes, count * 8ull},
      {set.d_factor_found, set.flags, gpu_flag_words(count) * 4ull}};
  for (const auto &part : parts)
    map_shared(s, s->queue, part.buffer, part.memory, part.size, CL_TRUE, nullptr,
               "Mapping host memory");
  set.host_owned = true;
}

void create_shared_set(device_state *s, batch_buffers &set, uint32_t count) {
  set.primes = host_copy<uint64_t>(count);
  set.starts = host_copy<uint64_t>(count);
  set.inverses = host_copy<uint64_t>(count);
  set.flags = host_copy<uint32_t>(gpu_flag_words(count));
  if (set_index(s, set) == 0 && s->in_flight == 0) create_first_shared_set(s, set, count);
}

void create_set(device_state *s, batch_buffers &set, size_t n) {
  if (s->shared_host) {
    create_shared_set(s, set, (uint32_t)n);
    return;
  }
  create_buffer(s, &set.d_P, CL_MEM_READ_ONLY, n * 8, "Creating buffer d_P");
  create_buffer(s, &set.d_Ps, CL_MEM_READ_WRITE, n * 8, "Creating buffer d_Ps");
  create_buffer(s, &set.d_K, CL_MEM_READ_WRITE, n * 8, "Creating buffer d_K");
  const uint32_t count = (uint32_t)n;
  create_buffer(s, &set.d_factor_found, CL_MEM_READ_WRITE, gpu_flag_words(count) * 4ull,
                "Creating buffer d_factor_found");
  if (s->mapped_host) {
    set.primes = mapped_copy<uint64_t>(s, &set.h_primes, count, "Mapping host memory (primes)");
    set.starts = mapped_copy<uint64_t>(s, &set.h_starts, count, "Mapping host memory (residues)");
    set.inverses =
        mapped_copy<uint64_t>(s, &set.h_inverses, count, "Mapping host memory (inverses)");
    set.flags = mapped_copy<uint32_t>(s, &set.h_flags, gpu_flag_words(count),
                                      "Mapping host memory (flags)");
    return;
  }
  set.primes = host_copy<uint64_t>(count);
  set.starts = host_copy<uint64_t>(count);
  set.inverses = host_copy<uint64_t>(count);
  set.flags = host_copy<uint32_t>(gpu_flag_words(count));
}

// Sets are created when first used: a worker that keeps few batches ahead
// never pays for the others, which matters for large CPU batches.
batch_buffers &set_at(device_state *s, int index) {
  batch_buffers &set = s->sets[index];
  if (set.primes == nullptr) create_set(s, set, s->cthread_count);
  return set;
}

// Copies the caller's array and queues its write without waiting: the
// copy stays untouched until this set's batch has been read back.
void write_buffer(device_state *s, cl_command_queue queue, cl_mem buffer, uint64_t *copy,
                  const uint64_t *data, uint32_t count, const char *what) {
  if (copy != data) memcpy(copy, data, count * 8ull);
  cl_check(clEnqueueWriteBuffer(queue, buffer, CL_FALSE, 0, count * 8ull, copy, 0, nullptr,
                                nullptr),
           what, s);
}

void set_uint_arg(device_state *s, cl_uint index, uint32_t value) {
  cl_check(clSetKernelArg(s->check_more_ns, index, sizeof(cl_uint), &value),
           "Error: Setting kernel argument. (N)\n", s);
}

// The CPU form's first launch computes the starting residues itself.
void set_starts_here(device_state *s, bool here) {
  const cl_uint value = here ? 1 : 0;
  cl_check(clSetKernelArg(s->check_more_ns, starts_here_argument(params.kmin, params.kmax),
                          sizeof value, &value),
           "Error: Setting kernel argument. (starts_here)\n", s);
}

void queue_kernel(device_state *s, cl_command_queue queue, cl_kernel kernel, size_t global_size,
                  const char *what) {
  cl_check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global_size,
                                  s->local_size == 0 ? nullptr : &s->local_size, 0, nullptr,
                                  nullptr),
           what, s);
}

// Queues the launches from D_NMIN to nmax, shifting the flags at every
// subsection boundary.
void queue_chain(device_state *s, cl_command_queue queue, size_t global_size, bool starts_here) {
  const uint32_t nmax = params.nmax;
  int c = launch.boundary_cursor;
  uint32_t previous_shift = 2;  // neither 0 nor 1: the first launch sets it
  for (uint64_t n = launch.d_nmin; n < nmax; n += launch.kernel_nstep) {
    if (launch.cpu_form) set_starts_here(s, starts_here && n == launch.d_nmin);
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
    queue_kernel(s, queue, s->check_more_ns, global_size, "kernel 2 invocation");
  }
}

// The primes and the flags from the host to the device. The caller's primes
// are copied unless they are the set's own (gpu_next_arrays).
void send_shared(device_state *s, cl_command_queue queue, batch_buffers &set,
                 const uint64_t *primes, uint32_t count) {
  if (set.primes != primes) memcpy(set.primes, primes, count * 8ull);
  if (set.d_P == nullptr) {
    create_shared_buffers(s, set, s->cthread_count);
    return;
  }
  for (const auto &part : {std::pair<cl_mem, void *>{set.d_P, set.primes},
                           std::pair<cl_mem, void *>{set.d_factor_found, set.flags}})
    cl_check(clEnqueueUnmapMemObject(queue, part.first, part.second, 0, nullptr, nullptr),
             "Handing the buffers to the device (clEnqueueUnmapMemObject)", s);
  set.host_owned = false;
}

// ... and back, after the batch's launches: the flags' map comes last, so
// its event tells that both are the host's again.
void take_back_shared(device_state *s, cl_command_queue queue, batch_buffers &set, uint32_t count) {
  const struct { cl_mem buffer; void *memory; size_t size; cl_event *done; } parts[] = {
      {set.d_P, set.primes, count * 8ull, nullptr},
      {set.d_factor_found, set.flags, gpu_flag_words(count) * 4ull, &set.flags_read}};
  for (const auto &part : parts)
    map_shared(s, queue, part.buffer, part.memory, part.size, CL_FALSE, part.done,
               "Retrieving results");
  set.host_owned = true;  // once flags_read has ended
}

void CL_CALLBACK on_flags_read(cl_event, cl_int, void *data) {
  cpu_share_device_done();
  ((batch_buffers *)data)->done.release();
}

// Waits for the batch's flags, asking give_up between waits. The callback
// comes exactly once per batch (also on an error), so the semaphore never
// holds a release of an earlier batch of this set; only a batch that was
// given up releases it late, and its state is never used again.
bool wait_for_flags(device_state *s, batch_buffers &set, bool (*give_up)()) {
  const char *what = "Waiting for computation to finish. (clWaitForEvents)";
  if (!set.done_taken) {
    const bool held = cpu_share_pause();
    if (give_up == nullptr) {
      set.done.acquire();
    } else {
      while (!set.done.try_acquire_for(std::chrono::milliseconds(50)))
        if (give_up()) return false;
    }
    cpu_share_resume(held);
    set.done_taken = true;
  }
  // Reports a failed batch; returns at once when it has ended.
  cl_check(clWaitForEvents(1, &set.flags_read), what, s);
  return true;
}

}  // namespace

uint32_t gpu_thread_setup(int device, device_state *s) {
  if (settings.pmin <= (1ull << 32)) {
    print_stderr("Error: PMin is too small, <= 2^32!\n");
    exit_process(1);
  }
  if (gpu_device_setup(device, s) != 0) exit_process(-150);
  cpu_share_device(s->cpu, s->compute_units);
  fprintf(console(), "cthread_count = %u\n", s->cthread_count);
  if (launch.cpu_form) set_starts_here(s, false);
  set_at(s, 0);
  bind_set(s, 0);
  return s->cthread_count;
}

uint32_t gpu_launch_size(const device_state *s, uint32_t count) {
  if (!launch.cpu_schedule || count == 0) return s->cthread_count;
  const uint32_t quantum =
      launch.lanes * launch.chains * (uint32_t)(s->local_size == 0 ? 1 : s->local_size);
  const uint32_t size = (count + quantum - 1) / quantum * quantum;
  return size < s->cthread_count ? size : s->cthread_count;
}

void gpu_launch_batch(device_state *s, const uint64_t *primes, uint32_t count,
                      const uint64_t *starts, const uint64_t *inverses) {
  if (s->in_flight == buffer_sets) {
    fprintf(stderr, "Error: more than %d batches launched on device %d.\n", buffer_sets,
            s->device_number);
    exit_process(1);
  }
  const int index = (s->oldest + s->in_flight) % buffer_sets;
  batch_buffers &set = set_at(s, index);
  s->in_flight++;
  set.queued = false;
  set.count = count;
  // An empty exponent range has nothing to test: the flags read back are 0.
  if (launch.d_nmin >= params.nmax) return;
  cl_command_queue queue = s->side_queue != nullptr && index % 2 == 1 ? s->side_queue : s->queue;
  if (s->shared_host) send_shared(s, queue, set, primes, count);
  bind_set(s, index);
  const bool held = cpu_share_device_take();
  if (!s->shared_host)
    write_buffer(s, queue, set.d_P, set.primes, primes, count, "Writing the primes (clEnqueueWriteBuffer)");
  if (starts != nullptr) {
    write_buffer(s, queue, set.d_K, set.starts, starts, count, "Writing the residues (clEnqueueWriteBuffer)");
    write_buffer(s, queue, set.d_Ps, set.inverses, inverses, count, "Writing the inverses (clEnqueueWriteBuffer)");
  } else if (!launch.cpu_form) {
    queue_kernel(s, queue, s->start_ns, count / (launch.lanes * launch.chains), "kernel invocation");
  }
  queue_chain(s, queue, count / (launch.lanes * launch.chains), starts == nullptr);
  if (s->shared_host)
    take_back_shared(s, queue, set, count);
  else
    cl_check(clEnqueueReadBuffer(queue, set.d_factor_found, CL_FALSE, 0,
                                 gpu_flag_words(count) * 4ull, set.flags, 0, nullptr,
                                 &set.flags_read),
             "Retrieving results", s);
  cl_check(clSetEventCallback(set.flags_read, CL_COMPLETE, on_flags_read, &set),
           "Retrieving results", s);
  cl_check(clFlush(queue), "Retrieving results", s);
  set.queued = true;
  cpu_share_resume(held);
}

uint32_t gpu_flag_group() { return launch.cpu_form ? launch.lanes * launch.chains : 0; }

uint32_t gpu_flag_words(uint32_t count, uint32_t group) {
  return group == 0 ? count : count + count / group;
}

int gpu_take_flags(device_state *s, const uint32_t **flags, uint32_t *count,
                   bool (*give_up)()) {
  *flags = nullptr;
  *count = 0;
  if (s->in_flight == 0) return 0;
  batch_buffers &set = s->sets[s->oldest];
  if (set.queued) {
    if (!wait_for_flags(s, set, give_up)) return -1;
    set.done_taken = false;
    cl_check(clReleaseEvent(set.flags_read), "Release event object 3. (clReleaseEvent)", s);
    set.flags_read = nullptr;
    set.queued = false;
    *flags = set.flags;
    *count = set.count;
  }
  s->oldest = (s->oldest + 1) % buffer_sets;
  s->in_flight--;
  return 0;
}

int gpu_read_flags(device_state *s, uint32_t *flags, uint32_t count, bool (*give_up)()) {
  const uint32_t *taken;
  uint32_t launched;
  if (gpu_take_flags(s, &taken, &launched, give_up) != 0) return -1;
  const uint32_t copied = count < launched ? count : launched;
  if (copied > 0) memcpy(flags, taken, copied * sizeof(uint32_t));
  memset(flags + copied, 0, (count - copied) * sizeof(uint32_t));
  return 0;
}

batch_arrays gpu_next_arrays(device_state *s) {
  batch_buffers &set = set_at(s, (s->oldest + s->in_flight) % buffer_sets);
  return {set.primes, set.starts, set.inverses};
}

namespace {

// Over a long range a CPU device takes longer per prime than the sieve:
// it is always busy.
bool cpu_device_is_slower(const device_state *s) {
  return launch.cpu_schedule && s->cpu && cpu_range_is_long(launch.d_nmin, params.nmax);
}

}  // namespace

// On a CPU device the processor's time is the device's: start_ns's ladder,
// all chains in lockstep, costs a fifth of the worker's one prime at a time.
bool gpu_device_computes_starts(const device_state *s) { return launch.cpu_schedule && s->cpu; }

// Three on a slow CPU device: while the worker takes back one batch and
// fills the next (milliseconds for a CPU-sized batch), the device still has
// two, one to run and one for the threads that the first one's last
// work-groups leave idle. With two it ran dry between batches.
int gpu_batches_ahead(const device_state *s) { return cpu_device_is_slower(s) ? 3 : buffer_sets; }

int gpu_batches_in_flight(const device_state *s) { return s->in_flight; }

bool gpu_flags_ready(device_state *s) {
  if (s->in_flight == 0) return false;
  batch_buffers &set = s->sets[s->oldest];
  if (!set.queued || set.done_taken) return true;
  set.done_taken = set.done.try_acquire();
  return set.done_taken;
}

int gpu_last_set(const device_state *s) {
  return (s->oldest + s->in_flight + buffer_sets - 1) % buffer_sets;
}
