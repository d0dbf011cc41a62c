// The device a run takes and the devices it refuses, through the real
// program: the platform rule over a GPU-typed platform (Oclgrind) and a CPU
// one (PoCL) in either loader order, --platform, --list-devices, and
// devices whose answers a preloaded library changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "tests/search_runs.h"

namespace {

constexpr uint64_t two_42 = 4398046511104ull;
// Three factors; small enough for Oclgrind's simulation.
const rectangle tiny = {
    "tiny", false, 1, two_42 + 21000000, two_42 + 22000000, 1, 2097151, 64, 576, 2, 1, {}, {}, 3};

// This is the path of the library itself, unlike pocl_icd below, which names a ready-made ICD file
// whose content is such a path. write_vendors therefore writes the first out as text and copies
// the content of the second.
const char oclgrind_library[] = "/usr/lib/oclgrind/liboclgrind-rt-icd.so";
const char pocl_icd[] = "/etc/OpenCL/vendors/pocl.icd";

// A literal search, so the parentheses and full stops in the expected messages need no escaping,
// unlike in the regex patterns of this file.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// An ICD directory with Oclgrind and PoCL under the given file names.
void write_vendors(const scratch_dir &vendors, const char *oclgrind_name, const char *pocl_name) {
  // An ICD file is a line of text that tells the loader which library to open. The file names are
  // parameters so that a test can swap their alphabetical order and with it, where the loader goes
  // by name, the platform order.
  vendors.write(oclgrind_name, std::string(oclgrind_library) + "\n");
  vendors.write(pocl_name, read_file(pocl_icd));
}

// The loader's own order (no sorting by device type), Oclgrind computing
// right and checking how its API is used (the mapped host memory).
env_list two_platforms(const scratch_dir &vendors) {
  // The list carries the directory's path, not its content, so the vendors directory must still
  // exist when a run uses this environment.
  return {{"OCL_ICD_VENDORS", vendors.path},
          {"OCL_ICD_PLATFORM_SORT", "none"},
          {"OCLGRIND_BUILD_OPTIONS", "-cl-opt-disable"},
          {"OCLGRIND_CHECK_API", "1"}};
}

// Takes env by value, so adding device_env leaves the caller's list as it was. The exit status is
// not checked here; callers that care about it look at the result.
process_result list_devices(const scratch_dir &dir, env_list env) {
  env.insert(env.end(), device_env.begin(), device_env.end());
  return run_process(KESTREL_CL_PATH, {"kestrel-cl", "--list-devices"}, dir, env);
}

// The index --list-devices gives the platform of this name, or -1.
int platform_index(const std::string &listing, const std::string &name) {
  // The name goes into the pattern unescaped, so it must hold no regex metacharacters. The closing
  // parenthesis pattern ties it to the full platform name: "Platform 0: Oclgrind (Oclgrind)" gives
  // 0 for "Oclgrind".
  const std::regex line("Platform ([0-9]+): " + name + " \\(");
  std::smatch match;
  return std::regex_search(listing, match, line) ? std::stoi(match[1]) : -1;
}

// PoCL's compute units under the tests' POCL_MAX_PTHREAD_COUNT.
uint32_t pocl_units() {
  scratch_dir dir;
  const process_result r = list_devices(dir, {});
  std::smatch match;
  // The line break straight after "CPU" keeps this from matching a device that lists several
  // types, such as Oclgrind's "GPU, CPU, accelerator, default". No match gives 0, which the
  // callers refuse with ASSERT_GT before they size a batch from it.
  const std::regex units("type: CPU\n    compute units: ([0-9]+)\n");
  return std::regex_search(r.out, match, units) ? (uint32_t)std::stoul(match[1]) : 0;
}

// A missing factors file counts as no factors, so a refused run can be compared with an empty
// list. Lines come back sorted, which makes the comparison with reference() independent of the
// order they were written in.
std::vector<std::string> factors_of(const scratch_dir &dir, const rectangle &r) {
  return dir.exists(factors_file(r)) ? sorted_lines(dir.read(factors_file(r)))
                                     : std::vector<std::string>();
}

TEST(PlatformRule, TakesTheGpuPlatformInEitherLoaderOrder) {
  const std::vector<std::string> expected = reference(tiny);
  // Without this, an empty reference would let a run that finds nothing pass the comparisons
  // below.
  ASSERT_GE(expected.size(), tiny.min_factors);
  const char *const orders[][2] = {{"a-oclgrind.icd", "b-pocl.icd"},
                                   {"b-oclgrind.icd", "a-pocl.icd"}};
  // Collects Oclgrind's index from both rounds; two different values at the end show that the
  // loader order really changed between them.
  std::set<int> oclgrind_indices;
  for (const auto &names : orders) {
    SCOPED_TRACE(names[0]);
    // The two searches use the same rectangle and so the same factors file name. A directory for
    // each keeps the second from being judged by lines the first one wrote.
    scratch_dir vendors, dir, other_dir;
    write_vendors(vendors, names[0], names[1]);
    rectangle r = tiny;
    r.env = two_platforms(vendors);
    const process_result listing = list_devices(dir, r.env);
    const int oclgrind = platform_index(listing.out, "Oclgrind");
    const int pocl = platform_index(listing.out, "Portable Computing Language");
    ASSERT_GE(oclgrind, 0) << listing.out;
    // Holds for 0 and 1 in either order. If PoCL were not listed its index would be -1, and with
    // Oclgrind at 0 the sum would be -1.
    ASSERT_EQ(oclgrind + pocl, 1) << listing.out;
    oclgrind_indices.insert(oclgrind);

    const process_result run_gpu = run(r, dir, {"-q"});
    EXPECT_EQ(run_gpu.exit_status, 0) << run_gpu.err;
    EXPECT_TRUE(contains(run_gpu.err, "Using platform " + std::to_string(oclgrind) +
                                          " (Oclgrind), device 0 (Oclgrind Simulator).\n"))
        << run_gpu.err;
    EXPECT_FALSE(contains(run_gpu.err, "No GPU device")) << run_gpu.err;
    // Oclgrind starts its own diagnostics with this text. With OCLGRIND_CHECK_API set, misuse of
    // the API would show up here even if the factors came out right.
    EXPECT_FALSE(contains(run_gpu.err, "Oclgrind - ")) << run_gpu.err;
    EXPECT_EQ(factors_of(dir, r), expected);

    // --platform counts in the loader's order.
    const process_result run_cpu = run(r, other_dir, {"-q", "--platform=" + std::to_string(pocl)});
    EXPECT_EQ(run_cpu.exit_status, 0) << run_cpu.err;
    EXPECT_TRUE(contains(run_cpu.err, "Using platform " + std::to_string(pocl) +
                                          " (Portable Computing Language), device 0 ("))
        << run_cpu.err;
    EXPECT_EQ(factors_of(other_dir, r), expected);
  }
  // Otherwise the loader's order, not the rule, could have chosen.
  EXPECT_EQ(oclgrind_indices.size(), 2u) << "the loader listed Oclgrind at the same index twice";
}

TEST(ListDevices, EveryPlatformAndDeviceWithWhatTheKernelNeeds) {
  scratch_dir vendors, dir;
  write_vendors(vendors, "a-oclgrind.icd", "b-pocl.icd");
  const process_result r = list_devices(dir, two_platforms(vendors));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const int oclgrind = platform_index(r.out, "Oclgrind");
  ASSERT_GE(oclgrind, 0) << r.out;
  // Oclgrind's simulated device, as its documentation describes it.
  const std::regex oclgrind_block(
      "Platform " + std::to_string(oclgrind) +
      ": Oclgrind \\(Oclgrind\\), OpenCL 1\\.2 [^\n]*; taken by default\n"
      "  Device 0: Oclgrind Simulator\n"
      "    vendor: Oclgrind\n"
      "    version: OpenCL 1\\.2 [^\n]*\n"
      "    type: GPU, CPU, accelerator, default\n"
      "    compute units: 1\n"
      "    global memory: 128 MiB\n"
      "    runs the kernel: yes\n");
  // The wildcards stop at line breaks, so the lines must follow one another in this order with
  // nothing between them.
  EXPECT_TRUE(std::regex_search(r.out, oclgrind_block)) << r.out;
  // PoCL with POCL_MAX_PTHREAD_COUNT=2: no more compute units than processors.
  const std::regex pocl_block(
      "Platform " + std::to_string(1 - oclgrind) +
      ": Portable Computing Language \\(The pocl project\\), OpenCL [^\n;]*\n"
      "  Device 0: [^\n]+\n"
      "    vendor: [^\n]+\n"
      "    version: OpenCL [^\n]+\n"
      "    type: CPU\n"
      "    compute units: " + std::to_string(std::min(2u, std::thread::hardware_concurrency())) + "\n"
      "    global memory: [1-9][0-9]* MiB\n"
      "    runs the kernel: yes\n");
  // The header pattern excludes semicolons, so "; taken by default" after PoCL's version would
  // fail the match: the mark belongs to Oclgrind alone.
  EXPECT_TRUE(std::regex_search(r.out, pocl_block)) << r.out;

  // An empty vendors directory leaves the loader with no platform. The listing reports that and
  // still ends with 0.
  scratch_dir empty, other;
  const process_result none = list_devices(other, {{"OCL_ICD_VENDORS", empty.path}});
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_TRUE(contains(none.out, "No OpenCL platform found: see README.md, section \"OpenCL devices\".\n"))
      << none.out;
}

// The library that changes the device's answers, ahead of a sanitizer's.
env_list shim(env_list answers) {
  answers.push_back({"LD_PRELOAD", DEVICE_SHIM_PATH});
  const char *asan = getenv("ASAN_OPTIONS");
  // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as the
  // preloaded one is. The caller's options are kept and the switch is appended: "detect_leaks=0"
  // becomes "detect_leaks=0:verify_asan_link_order=0".
  answers.push_back(
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  return answers;
}

struct capability_case {
  const char *name;
  // Variables that tell the preloaded library which answers to change; the test passes them
  // through shim().
  env_list answers;
  strings extra;
  // The program's own code, negative for a refusal. The test reduces it to the low eight bits
  // before comparing.
  int status;
  const char *message;  // in the output; a run that ends 0 gives the reference factors
};

// Makes GoogleTest print a case by its name. It has to stay in the namespace of capability_case to
// be found by argument-dependent lookup.
void PrintTo(const capability_case &c, std::ostream *os) { *os << c.name; }

// Its instantiated suite is called Cases/DeviceCapabilities, so the plain TEST of the same name
// further down belongs to a separate suite.
class DeviceCapabilities : public ::testing::TestWithParam<capability_case> {};

TEST_P(DeviceCapabilities, RefusedOrRunRight) {
  const capability_case &c = GetParam();
  scratch_dir dir;
  rectangle r = tiny;
  r.env = shim(c.answers);
  const process_result result = run(r, dir, c.extra);
  // A parent process sees the low eight bits of an exit status: -150 arrives as 106 and -178 as
  // 78.
  EXPECT_EQ(result.exit_status, c.status & 0xff) << result.err;
  // Both streams are searched together, so a case need not say which one carries its message.
  EXPECT_TRUE(contains(result.out + result.err, c.message)) << result.out << result.err;
  if (c.status == 0) {
    EXPECT_EQ(factors_of(dir, r), reference(r));
  } else {
    // A refusal has to come before any work: no factor lines, and no sign that the setup was
    // completed.
    EXPECT_EQ(factors_of(dir, r), std::vector<std::string>());
    EXPECT_FALSE(contains(result.out + result.err, "CL setup complete.")) << result.out;
  }
}

const char no_int64[] = "cannot run the kernel: its EMBEDDED_PROFILE has no 64-bit integers "
                        "(cles_khr_int64).\n";

// The first case offers cles_khr_int64_atomics, which begins with the name of the required
// extension, so a plain substring search would wrongly accept it. The second offers the extension
// itself and must run to the reference factors.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceCapabilities,
    ::testing::Values(
        capability_case{"embedded_without_int64",
                        {{"KESTREL_SHIM_PROFILE", "EMBEDDED_PROFILE"},
                         {"KESTREL_SHIM_EXTENSIONS", "cl_khr_fp64 cles_khr_int64_atomics"}},
                        {}, -150, no_int64},
        capability_case{"embedded_with_int64",
                        {{"KESTREL_SHIM_PROFILE", "EMBEDDED_PROFILE"},
                         {"KESTREL_SHIM_EXTENSIONS", "cl_khr_fp64 cles_khr_int64"}},
                        {}, 0, "CL setup complete."},
        capability_case{"compute_units_unknown", {{"KESTREL_SHIM_UNITS", "fail"}}, {}, -150,
                        "Error: Getting the compute units (clGetDeviceInfo): Invalid value\n"},
        capability_case{"platform_out_of_range", {}, {"--platform=1"}, -178,
                        "Error: Platform 1 not found.\n"}),
    [](const testing::TestParamInfo<capability_case> &info) { return std::string(info.param.name); });

// -m 1 under the CPU rules: batches of 8*64 primes per compute unit, in
// buffers of 8 bytes per prime.
TEST(DeviceCapabilities, LargestAllocationAgainstTheBatch) {
  const uint32_t units = pocl_units();
  ASSERT_GT(units, 0u);
  // With 2 compute units this is 8 * 64 * 2 = 1024 primes and 8192 bytes.
  const uint64_t primes = 8 * 64 * units, bytes = 8 * primes;
  const std::vector<std::string> expected = reference(tiny);
  // The two sides of the limit: one byte too few must be refused, an exact fit must run. With 2
  // units these are 8191 and 8192.
  for (const uint64_t largest : {bytes - 1, bytes}) {
    scratch_dir dir;
    rectangle r = tiny;
    r.env = shim({{"KESTREL_SHIM_MAX_ALLOC", std::to_string(largest)}});
    const process_result result = run(r, dir, {"-q", "-m", "1"});
    if (largest < bytes) {
      EXPECT_EQ(result.exit_status, -150 & 0xff) << result.err;
      EXPECT_TRUE(contains(result.err, "Error: A batch of " + std::to_string(primes) +
                                           " primes needs buffers of " + std::to_string(bytes) +
                                           " bytes; device 0 allocates at most " +
                                           std::to_string(largest) +
                                           " at once (use a smaller --mthreads).\n"))
          << result.err;
      EXPECT_EQ(factors_of(dir, r), std::vector<std::string>());
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      // Confirms that the batch really had the size the limit was computed from; otherwise a
      // smaller batch could pass for an exact fit.
      EXPECT_TRUE(contains(result.err, "cthread_count = " + std::to_string(primes) + "\n"))
          << result.err;
      EXPECT_EQ(factors_of(dir, r), expected);
    }
  }
}

// The batch size tells the rules apart: 8 work-groups of 64 work-items per
// compute unit with -m 8, of vecsize (2) lanes under the GPU rules, of 8
// under the CPU rules.
TEST(DeviceType, GpuAndCpuTogetherTakeTheGpuRules) {
  const uint32_t units = pocl_units();
  ASSERT_GT(units, 0u);
  // A device that reports both types is expected to get the 2 lanes of a GPU, not the 8 of a CPU.
  const struct { const char *type; uint32_t lanes; } cases[] = {
      {"gpu,cpu", 2}, {"gpu", 2}, {"cpu", 8}};
  const std::vector<std::string> expected = reference(tiny);
  for (const auto &c : cases) {
    scratch_dir dir;
    rectangle r = tiny;
    r.env = shim({{"KESTREL_SHIM_TYPE", c.type}});
    const process_result result = run(r, dir, {"-q", "-m", "8"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // With 2 compute units the GPU rules give 2 * 8 * 64 * 2 = 2048 and the CPU rules 8 * 8 * 64 *
    // 2 = 8192, so the printed count shows which rules were applied.
    const std::string size = "cthread_count = " + std::to_string(c.lanes * 8 * 64 * units) + "\n";
    EXPECT_TRUE(contains(result.err, size)) << c.type << "\n" << result.err;
    // The rules change the batch size but must not change the result.
    EXPECT_EQ(factors_of(dir, r), expected) << c.type;
  }
}

TEST(ListDevices, NamesWhatADeviceLacks) {
  scratch_dir dir;
  env_list env = shim({{"KESTREL_SHIM_PROFILE", "EMBEDDED_PROFILE"},
                       {"KESTREL_SHIM_EXTENSIONS", "cl_khr_fp64"}});
  const process_result r = list_devices(dir, env);
  // Unlike a search, which ends with -150 on a device lacking 64-bit integers, the listing states
  // the reason and succeeds.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(contains(r.out, "    runs the kernel: no, its EMBEDDED_PROFILE has no 64-bit "
                              "integers (cles_khr_int64)\n"))
      << r.out;
}

}  // namespace
