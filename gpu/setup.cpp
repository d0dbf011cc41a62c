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
#include "gpu/montgomery.h"
#include "search/params.h"

bool gpu_cpu_rules_allowed = true;

namespace {

// CPU devices (measured on PoCL): eight 64-bit lanes per work-item, and
// work-groups of this many work-items.
constexpr uint32_t cpu_lanes = 8;
constexpr size_t cpu_local_size = 64;

// Where "Please (re)install OpenCL" points the user.
const char *opencl_install_notes = "README.md, section \"OpenCL devices\"";
std::mutex launch_lock;
// Some OpenCL drivers cannot create contexts from several threads at once.
std::mutex context_lock;

int fail(const char *message, cl_int code = CL_SUCCESS) {
  fprintf(stderr, message, cl_error_text(code));
  return 1;
}

int choose_platform(cl_platform_id *platform) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS) {
    fprintf(stderr, "Error: Getting Platforms. (clGetPlatformsIDs)\n");
    fprintf(stderr, "Please (re)install OpenCL as described at\n%s\n", opencl_install_notes);
    return 1;
  }
  if (count == 0) return fail("NULL platform found so Exiting Application.\n");
  std::vector<cl_platform_id> platforms(count);
  if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS)
    return fail("Error: Getting Platform Ids. (clGetPlatformsIDs)\n");
  for (cl_platform_id p : platforms) {
    char vendor[100];
    if (clGetPlatformInfo(p, CL_PLATFORM_VENDOR, sizeof vendor, vendor, nullptr) != CL_SUCCESS)
      return fail("Error: Getting Platform Info.(clGetPlatformInfo)\n");
    *platform = p;
    if (strcmp(vendor, "Advanced Micro Devices, Inc.") == 0) break;
  }
  return 0;
}

// A platform without a GPU (a CPU OpenCL driver) still runs the program.
int create_context(cl_platform_id platform, cl_context *context) {
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
  cl_int rc;
  *context = clCreateContextFromType(properties, CL_DEVICE_TYPE_GPU, nullptr, nullptr, &rc);
  if (rc == CL_DEVICE_NOT_FOUND) {
    fprintf(stderr, "No GPU device on this OpenCL platform, using its other devices.\n");
    *context = clCreateContextFromType(properties, CL_DEVICE_TYPE_ALL, nullptr, nullptr, &rc);
  }
  if (rc != CL_SUCCESS) return fail("Error: Creating Context. (clCreateContextFromType): %s\n", rc);
  return 0;
}

int choose_device(int device, device_state *s) {
  size_t size = 0;
  cl_int rc = clGetContextInfo(s->context, CL_CONTEXT_DEVICES, 0, nullptr, &size);
  if (rc != CL_SUCCESS)
    return fail("Error: Getting Context Info (device list size, clGetContextInfo): %s\n", rc);
  size_t count = size / sizeof(cl_device_id);
  if ((size_t)device >= count) {
    fprintf(stderr, "Error: Device %d not found.\n", device);
    exit_process(-178);
  }
  std::vector<cl_device_id> devices(count);
  rc = clGetContextInfo(s->context, CL_CONTEXT_DEVICES, size, devices.data(), nullptr);
  if (rc != CL_SUCCESS)
    return fail("Error: Getting Context Info (device list, clGetContextInfo): %s\n", rc);
  s->device = devices[device];
  return 0;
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

[[noreturn]] void pmin_too_small(uint32_t nstep) {
  fprintf(stderr, "Error: pmin is not large enough (or nmax is close to nmin).\n");
  uint64_t limit = 1ull << (64 - nstep), p = settings.pmin;
  for (uint32_t s = nstep; p < (1ull << (64 - s));) p *= 2, s++;
  fprintf(stderr, "This program will work by the time pmin == %" PRIu64 ".\n", p < limit ? p : limit);
  exit_process(-178);
}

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
void settle_launch_parameters(bool cpu) {
  const bool twin = params.twin;
  if (settings.pmin < (1ull << (64 - launch.nstep)))  // 1 <= nstep <= 62
    pmin_too_small(launch.nstep);
  launch.nstep = adjust_nstep(launch.nstep, params.nmin, params.nmax, settings.pmin, twin);
  launch.d_nmin = twin ? params.nmin - 1 : params.nmin;
  // Vector sizes other than 2 and 4 keep failing in the build.
  launch.cpu_schedule = cpu && gpu_cpu_rules_allowed;
  const bool cpu_lanes_fit = launch.cpu_schedule && (params.vecsize == 2 || params.vecsize == 4);
  launch.lanes = cpu_lanes_fit ? cpu_lanes : params.vecsize;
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

int build_program(device_state *s) {
  const char *text = launch.program_text.c_str();
  size_t length = launch.program_text.size();
  cl_int rc;
  s->program = clCreateProgramWithSource(s->context, 1, &text, &length, &rc);
  if (rc != CL_SUCCESS)
    return fail("Error: Loading Binary into cl_program (clCreateProgramWithBinary): %s\n", rc);
  rc = clBuildProgram(s->program, 1, &s->device, nullptr, nullptr, nullptr);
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

void bind_constants(device_state *s) {
  const bool small_kmin = params.kmin < (1ull << 31);
  if (params.kmax >= (1ull << 31))
    set_constant(s, s->check_more_ns, small_kmin ? 6 : 7, params.kmax, "check_more_ns_kernel",
                 "d_kmax");
  set_constant(s, s->start_ns, 4, launch.r0, "start_ns_kernel", "d_r0");
  if (!small_kmin) set_constant(s, s->check_more_ns, 6, params.kmin, "check_more_ns_kernel", "d_kmin");
}

int use_assigned_device(cl_platform_id platform, device_state *s) {
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
  cl_int rc;
  s->context = clCreateContext(properties, 1, &s->device, nullptr, nullptr, &rc);
  if (rc != CL_SUCCESS) return fail("Error: Creating Context. (clCreateContext): %s\n", rc);
  return 0;
}

int choose_and_open(int device, device_state *s) {
  std::lock_guard<std::mutex> lock(context_lock);
  cl_platform_id platform = nullptr;
  if (gpu_assigned_device != nullptr && gpu_assigned_device(&platform, &s->device))
    return use_assigned_device(platform, s);
  if (choose_platform(&platform) != 0 || create_context(platform, &s->context) != 0 ||
      choose_device(device, s) != 0)
    return 1;
  return 0;
}

}  // namespace

bool (*gpu_assigned_device)(cl_platform_id *platform, cl_device_id *device) = nullptr;

int gpu_device_setup(int device, device_state *s) {
  s->device_number = device;
  if (choose_and_open(device, s) != 0) return 1;
  cl_int rc;
  s->queue = clCreateCommandQueue(s->context, s->device, 0, &rc);
  if (rc != CL_SUCCESS) return fail("Creating Command Queue. (clCreateCommandQueue): %s\n", rc);
  cl_uint cu = 0;
  clGetDeviceInfo(s->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof cu, &cu, nullptr);
  fprintf(stderr, "%sDetected %d multiprocessors (%d SPUs) on device %d.\n", "", 16 * cu, 80 * cu,
          device);
  cl_device_type type = 0;
  clGetDeviceInfo(s->device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  s->cpu = (type & CL_DEVICE_TYPE_CPU) != 0;
  s->cpu = takes_cpu_rules(s->cpu);
  {
    std::lock_guard<std::mutex> lock(launch_lock);
    if (!launch.settled) settle_launch_parameters(s->cpu);
  }
  // The batch keeps its m*64 work-items per compute unit; on a CPU device
  // they are wider, grouped so that every compute unit gets several
  // work-groups, and without --mthreads as many as a batch needs to carry
  // enough work over a short exponent range.
  const bool cpu_rules = launch.cpu_schedule && s->cpu;
  uint64_t m = params.mthreads != 0 ? params.mthreads
               : cpu_rules ? cpu_batch_mthreads(launch.d_nmin, params.nmax, launch.bbits,
                                                !cpu_range_is_long(launch.d_nmin, params.nmax))
                           : 8;
  s->cthread_count = (uint32_t)(launch.lanes * m * cu * 64);
  s->local_size = cpu_rules ? cpu_local_size : 0;
  if (cpu_rules) {
    s->side_queue = clCreateCommandQueue(s->context, s->device, 0, &rc);
    if (rc != CL_SUCCESS) return fail("Creating Command Queue. (clCreateCommandQueue): %s\n", rc);
  }
  if (build_program(s) != 0) return 1;
  bind_constants(s);
  printf("CL setup complete.\n");
  return 0;
}
