// Platform and device choice, context and queue, the launch parameters
// (once per process) and the run-time build of the kernel program.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "gpu/host_cpu.h"
#include "gpu/montgomery.h"
#include "search/params.h"

// Takes a device_state from a bare device number to an open context, a queue, two built kernels
// and their constant arguments. gpu_device_setup drives the steps in order: the device is opened,
// the shared launch parameters are settled, then the program is built and its constants bound. The
// order matters because the program text starts with a header made from those parameters, and
// constants can only be bound to kernels that exist. Failed OpenCL calls here mostly come back as
// 1, while parameters the search cannot run with end the process.
bool gpu_cpu_rules_allowed = true;

namespace {

// CPU devices (measured on PoCL): a work-item walks cpu_chains vectors of
// cpu_lanes 64-bit lanes side by side, so that the processor overlaps their
// multiplications, and a work-group holds cpu_group_primes primes, which
// keeps enough work-groups per compute unit for the threads to even out.
constexpr uint32_t cpu_lanes = 16;
constexpr uint32_t cpu_chains = 2;
constexpr uint32_t cpu_group_primes = 512;

// Where "Please (re)install OpenCL" points the user.
const char *opencl_install_notes = "README.md, section \"OpenCL devices\"";
// Guards launch while the first set-up fills it; later set-ups pass through the lock once and then
// only read.
std::mutex launch_lock;
// Some OpenCL drivers cannot create contexts from several threads at once.
std::mutex context_lock;

// The message is itself the format and may hold at most one %s. The error text is always passed,
// and a format without %s ignores it.
int fail(const char *message, cl_int code = CL_SUCCESS) {
  fprintf(stderr, message, cl_error_text(code));
  return 1;
}

// --platform=N, or the rule of gpu_default_platform.
int choose_platform(cl_platform_id *platform) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS) {
    fprintf(stderr, "Error: Getting Platforms. (clGetPlatformsIDs)\n");
    fprintf(stderr, "Please (re)install OpenCL as described at\n%s\n", opencl_install_notes);
    return 1;
  }
  if (count == 0) return fail("NULL platform found so Exiting Application.\n");
  std::vector<cl_platform_id> platforms;
  if (gpu_platform_list(&platforms) != CL_SUCCESS || platforms.empty())
    return fail("Error: Getting Platform Ids. (clGetPlatformsIDs)\n");
  if (params.platform >= 0) {
    if ((size_t)params.platform >= platforms.size()) {
      fprintf(stderr, "Error: Platform %d not found.\n", (int)params.platform);
      exit_process(-178);
    }
    *platform = platforms[params.platform];
    return 0;
  }
  cl_int rc;
  *platform = platforms[gpu_default_platform(platforms, &rc)];
  if (rc != CL_SUCCESS) return fail("Error: Getting Platform Info.(clGetPlatformInfo)\n");
  return 0;
}

// A platform without a GPU (a CPU OpenCL driver) still runs the program.
int choose_device(cl_platform_id platform, int device, device_state *s) {
  std::vector<cl_device_id> devices;
  bool gpus = false;
  cl_int rc = gpu_platform_devices(platform, &devices, &gpus);
  if (rc != CL_SUCCESS) return fail("Error: Getting Device IDs (clGetDeviceIDs): %s\n", rc);
  if (!gpus && !devices.empty())
    fprintf(stderr, "No GPU device on this OpenCL platform, using its other devices.\n");
  if ((size_t)device >= devices.size()) {
    fprintf(stderr, "Error: Device %d not found.\n", device);
    exit_process(-178);
  }
  s->device = devices[device];
  return 0;
}

int create_context(cl_platform_id platform, device_state *s) {
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
  cl_int rc;
  s->context = clCreateContext(properties, 1, &s->device, nullptr, nullptr, &rc);
  if (rc != CL_SUCCESS) return fail("Error: Creating Context. (clCreateContext): %s\n", rc);
  return 0;
}

// Its index in clGetPlatformIDs order, or -1.
int platform_index(cl_platform_id platform) {
  std::vector<cl_platform_id> platforms;
  if (gpu_platform_list(&platforms) != CL_SUCCESS) return -1;
  for (size_t i = 0; i < platforms.size(); i++)
    if (platforms[i] == platform) return (int)i;
  return -1;
}

// Its -d number on the platform (the grid client's device too), or -1.
int device_index(cl_platform_id platform, cl_device_id device) {
  std::vector<cl_device_id> devices;
  bool gpus;
  if (gpu_platform_devices(platform, &devices, &gpus) != CL_SUCCESS) return -1;
  for (size_t i = 0; i < devices.size(); i++)
    if (devices[i] == device) return (int)i;
  return -1;
}

// Once per device number: the self-test opens the device before its worker does.
void name_the_choice(cl_platform_id platform, const device_state *s) {
  static std::vector<int> named;
  for (int d : named)
    if (d == s->device_number) return;
  named.push_back(s->device_number);
  fprintf(stderr, "Using platform %d (%s), device %d (%s).\n", platform_index(platform),
          gpu_platform_name(platform).c_str(), device_index(platform, s->device),
          gpu_device_name(s->device).c_str());
}

// Test-only knob, for the suite and the benchmarks, never for users:
// KESTREL_TEST_GPU_RULES=1 (any value but 0) runs a device under the GPU
// rules (lanes = vecsize, the runtime's work-group, whole batches), =0 under
// the CPU rules, whatever type the device reports; unset or empty, the type
// decides.
bool takes_cpu_rules(bool cpu_type) {
  const char *knob = getenv("KESTREL_TEST_GPU_RULES");
  if (knob == nullptr || *knob == '\0') return cpu_type;
  return strcmp(knob, "0") == 0;
}

// Estimates the pmin at which the search could start, assuming nstep gains one with each doubling
// of pmin. With nstep 20 and pmin 2^40 the bound falls from 2^44 to 2^42 while p rises to 2^42,
// which is printed. The result is capped at the bound for the present nstep, as doubling can
// overshoot it.
[[noreturn]] void pmin_too_small(uint32_t nstep) {
  fprintf(stderr, "Error: pmin is not large enough (or nmax is close to nmin).\n");
  uint64_t limit = 1ull << (64 - nstep), p = settings.pmin;
  for (uint32_t s = nstep; p < (1ull << (64 - s));) p *= 2, s++;
  fprintf(stderr, "This program will work by the time pmin == %" PRIu64 ".\n", p < limit ? p : limit);
  exit_process(-178);
}

// launch_span gives 0 in two cases: nstep is 0, as when a twin search over a single exponent
// lowers 1 to 0, or --mthreads divides the span away. With a base of 512 and vecsize 2 the largest
// value is 1536; 1537 rounds down to 0.
void refuse_launch_span() {
  if (launch.nstep == 0)
    fprintf(stderr, "Error: the twin search needs nmax > nmin.\n");
  else
    fprintf(stderr, "Error: --mthreads %u leaves no exponents for a kernel launch; use at most %u.\n",
            params.mthreads, largest_mthreads(launch.nstep, settings.pmin, params.vecsize));
  exit_process(-178);
}

// Steps that depend only on the run's parameters (and on whether the first
// device is a CPU): done by the first set-up.
void settle_launch_parameters(bool cpu, cl_device_id device) {
  const bool twin = params.twin;
  if (settings.pmin < (1ull << (64 - launch.nstep)))  // 1 <= nstep <= 62
    pmin_too_small(launch.nstep);
  launch.nstep = adjust_nstep(launch.nstep, params.nmin, params.nmax, settings.pmin, twin);
  launch.d_nmin = twin ? params.nmin - 1 : params.nmin;
  launch.cpu_schedule = cpu && gpu_cpu_rules_allowed;
  const program_shape shape = gpu_program_shape(cpu, params.vecsize);
  launch.lanes = shape.lanes;
  launch.chains = shape.chains;
  launch.cpu_form = shape.cpu_form;
  launch.ifma52 = gpu_ifma52_applies(launch.cpu_form, device, settings.pmax);
  // The GPU rule also settles which --mthreads values are accepted.
  launch.kernel_nstep = launch_span(launch.nstep, settings.pmin, params.vecsize, params.mthreads,
                                    params.nmin, params.nmax);
  if (launch.kernel_nstep == 0) refuse_launch_span();
  if (launch.cpu_schedule)
    launch.kernel_nstep =
        cpu_launch_span(launch.nstep, launch.d_nmin, params.nmax,
                        expected_hits(params.kmin, params.kmax, settings.pmin, launch.d_nmin,
                                      params.nmax, twin));
  if (bit_length(launch.d_nmin >> 1) < 6) {
    fprintf(stderr, twin ? "%sError: nmin too small at %d (must be at least 65).\n"
                         : "%sError: nmin too small at %d (must be at least 64).\n",
            "", (int)params.nmin);
    exit_process(-178);
  }
  ladder_start ladder = ladder_for(launch.d_nmin);
  launch.bbits = (uint32_t)ladder.bbits;
  launch.r0 = ladder.r0;
  launch.program_text = program_header(twin) + kernel_program_text;
  layout_subsections(launch.d_nmin, params.nmax, launch.kernel_nstep, launch.n_subsection_start,
                     &launch.boundary_cursor);
  launch.settled = true;
}

// A program with D_IFMA52 that this device's compiler refuses is built
// again without it.
cl_int build_with_fallback(device_state *s, cl_int *rc) {
  bool without = false;
  const cl_int built =
      gpu_build_text(s->context, s->device, launch.program_text, &s->program, rc, &without);
  if (without)
    fprintf(console(), "Device %d: the program does not build with IFMA; built without it.\n",
            s->device_number);
  return built;
}

int build_program(device_state *s) {
  cl_int rc;
  const cl_int built = build_with_fallback(s, &rc);
  if (rc != CL_SUCCESS)
    return fail("Error: Loading Binary into cl_program (clCreateProgramWithBinary): %s\n", rc);
  rc = built;
  if (rc != CL_SUCCESS) {
    fprintf(stderr, "Error: Building Program (clBuildProgram): %s\n", cl_error_text(rc));
    std::vector<char> log(16384, '\0');
    clGetProgramBuildInfo(s->program, s->device, CL_PROGRAM_BUILD_LOG, log.size() - 1, log.data(),
                          nullptr);
    fprintf(stderr, "%s\n", log.data());
    return 1;
  }
  s->start_ns = clCreateKernel(s->program, "start_ns", &rc);
  if (rc != CL_SUCCESS) return fail("Error: clCreateKernel (start_ns): %s\n", rc);
  s->check_more_ns = clCreateKernel(s->program, "check_more_ns", &rc);
  if (rc != CL_SUCCESS) return fail("Error: clCreateKernel (check_more_ns): %s\n", rc);
  return 0;
}

void set_constant(device_state *s, cl_kernel kernel, cl_uint index, uint64_t value,
                  const char *label, const char *name) {
  cl_int rc = clSetKernelArg(kernel, index, sizeof(cl_ulong), &value);
  if (rc != CL_SUCCESS) fprintf(stderr, "Error setting %s constant %s\n", label, name);
  cl_check(rc, "setting constant", s);
}

// Mirrors program_header: a k bound below 2^31 is compiled in as a macro, a larger one becomes a
// kernel argument. Both places must use the same limit. kmax sits at index 7 behind kmin, but
// moves to 6 when kmin is compiled in.
void bind_constants(device_state *s) {
  const bool small_kmin = params.kmin < (1ull << 31);
  if (params.kmax >= (1ull << 31))
    set_constant(s, s->check_more_ns, small_kmin ? 6 : 7, params.kmax, "check_more_ns_kernel",
                 "d_kmax");
  // r0 reaches 2^32 when the top six bits are 32, more than the header's 32-bit macros can carry.
  set_constant(s, s->start_ns, 4, launch.r0, "start_ns_kernel", "d_r0");
  if (!small_kmin) set_constant(s, s->check_more_ns, 6, params.kmin, "check_more_ns_kernel", "d_kmin");
}

int choose_and_open(int device, device_state *s) {
  std::lock_guard<std::mutex> lock(context_lock);
  cl_platform_id platform = nullptr;
  const bool assigned = gpu_assigned_device != nullptr && gpu_assigned_device(&platform, &s->device);
  if (!assigned && (choose_platform(&platform) != 0 || choose_device(platform, device, s) != 0))
    return 1;
  name_the_choice(platform, s);
  return create_context(platform, s);
}

// What the kernel needs of the device itself, before anything is built.
int check_capabilities(device_state *s) {
  const std::string shortfall = gpu_kernel_shortfall(s->device);
  if (shortfall.empty()) return 0;
  fprintf(stderr, "Error: Device %d (%s) cannot run the kernel: %s.\n", s->device_number,
          gpu_device_name(s->device).c_str(), shortfall.c_str());
  return 1;
}

// The largest buffer holds a batch's primes, residues or inverses.
int check_batch_fits(device_state *s, uint64_t primes) {
  cl_ulong largest = 0;
  cl_int rc = clGetDeviceInfo(s->device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof largest, &largest,
                              nullptr);
  if (rc != CL_SUCCESS)
    return fail("Error: Getting the largest allocation (clGetDeviceInfo): %s\n", rc);
  if (primes <= UINT32_MAX && primes * 8 <= largest) return 0;
  fprintf(stderr,
          "Error: A batch of %" PRIu64 " primes needs buffers of %" PRIu64
          " bytes; device %d allocates at most %" PRIu64 " at once (use a smaller --mthreads).\n",
          primes, primes * 8, s->device_number, (uint64_t)largest);
  return 1;
}

}  // namespace

int gpu_open_device(int device, device_state *s) {
  s->device_number = device;
  if (choose_and_open(device, s) != 0 || check_capabilities(s) != 0) return 1;
  cl_int rc;
  s->queue = clCreateCommandQueue(s->context, s->device, 0, &rc);
  if (rc != CL_SUCCESS) return fail("Creating Command Queue. (clCreateCommandQueue): %s\n", rc);
  return 0;
}

bool gpu_device_is_cpu(cl_device_id device) {
  cl_device_type type = 0;
  clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  return takes_cpu_rules(gpu_type_is_cpu(type));
}

program_shape gpu_program_shape(bool cpu, uint32_t vecsize) {
  // Vector sizes other than 2 and 4 keep failing in the build.
  if (!(cpu && gpu_cpu_rules_allowed) || (vecsize != 2 && vecsize != 4))
    return {vecsize, 1, 0, false};
  return {cpu_lanes, cpu_chains, cpu_group_primes / (cpu_lanes * cpu_chains), true};
}

bool gpu_ifma52_applies(bool cpu_form, cl_device_id device, uint64_t pmax) {
  cl_device_type type = 0;
  if (!cpu_form || pmax == 0 || pmax > (1ull << 52) || !host_has_ifma52() ||
      clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS)
    return false;
  return gpu_type_is_cpu(type);
}

namespace {

cl_int build_once(cl_context context, cl_device_id device, const std::string &text,
                  cl_program *program, cl_int *rc) {
  const char *source = text.c_str();
  const size_t length = text.size();
  *program = clCreateProgramWithSource(context, 1, &source, &length, rc);
  if (*rc != CL_SUCCESS) return *rc;
  return clBuildProgram(*program, 1, &device, nullptr, nullptr, nullptr);
}

}  // namespace

cl_int gpu_build_text(cl_context context, cl_device_id device, const std::string &text,
                      cl_program *program, cl_int *rc, bool *without_ifma) {
  *without_ifma = false;
  const cl_int built = build_once(context, device, text, program, rc);
  const std::string define = "#define D_IFMA52\n";
  const size_t at = text.find(define);
  if (*rc != CL_SUCCESS || built == CL_SUCCESS || at == std::string::npos) return built;
  clReleaseProgram(*program);
  *without_ifma = true;
  return build_once(context, device, std::string(text).erase(at, define.size()), program, rc);
}

// When set and returning true, it must have filled in both platform and device; on false the usual
// choice by number follows.
bool (*gpu_assigned_device)(cl_platform_id *platform, cl_device_id *device) = nullptr;

int gpu_device_setup(int device, device_state *s) {
  // The self-test may have opened the device already.
  if (s->queue == nullptr && gpu_open_device(device, s) != 0) return 1;
  cl_int rc;
  cl_uint cu = 0, width = 0;
  rc = clGetDeviceInfo(s->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof cu, &cu, nullptr);
  if (rc != CL_SUCCESS) return fail("Error: Getting the compute units (clGetDeviceInfo): %s\n", rc);
  if (cu == 0) return fail("Error: The device reports no compute units.\n");
  s->compute_units = cu;
  // OpenCL has no count of a GPU's stream processors: the SPUs are the
  // compute units times the 64-bit lanes the device prefers.
  if (clGetDeviceInfo(s->device, CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG, sizeof width, &width,
                      nullptr) != CL_SUCCESS || width == 0)
    width = 1;
  fprintf(stderr, "%sDetected %d multiprocessors (%d SPUs) on device %d.\n", "", (int)cu,
          (int)(cu * width), device);
  cl_device_type type = 0;
  rc = clGetDeviceInfo(s->device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  if (rc != CL_SUCCESS) return fail("Error: Getting the device type (clGetDeviceInfo): %s\n", rc);
  s->cpu = takes_cpu_rules(gpu_type_is_cpu(type));
  {
    std::lock_guard<std::mutex> lock(launch_lock);
    if (!launch.settled) settle_launch_parameters(s->cpu, s->device);
  }
  // The batch keeps its m*64 work-items per compute unit; on a CPU device
  // they are wider, grouped so that every compute unit gets several
  // work-groups, and without --mthreads as many as a batch needs to carry
  // enough work over a short exponent range.
  const bool cpu_rules = launch.cpu_schedule && s->cpu;
  uint64_t m = params.mthreads != 0 ? params.mthreads
               : cpu_rules ? cpu_batch_mthreads(launch.d_nmin, params.nmax, launch.bbits, true, cu)
                           : 8;
  // CPU devices: 512 primes per m and compute unit, whatever the shape of
  // their work-items.
  s->local_size = gpu_program_shape(s->cpu, params.vecsize).local_size;
  const uint64_t primes = (s->local_size != 0 ? 8 : launch.lanes) * m * cu * 64;
  if (check_batch_fits(s, primes) != 0) return 1;
  s->cthread_count = (uint32_t)primes;
  // Pageable memory defeats a discrete GPU's overlapped transfers; a CPU
  // device reads the host's memory as it is.
  s->mapped_host = !cpu_rules;
  // A CPU device's memory is the host's: its buffers can be the host copies
  // themselves. (A device that is also a GPU, such as Oclgrind, keeps the
  // copies: its checker takes such memory for uninitialised.)
  s->shared_host = cpu_rules && gpu_type_is_cpu(type);
  if (cpu_rules) {
    s->side_queue = clCreateCommandQueue(s->context, s->device, 0, &rc);
    if (rc != CL_SUCCESS) return fail("Creating Command Queue. (clCreateCommandQueue): %s\n", rc);
  }
  if (build_program(s) != 0) return 1;
  bind_constants(s);
  fprintf(console(), "CL setup complete.\n");
  return 0;
}
