// The GPU engine: device set-up and program build, per-thread device state,
// and the launch of one batch as a chain of kernel launches over n.
#pragma once
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstdint>
#include <semaphore>
#include <string>
#include <vector>

// Process-wide, settled once by the first device set-up; read-only after.
struct launch_parameters {
  uint32_t nstep = 0;         // set by the search's init, adjusted by the set-up
  uint32_t kernel_nstep = 0;  // D_KERNEL_NSTEP
  uint32_t d_nmin = 0;        // D_NMIN
  uint32_t bbits = 0;         // D_BBITS
  uint64_t r0 = 0;            // d_r0
  uint32_t lanes = 0;         // VECSIZE of the device program
  uint32_t chains = 1;        // vectors of lanes per work-item
  bool cpu_form = false;      // the program's form for CPU devices (D_CHAINS)
  bool cpu_schedule = false;  // the CPU device rules: launch span, batch size, lanes
  bool ifma52 = false;        // D_IFMA52: the loop's high products by AVX-512 IFMA
  std::string program_text;
  uint32_t n_subsection_start[9] = {};
  int boundary_cursor = 0;
  bool settled = false;
};

extern launch_parameters launch;

// Whether a device of this OpenCL type gets the CPU rules; tests set it to
// false to run the GPU rules on a CPU device.
extern bool gpu_cpu_rules_allowed;

// Several batches can be on a device at once, each in its own set of
// buffers: the next batch is written and queued while the ones before still
// run, and a burst of batches (the primes of a freshly sieved block) is
// queued without waiting, so the worker goes back to sieving.
constexpr int buffer_sets = 6;

struct batch_buffers {
  cl_mem d_P = nullptr, d_Ps = nullptr, d_K = nullptr, d_factor_found = nullptr;
  // Host copies the non-blocking writes read from and the flags' read fills
  // (under the CPU rules the primes and the flags are d_P's and
  // d_factor_found's own memory).
  uint64_t *primes = nullptr, *starts = nullptr, *inverses = nullptr;
  uint32_t *flags = nullptr;
  // GPU rules: the host copies are these CL_MEM_ALLOC_HOST_PTR buffers,
  // mapped once, so that the transfers need no staging copy.
  cl_mem h_primes = nullptr, h_starts = nullptr, h_inverses = nullptr, h_flags = nullptr;
  cl_event flags_read = nullptr;  // the batch's last command
  uint32_t count = 0;             // primes launched
  bool queued = false;            // a chain is queued (not for an empty range)
  bool host_owned = false;        // CPU rules: d_P and d_factor_found are mapped, the host's
  bool done_taken = false;        // done was acquired by gpu_flags_ready
  std::binary_semaphore done{0};  // released by the device when flags_read ends
};

struct device_state {
  int device_number = 0;
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  cl_command_queue queue = nullptr;
  // CPU devices: batches of odd sets go here, so that one batch's writes
  // and read, which a CPU device runs on one thread, overlap the kernels
  // of the batch before it.
  cl_command_queue side_queue = nullptr;
  cl_program program = nullptr;
  cl_kernel start_ns = nullptr;
  cl_kernel check_more_ns = nullptr;
  batch_buffers sets[buffer_sets];
  int bound_set = -1;  // the set bound to the kernels' arguments 0 to 3
  int oldest = 0;      // the set of the oldest batch not read back yet
  int in_flight = 0;   // batches launched and not read back yet
  uint32_t cthread_count = 0;
  size_t local_size = 0;  // 0: left to the runtime
  bool cpu = false;       // a CPU device: CL_DEVICE_TYPE_CPU without CL_DEVICE_TYPE_GPU,
                          // or as KESTREL_TEST_GPU_RULES says
  bool mapped_host = false;  // the host copies are mapped buffers (h_*)
  uint32_t compute_units = 0;  // as the device reports them
  // CPU rules: d_P and d_factor_found are the host copies (CL_MEM_USE_HOST_PTR),
  // unmapped for each batch and mapped back after it, never copied.
  bool shared_host = false;
};

const char *cl_error_text(cl_int code);
// Nonzero code: "OpenCL error: what: text", release everything, status 1.
void cl_check(cl_int code, const char *what, device_state *state);
// Waits for the queues where they still answer, so that no transfer or
// callback touches the host copies once they are freed.
void gpu_release_all(device_state *state);

// Platforms and devices (gpu/devices.cpp).
// The platforms in clGetPlatformIDs order; none is not an error.
cl_int gpu_platform_list(std::vector<cl_platform_id> *platforms);
// The devices -d numbers on a platform: its GPUs, or all its devices when
// it has none (gpus tells which).
cl_int gpu_platform_devices(cl_platform_id platform, std::vector<cl_device_id> *devices,
                            bool *gpus);
// The platform taken without --platform: the AMD platform, else the first
// with a GPU, else the last. A failed vendor query is returned as rc.
size_t gpu_default_platform(const std::vector<cl_platform_id> &platforms, cl_int *rc);
// Whether a device takes the CPU rules: a device that reports GPU and CPU
// together is taken for a GPU.
bool gpu_type_is_cpu(cl_device_type type);
// Empty when the device can run the kernel, else the reason it cannot.
std::string gpu_kernel_shortfall(cl_device_id device);
std::string gpu_platform_name(cl_platform_id platform);
std::string gpu_device_name(cl_device_id device);
// --list-devices: every platform and device; the process's status.
int gpu_list_devices();

// 0 on success, 1 on a reported failure (the caller ends with -150).
int gpu_device_setup(int device, device_state *state);
// Platform, device, context and queue of a state (gpu_device_setup does it
// unless the state is open already): 0, or 1 on a reported failure.
int gpu_open_device(int device, device_state *state);
// Whether the device takes the CPU rules (when they are allowed).
bool gpu_device_is_cpu(cl_device_id device);
// The shape of the run's program on a device of this kind.
struct program_shape {
  uint32_t lanes;     // VECSIZE
  uint32_t chains;    // vectors per work-item (D_CHAINS of the CPU form)
  size_t local_size;  // work-items per work-group; 0: the runtime's
  bool cpu_form;      // the kernel's form for CPU devices
};
program_shape gpu_program_shape(bool cpu, uint32_t vecsize);
// The rule for D_IFMA52: the CPU form on a device of the CPU type, a
// processor with AVX-512 IFMA (gpu/host_cpu.h), every prime below
// pmax <= 2^52.
bool gpu_ifma52_applies(bool cpu_form, cl_device_id device, uint64_t pmax);
// Builds a program text for the device into *program: *rc is the creation's
// status, the return the build's. A text with D_IFMA52 that the device's
// compiler refuses is built again without it, and *without_ifma set.
cl_int gpu_build_text(cl_context context, cl_device_id device, const std::string &text,
                      cl_program *program, cl_int *rc, bool *without_ifma);
// A device chosen outside the program (the grid client's assignment):
// when set and true, it replaces the platform and device choice.
extern bool (*gpu_assigned_device)(cl_platform_id *platform, cl_device_id *device);

uint32_t gpu_thread_setup(int device, device_state *state);
// How many primes a batch holding count real ones is launched with: the
// whole batch, except on a CPU device, where a short last batch runs only
// the work-groups it fills.
uint32_t gpu_launch_size(const device_state *state, uint32_t count);
// The host arrays the next launch sends from: a caller that fills them in
// place saves the copies.
struct batch_arrays {
  uint64_t *primes, *starts, *inverses;
};
batch_arrays gpu_next_arrays(device_state *state);
// Queues a batch without waiting: its writes, its chain of launches and the
// read of its flags. count is cthread_count or gpu_launch_size of fewer; at
// most buffer_sets batches may be launched and not read back. The arrays may
// be reused as soon as this returns; starts and inverses may both be null:
// the device then computes them.
void gpu_launch_batch(device_state *state, const uint64_t *primes, uint32_t count,
                      const uint64_t *starts, const uint64_t *inverses);
// Waits for the oldest batch not read back yet and copies its flags: 0.
// When give_up is given and answers true while the device still works,
// returns -1 at once and the batch is left behind (the state must then not
// be released).
int gpu_read_flags(device_state *state, uint32_t *flags, uint32_t count,
                   bool (*give_up)() = nullptr);
// The same without the copy: *flags names the flags of the set's count
// launched primes (none for a batch with nothing to test), valid until the
// set is launched again, which is not before the next gpu_launch_batch.
int gpu_take_flags(device_state *state, const uint32_t **flags, uint32_t *count,
                   bool (*give_up)() = nullptr);
// Under the CPU form the count flags of a batch are followed by a word per
// group of this many primes (a work-item's), nonzero when any flag of the
// group is; 0: no such words. A batch of count primes has count / group.
uint32_t gpu_flag_group();
// The flag words of a batch of count primes, those words included (of a
// self-test case: its own group).
uint32_t gpu_flag_words(uint32_t count, uint32_t group = gpu_flag_group());
// Whether batches should go without starting residues (start_ns computes
// them): on a CPU device, whose time the worker's residues would take.
bool gpu_device_computes_starts(const device_state *state);
// How many batches a worker keeps launched and not read back: all the sets
// where the device is faster than the worker (bursts of batches from a
// freshly sieved block are then queued at once); three on a CPU device with
// a long exponent range, which is always busy, so that a stop or a
// checkpoint waits for three batches only.
int gpu_batches_ahead(const device_state *state);
// Batches launched and not read back yet.
int gpu_batches_in_flight(const device_state *state);
// Whether the oldest batch not read back yet has its flags: reading them
// then does not wait.
bool gpu_flags_ready(device_state *state);
// The set of the batch launched last (tests read its buffers).
int gpu_last_set(const device_state *state);

// The rules of the set-up, apart so that they can be checked on their own.
// adjusted_nstep is adjust_nstep without its message.
uint32_t adjusted_nstep(uint32_t nstep, uint32_t nmin, uint32_t nmax, uint64_t pmin, bool twin);
uint32_t adjust_nstep(uint32_t nstep, uint32_t nmin, uint32_t nmax, uint64_t pmin, bool twin);
// The exponent span of one launch; 0 when no launch span fits.
uint32_t launch_span(uint32_t nstep, uint64_t pmin, uint32_t vecsize, uint32_t mthreads,
                     uint32_t nmin, uint32_t nmax);
// CPU devices: launches need not stay short. One launch over the range when
// few primes are flagged (hits, the expected candidates per prime, below
// 1/256), else at most eight, one per subsection; never below 4096
// exponents but for the whole range. 0 when nothing fits.
uint32_t cpu_launch_span(uint32_t nstep, uint32_t d_nmin, uint32_t nmax, double hits);
// CPU devices without --mthreads: the m of the batch size, from 8 up to
// 64, so that a batch carries about 2^26 exponent tests per compute unit
// (the starting residues counted in when the device computes them); up to
// 256 over the shortest ranges, as long as a batch of that many compute
// units stays within 2^21 primes.
uint32_t cpu_batch_mthreads(uint32_t d_nmin, uint32_t nmax, uint32_t bbits, bool device_starts,
                            uint32_t units);
// Whether the exponent range is long enough that a CPU device takes longer
// per prime than the sieve and the starting residue on the processor.
bool cpu_range_is_long(uint32_t d_nmin, uint32_t nmax);
// Candidates per prime the device is expected to flag over the range.
double expected_hits(uint64_t kmin, uint64_t kmax, uint64_t pmin, uint32_t d_nmin, uint32_t nmax,
                     bool twin);
// The largest --mthreads that leaves a launch span.
uint32_t largest_mthreads(uint32_t nstep, uint64_t pmin, uint32_t vecsize);
std::string program_header(bool twin);
// The CPU form's check_more_ns argument starts_here, after the k bounds the
// program does not hold as constants: nonzero on the first launch of a
// batch makes that launch compute the starting residues (no start_ns).
uint32_t starts_here_argument(uint64_t kmin, uint64_t kmax);
void layout_subsections(uint32_t d_nmin, uint32_t nmax, uint32_t kernel_nstep, uint32_t *starts,
                        int *cursor);
// Forgets the settled launch parameters (tests run several set-ups).
void gpu_forget_launch_parameters();

extern const char kernel_program_text[];
