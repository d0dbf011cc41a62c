// The known-answer self-test: programs built for small dense cases, run on
// the device with its own objects, their flag words compared word for word
// with the exact ones of gpu/known_flags.cpp. The run's launch parameters
// and its device state's kernels and buffers are never touched.
#include "gpu/selftest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "gpu/known_flags.h"
#include "gpu/montgomery.h"
#include "search/params.h"

void (*gpu_refuse_device)(const char *reason) = nullptr;

namespace {

enum class p_region { low, middle, high };  // near 2^32, 2^44, 2^62

struct case_shape {
  const char *what;
  uint32_t nstep;
  p_region region;
  uint32_t d_nmin;
};

// Every loop form of the kernel, both ends of the prime range, the k bounds
// as constants, one of each and as arguments, and exponents from the
// smallest start to past 2^31.
const case_shape full_shapes[] = {
    {"nstep 32, p near 2^32, n from 64", 32, p_region::low, 64},
    {"nstep 22, p near 2^62, n across 2^31", 22, p_region::high, (1u << 31) - 2048},
    {"nstep 5, p near 2^44, n past 2^31", 5, p_region::middle, 3u << 30},
    {"nstep 49, p near 2^62, n from 1000", 49, p_region::high, 1000},
};

// The short form's program depends only on the run's variant, so that the
// driver's program cache keeps it from run to run.
constexpr uint32_t short_d_nmin = 1000;

struct variant {
  bool twin;
  int sign;
  program_shape shape;
  bool ifma52;  // D_IFMA52: its cases take primes below 2^52
};

const char *form_name(const variant &v) { return v.twin ? "twin" : v.sign > 0 ? "+1" : "-1"; }

selftest_case make_case(const variant &v, uint32_t nstep, p_region region, uint32_t d_nmin) {
  selftest_case c;
  c.twin = v.twin;
  c.sign = v.sign;
  c.lanes = v.shape.lanes;
  c.chains = v.shape.chains;
  c.local_size = v.shape.local_size;
  c.cpu_form = v.shape.cpu_form;
  c.ifma52 = v.ifma52;
  c.nstep = nstep;
  // About 16 launches of 4 passes in 8 subsections, the last launch cut short.
  c.kernel_nstep = kernel_pass(nstep) * 4;
  c.d_nmin = d_nmin;
  c.nmax = d_nmin + 16 * c.kernel_nstep - 3;
  const uint32_t count = c.lanes * c.chains * (uint32_t)(c.local_size != 0 ? c.local_size : 64);
  // The IFMA program's high primes lie below 2^52, as every prime of its runs.
  const uint64_t high = v.ifma52 ? (1ull << 52) - 1 : (1ull << 62) - 1;
  const uint64_t base = region == p_region::low ? (1ull << 32) + 1
                        : region == p_region::middle ? 1ull << 44
                                                     : high;
  c.primes = primes_near(base, count, region == p_region::high);
  const uint64_t p = c.primes.front();
  c.kmin = region == p_region::high ? (1ull << 31) + 1 : 1;
  c.kmax = dense_kmax(c, p);
  if (region == p_region::low && c.kmax >= (1ull << 31)) c.kmax = (1ull << 31) - 1;
  if (region == p_region::high) {
    // A lower bound that cuts too.
    c.kmin = std::max<uint64_t>(c.kmin, c.kmax / 4) | 1;
    c.kmax = dense_kmax(c, p);
  }
  return c;
}

struct case_result {
  uint32_t words = 0, wrong = 0, bits = 0, set_bits = 0;
  uint64_t first_p = 0;
  uint32_t expected = 0, got = 0;
  const char *mode = "";
  std::string error;  // an OpenCL call failed
};

// The device objects of one case.
struct case_objects {
  cl_program program = nullptr;
  cl_kernel start_ns = nullptr, check_more_ns = nullptr;
  cl_mem buffers[4] = {};  // P, Ps, K, flags
};

void release_objects(case_objects &o) {
  for (cl_mem &b : o.buffers)
    if (b != nullptr) clReleaseMemObject(b);
  if (o.start_ns != nullptr) clReleaseKernel(o.start_ns);
  if (o.check_more_ns != nullptr) clReleaseKernel(o.check_more_ns);
  if (o.program != nullptr) clReleaseProgram(o.program);
  o = case_objects();
}

bool failed(cl_int rc, const char *what, case_result &r) {
  if (rc == CL_SUCCESS) return false;
  if (r.error.empty()) r.error = std::string(what) + ": " + cl_error_text(rc);
  return true;
}

// The CPU form's check_more_ns computes the starting residues in its first
// launch when told so.
bool set_starts_here(const selftest_case &c, const case_objects &o, bool here, case_result &r) {
  if (!c.cpu_form) return true;
  const cl_uint value = here ? 1 : 0;
  return !failed(clSetKernelArg(o.check_more_ns, starts_here_argument(c.kmin, c.kmax),
                                sizeof value, &value),
                 "setting starts_here", r);
}

// The CPU form writes a word per work-item's group of primes after the
// flags: whether any of the group's flags is set.
uint32_t case_group(const selftest_case &c) { return c.cpu_form ? c.lanes * c.chains : 0; }
size_t case_flag_words(const selftest_case &c) {
  return gpu_flag_words((uint32_t)c.primes.size(), case_group(c));
}

// As the run's set-up does, a program that does not build with D_IFMA52 is
// tested as the run will use it: without.
bool build(const device_state *s, const selftest_case &c, case_objects &o, case_result &r) {
  cl_int rc;
  bool without_ifma;
  cl_int built = gpu_build_text(s->context, s->device, selftest_header(c) + kernel_program_text,
                                &o.program, &rc, &without_ifma);
  if (failed(rc, "Loading the program (clCreateProgramWithSource)", r)) return false;
  rc = built;
  if (rc != CL_SUCCESS) {
    std::vector<char> log(16384, '\0');
    clGetProgramBuildInfo(o.program, s->device, CL_PROGRAM_BUILD_LOG, log.size() - 1, log.data(),
                          nullptr);
    failed(rc, "Building Program (clBuildProgram)", r);
    r.error += std::string("\n") + log.data();
    return false;
  }
  o.start_ns = clCreateKernel(o.program, "start_ns", &rc);
  if (failed(rc, "clCreateKernel (start_ns)", r)) return false;
  o.check_more_ns = clCreateKernel(o.program, "check_more_ns", &rc);
  if (failed(rc, "clCreateKernel (check_more_ns)", r)) return false;
  const size_t n = c.primes.size();
  const size_t sizes[4] = {n * 8, n * 8, n * 8, case_flag_words(c) * 4};
  for (int i = 0; i < 4; i++) {
    o.buffers[i] = clCreateBuffer(s->context, CL_MEM_READ_WRITE, sizes[i], nullptr, &rc);
    if (failed(rc, "Creating buffer", r)) return false;
    for (cl_kernel k : {o.start_ns, o.check_more_ns})
      if (failed(clSetKernelArg(k, i, sizeof(cl_mem), &o.buffers[i]), "setting argument", r))
        return false;
  }
  const uint64_t r0 = ladder_for(c.d_nmin).r0;
  if (failed(clSetKernelArg(o.start_ns, 4, sizeof(cl_ulong), &r0), "setting constant", r))
    return false;
  const bool small_kmin = c.kmin < (1ull << 31);
  if (!small_kmin &&
      failed(clSetKernelArg(o.check_more_ns, 6, sizeof(cl_ulong), &c.kmin), "setting constant", r))
    return false;
  if (c.kmax >= (1ull << 31) &&
      failed(clSetKernelArg(o.check_more_ns, small_kmin ? 6 : 7, sizeof(cl_ulong), &c.kmax),
             "setting constant", r))
    return false;
  return set_starts_here(c, o, false, r);
}

bool enqueue(const device_state *s, const selftest_case &c, cl_kernel kernel, case_result &r) {
  const size_t global = c.primes.size() / (c.lanes * c.chains);
  return !failed(clEnqueueNDRangeKernel(s->queue, kernel, 1, nullptr, &global,
                                        c.local_size == 0 ? nullptr : &c.local_size, 0, nullptr,
                                        nullptr),
                 "kernel invocation", r);
}

// The run's chain over the case's range: a shift at every subsection start.
bool run_chain(const device_state *s, const selftest_case &c, const case_objects &o,
               bool starts_here, case_result &r) {
  uint32_t starts[9];
  int cursor;
  layout_subsections(c.d_nmin, c.nmax, c.kernel_nstep, starts, &cursor);
  for (uint64_t n = c.d_nmin; n < c.nmax; n += c.kernel_nstep) {
    cl_uint shift = 0, start = (cl_uint)n;
    if (n >= starts[cursor]) shift = 1, cursor--;
    if (!set_starts_here(c, o, starts_here && n == c.d_nmin, r) ||
        failed(clSetKernelArg(o.check_more_ns, 4, sizeof start, &start), "setting N", r) ||
        failed(clSetKernelArg(o.check_more_ns, 5, sizeof shift, &shift), "setting shift", r) ||
        !enqueue(s, c, o.check_more_ns, r))
      return false;
  }
  return true;
}

bool write(const device_state *s, cl_mem buffer, const void *data, size_t size, case_result &r) {
  return !failed(clEnqueueWriteBuffer(s->queue, buffer, CL_TRUE, 0, size, data, 0, nullptr, nullptr),
                 "writing a buffer", r);
}

// A group word that says "no flag" where the group has one would hide its
// factors from the decode.
void check_groups(const selftest_case &c, const std::vector<uint32_t> &expected,
                  const std::vector<uint32_t> &flags, case_result &r) {
  const size_t n = c.primes.size(), group = case_group(c);
  for (size_t g = 0; group != 0 && g < n / group; g++) {
    uint32_t any = 0;
    for (size_t i = g * group; i < (g + 1) * group; i++) any |= expected[i] & 0xff;
    const uint32_t want = any != 0 ? 1 : 0;
    if (flags[n + g] == want) continue;
    if (r.wrong++ == 0) {
      r.first_p = c.primes[g * group];
      r.expected = want;
      r.got = flags[n + g];
      r.mode = "its group's word";
    }
  }
}

// One batch of the case, its starting residues from the device (start_ns,
// or the CPU form's first launch) or from the processor; the flags buffer
// starts out full of stale bits, and so do the residues and inverses where
// the CPU form's first launch computes them.
bool run_mode(const device_state *s, const selftest_case &c, const case_objects &o,
              bool device_starts, const std::vector<uint32_t> &expected, case_result &r) {
  const size_t n = c.primes.size(), words = case_flag_words(c);
  std::vector<uint32_t> flags(words, 0xffffffffu);
  if (!write(s, o.buffers[0], c.primes.data(), n * 8, r) ||
      !write(s, o.buffers[3], flags.data(), words * 4, r))
    return false;
  if (device_starts && c.cpu_form) {
    const std::vector<uint64_t> stale(n, 0x5555555555555555ull);
    if (!write(s, o.buffers[1], stale.data(), n * 8, r) ||
        !write(s, o.buffers[2], stale.data(), n * 8, r))
      return false;
  } else if (device_starts) {
    if (!enqueue(s, c, o.start_ns, r)) return false;
    flags.assign(words, 0xffffffffu);
    if (!write(s, o.buffers[3], flags.data(), words * 4, r)) return false;
  } else {
    std::vector<uint64_t> starts(n), inverses(n);
    for (size_t i = 0; i < n; i++) {
      starts[i] = exact_start(c, c.primes[i]);
      inverses[i] = exact_negated_inverse(c.primes[i]);
    }
    if (!write(s, o.buffers[2], starts.data(), n * 8, r) ||
        !write(s, o.buffers[1], inverses.data(), n * 8, r))
      return false;
  }
  if (!run_chain(s, c, o, device_starts, r)) return false;
  if (failed(clEnqueueReadBuffer(s->queue, o.buffers[3], CL_TRUE, 0, words * 4, flags.data(), 0,
                                 nullptr, nullptr),
             "Retrieving results", r))
    return false;
  for (size_t i = 0; i < n; i++) {
    r.words++;
    r.bits += 8;
    r.set_bits += (uint32_t)__builtin_popcount(expected[i]);
    if (flags[i] == expected[i]) continue;
    if (r.wrong++ == 0) {
      r.first_p = c.primes[i];
      r.expected = expected[i];
      r.got = flags[i];
      r.mode = !device_starts ? "host starts" : c.cpu_form ? "first launch starts" : "start_ns";
    }
  }
  check_groups(c, expected, flags, r);
  return true;
}

case_result run_case(const device_state *s, const selftest_case &c) {
  case_result r;
  std::vector<uint32_t> expected(c.primes.size());
  for (size_t i = 0; i < c.primes.size(); i++) expected[i] = known_flag_word(c, c.primes[i]);
  case_objects o;
  if (build(s, c, o, r)) {
    for (bool device_starts : {true, false})
      if (!run_mode(s, c, o, device_starts, expected, r)) break;
  }
  clFinish(s->queue);
  release_objects(o);
  return r;
}

bool passed(const case_result &r) { return r.error.empty() && r.wrong == 0; }

std::string describe(const case_result &r) {
  char text[256];
  if (!r.error.empty()) return "Error: " + r.error;
  if (r.wrong == 0) {
    snprintf(text, sizeof text, "%u flag words right, %u of their %u subsection bits set",
             r.words, r.set_bits, r.bits);
  } else {
    snprintf(text, sizeof text,
             "%u of %u flag words wrong; p=%" PRIu64 " (%s): expected 0x%02x, got 0x%02x",
             r.wrong, r.words, r.first_p, r.mode, r.expected, r.got);
  }
  return text;
}

// The run's own variant on this device.
variant run_variant(const device_state *s) {
  const program_shape shape = gpu_program_shape(gpu_device_is_cpu(s->device), params.vecsize);
  return {params.twin, params.search_sign, shape,
          gpu_ifma52_applies(shape.cpu_form, s->device, settings.pmax)};
}

p_region region_of_k_bounds() {
  if (params.kmax < (1ull << 31)) return p_region::low;
  return params.kmin < (1ull << 31) ? p_region::middle : p_region::high;
}

// Every variant the program's runs can use on a device of this kind: its
// forms, with each vector size the option allows as the device runs it, and
// the CPU form's IFMA program where the processor has IFMA.
std::vector<variant> device_variants(cl_device_id device) {
  const bool cpu = gpu_device_is_cpu(device);
  std::vector<variant> variants;
  for (int sign : {1, -1}) {
    if (params.twin && sign < 0) continue;
    for (uint32_t vecsize : {2u, 4u})
      for (bool ifma52 : {false, true}) {
        const variant v = {params.twin, sign, gpu_program_shape(cpu, vecsize), ifma52};
        if (ifma52 && !gpu_ifma52_applies(v.shape.cpu_form, device, 1ull << 52)) continue;
        bool seen = false;
        for (const variant &w : variants)
          seen |= w.sign == v.sign && w.shape.lanes == v.shape.lanes &&
                  w.shape.chains == v.shape.chains && w.shape.local_size == v.shape.local_size &&
                  w.shape.cpu_form == v.shape.cpu_form && w.ifma52 == v.ifma52;
        if (!seen) variants.push_back(v);
      }
  }
  return variants;
}

[[noreturn]] void refuse(int device, const case_result &r) {
  // The program could not be run at all: a set-up failure like the run's.
  if (!r.error.empty()) {
    fprintf(stderr, "Error: %s\n", r.error.c_str());
    exit_process(-150);
  }
  const std::string why = describe(r);
  fprintf(stderr,
          "Error: device %d fails its self-test: %s.\n"
          "Its OpenCL driver does not compute the kernel right, so the device is not used "
          "(see \"Running on a GPU\" in README.md).\n",
          device, why.c_str());
  if (gpu_refuse_device != nullptr) gpu_refuse_device("the device fails its self-test");
  exit_process(-150);
}

}  // namespace

// The worker opens the device again on its own thread: some runtimes
// (Oclgrind's checks) keep per-thread state for the thread that made the
// context, and fail when another thread runs its commands.
void gpu_check_device(int device) {
  if (getenv("KESTREL_TEST_SKIP_SELFTEST") != nullptr) return;  // tests of broken devices only
  device_state state;
  device_state *s = &state;
  if (gpu_open_device(device, s) != 0) exit_process(-150);
  const variant v = run_variant(s);
  uint32_t nstep = adjusted_nstep(launch.nstep, params.nmin, params.nmax, settings.pmin, v.twin);
  if (nstep == 0) nstep = 1;  // the run refuses its range later
  const selftest_case c = make_case(v, nstep, region_of_k_bounds(), short_d_nmin);
  const case_result r = run_case(s, c);
  if (!passed(r)) refuse(device, r);
  fprintf(console(), "Self-test passed on device %d: %s.\n", device, describe(r).c_str());
  fflush(console());
  gpu_release_all(s);
}

int gpu_selftest(int device) {
  device_state state;
  if (gpu_open_device(device, &state) != 0) exit_process(-150);
  int cases = 0, failures = 0;
  for (const variant &v : device_variants(state.device)) {
    for (const case_shape &shape : full_shapes) {
      const selftest_case c = make_case(v, shape.nstep, shape.region, shape.d_nmin);
      const case_result r = run_case(&state, c);
      cases++;
      if (!passed(r)) failures++;
      std::string what = shape.what;
      if (v.ifma52 && shape.region == p_region::high)
        what.replace(what.find("near 2^62"), 9, "below 2^52");
      printf("%s %s, %u lanes%s: %s: %s\n", passed(r) ? "PASS" : "FAIL", form_name(v),
             v.shape.lanes, v.ifma52 ? ", IFMA" : "", what.c_str(), describe(r).c_str());
      fflush(stdout);
    }
  }
  gpu_release_all(&state);
  if (failures == 0)
    printf("Self-test passed on device %d: %d cases.\n", device, cases);
  else
    printf("Self-test failed on device %d: %d of %d cases.\n", device, failures, cases);
  return failures;
}
