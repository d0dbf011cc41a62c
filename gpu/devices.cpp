// Platforms and devices: the platform a run takes, the devices -d numbers,
// whether a device can run the kernel, and the listing of --list-devices.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"

namespace {

// What the ICD loader answers when it finds no platform.
constexpr cl_int no_platform_found = -1001;
// Compared whole with a platform's CL_PLATFORM_VENDOR in gpu_default_platform, so a vendor text
// that differs in a single character counts as another vendor.
const char *amd_vendor = "Advanced Micro Devices, Inc.";

// Serves platforms and devices alike: the first query asks for the length, the second for the
// text. A failed or empty answer becomes "?", a value that gpu_kernel_shortfall tests for.
template <typename Object, typename Info>
std::string info_text(cl_int (*query)(Object, Info, size_t, void *, size_t *), Object object,
                      Info what) {
  size_t size = 0;
  if (query(object, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "?";
  std::string text(size, '\0');
  if (query(object, what, size, text.data(), nullptr) != CL_SUCCESS) return "?";
  // The reported size counts the closing NUL. Without the cut, "FULL_PROFILE" would come back as
  // 13 characters and not equal the 12-character literal.
  text.resize(strlen(text.c_str()));
  return text;
}

std::string platform_text(cl_platform_id p, cl_platform_info what) {
  return info_text(clGetPlatformInfo, p, what);
}

std::string device_text(cl_device_id d, cl_device_info what) {
  return info_text(clGetDeviceInfo, d, what);
}

// Finds word only as a whole entry of a space-separated list. In "cles_khr_int64_x cles_khr_int64"
// the hit at 0 is followed by '_' and passed over; the search goes on from 1 and accepts the hit
// at 17, which ends with the list.
bool lists_word(const std::string &list, const char *word) {
  const size_t length = strlen(word);
  for (size_t at = list.find(word); at != std::string::npos; at = list.find(word, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const bool ends = at + length == list.size() || list[at + length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// A failed query counts as no GPU; OpenCL also answers with an error code, CL_DEVICE_NOT_FOUND,
// when there is none.
bool has_gpu(cl_platform_id p) {
  cl_uint count = 0;
  return clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &count) == CL_SUCCESS && count > 0;
}

// No device of the type is a success with an empty list, so callers tell "none" from "failed" by
// the return value. The list is to be used only after CL_SUCCESS.
cl_int device_ids(cl_platform_id p, cl_device_type type, std::vector<cl_device_id> *devices) {
  cl_uint count = 0;
  cl_int rc = clGetDeviceIDs(p, type, 0, nullptr, &count);
  devices->clear();
  if (rc == CL_DEVICE_NOT_FOUND || (rc == CL_SUCCESS && count == 0)) return CL_SUCCESS;
  if (rc != CL_SUCCESS) return rc;
  devices->resize(count);
  return clGetDeviceIDs(p, type, count, devices->data(), nullptr);
}

// The type is a set of bits, so a device can have several names: GPU and CPU together give "GPU,
// CPU". No known bit, as in the 0 that stands for a failed query, gives "?".
std::string type_text(cl_device_type type) {
  static const struct { cl_device_type bit; const char *name; } names[] = {
      {CL_DEVICE_TYPE_GPU, "GPU"},
      {CL_DEVICE_TYPE_CPU, "CPU"},
      {CL_DEVICE_TYPE_ACCELERATOR, "accelerator"},
      {CL_DEVICE_TYPE_DEFAULT, "default"}};
  std::string text;
  for (const auto &n : names)
    if (type & n.bit) text += (text.empty() ? "" : ", ") + std::string(n.name);
  return text.empty() ? "?" : text;
}

// The answer, or otherwise when the query fails.
template <typename T>
T device_value(cl_device_id d, cl_device_info what, T otherwise = T{}) {
  T value{};
  // T must be the type OpenCL defines for this query: with one too small the query fails, and
  // otherwise is returned as if it were the device's answer.
  if (clGetDeviceInfo(d, what, sizeof value, &value, nullptr) != CL_SUCCESS) return otherwise;
  return value;
}

// The number is a text because devices that -d cannot choose are listed with "-".
void list_device(cl_device_id d, const char *number, const char *note) {
  printf("  Device %s: %s%s\n", number, gpu_device_name(d).c_str(), note);
  printf("    vendor: %s\n", device_text(d, CL_DEVICE_VENDOR).c_str());
  printf("    version: %s\n", device_text(d, CL_DEVICE_VERSION).c_str());
  printf("    type: %s\n", type_text(device_value<cl_device_type>(d, CL_DEVICE_TYPE)).c_str());
  printf("    compute units: %u\n", device_value<cl_uint>(d, CL_DEVICE_MAX_COMPUTE_UNITS));
  // Bytes to MiB: 8589934592 >> 20 is 8192. A failed query prints 0.
  printf("    global memory: %" PRIu64 " MiB\n",
         (uint64_t)device_value<cl_ulong>(d, CL_DEVICE_GLOBAL_MEM_SIZE) >> 20);
  const std::string shortfall = gpu_kernel_shortfall(d);
  // The joined text is a temporary that lives until the end of this statement, so its c_str() must
  // be used inside the printf call and not kept in a variable.
  printf("    runs the kernel: %s\n", shortfall.empty() ? "yes" : ("no, " + shortfall).c_str());
}

void list_platform(cl_platform_id p, size_t index, bool taken) {
  printf("Platform %zu: %s (%s), %s%s\n", index, gpu_platform_name(p).c_str(),
         platform_text(p, CL_PLATFORM_VENDOR).c_str(),
         platform_text(p, CL_PLATFORM_VERSION).c_str(), taken ? "; taken by default" : "");
  std::vector<cl_device_id> numbered, all;
  bool gpus = false;
  if (gpu_platform_devices(p, &numbered, &gpus) != CL_SUCCESS ||
      device_ids(p, CL_DEVICE_TYPE_ALL, &all) != CL_SUCCESS) {
    printf("  (its devices cannot be listed)\n");
    return;
  }
  if (all.empty()) printf("  (no devices)\n");
  // The position in numbered is the number -d takes, so the order of gpu_platform_devices must be
  // kept here.
  for (size_t i = 0; i < numbered.size(); i++)
    list_device(numbered[i], std::to_string(i).c_str(), "");
  // -d counts a platform's GPUs only, when it has any.
  for (cl_device_id d : all)
    if (gpus && !(device_value<cl_device_type>(d, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_GPU))
      list_device(d, "-", " (not used: the platform has a GPU)");
}

}  // namespace

cl_int gpu_platform_list(std::vector<cl_platform_id> *platforms) {
  cl_uint count = 0;
  cl_int rc = clGetPlatformIDs(0, nullptr, &count);
  platforms->clear();
  // The loader reports a machine without platforms as an error; it is turned into success with an
  // empty list, which callers have to check for.
  if (rc == no_platform_found || (rc == CL_SUCCESS && count == 0)) return CL_SUCCESS;
  if (rc != CL_SUCCESS) return rc;
  platforms->resize(count);
  return clGetPlatformIDs(count, platforms->data(), nullptr);
}

cl_int gpu_platform_devices(cl_platform_id platform, std::vector<cl_device_id> *devices,
                            bool *gpus) {
  cl_int rc = device_ids(platform, CL_DEVICE_TYPE_GPU, devices);
  *gpus = rc == CL_SUCCESS && !devices->empty();
  // All devices are asked for only when the GPU query succeeded and found none. A failed GPU query
  // is returned as it is, and does not quietly become a choice among the other devices.
  if (rc == CL_SUCCESS && devices->empty()) rc = device_ids(platform, CL_DEVICE_TYPE_ALL, devices);
  return rc;
}

// On a failed vendor query the index is that of the platform that failed, so rc has to be looked
// at before the index is used.
size_t gpu_default_platform(const std::vector<cl_platform_id> &platforms, cl_int *rc) {
  *rc = CL_SUCCESS;
  for (size_t i = 0; i < platforms.size(); i++) {
    char vendor[100];
    *rc = clGetPlatformInfo(platforms[i], CL_PLATFORM_VENDOR, sizeof vendor, vendor, nullptr);
    if (*rc != CL_SUCCESS) return i;
    // This pass ends before any GPU is looked for: an AMD platform wins even when an earlier one
    // in the list has a GPU.
    if (strcmp(vendor, amd_vendor) == 0) return i;
  }
  // Another vendor's GPU beside a CPU driver: the loader's order must not
  // decide which of them runs.
  for (size_t i = 0; i < platforms.size(); i++)
    if (has_gpu(platforms[i])) return i;
  // For an empty list the 0 names no platform; gpu_list_devices returns before it gets here with
  // one.
  return platforms.empty() ? 0 : platforms.size() - 1;
}

// A device of neither type, such as an accelerator alone, is not a CPU either and gets false.
bool gpu_type_is_cpu(cl_device_type type) {
  return !(type & CL_DEVICE_TYPE_GPU) && (type & CL_DEVICE_TYPE_CPU);
}

// 64-bit integers, and so the kernel's ulong vectors, mul_hi and clz on
// them, are part of the full profile; the embedded profile has them only
// with cles_khr_int64.
std::string gpu_kernel_shortfall(cl_device_id d) {
  // A query that fails refuses nothing: the build would tell.
  if (device_value<cl_bool>(d, CL_DEVICE_AVAILABLE, CL_TRUE) == CL_FALSE)
    return "the device is not available";
  if (device_value<cl_bool>(d, CL_DEVICE_COMPILER_AVAILABLE, CL_TRUE) == CL_FALSE)
    return "the device has no OpenCL C compiler";
  const std::string profile = device_text(d, CL_DEVICE_PROFILE);
  if (profile == "FULL_PROFILE") return "";
  // Asked before the unreadable profile is refused: a device whose profile query fails still
  // passes when it lists the extension.
  if (lists_word(device_text(d, CL_DEVICE_EXTENSIONS), "cles_khr_int64")) return "";
  if (profile == "?") return "its profile cannot be read";
  return "its " + profile + " has no 64-bit integers (cles_khr_int64)";
}

std::string gpu_platform_name(cl_platform_id p) { return platform_text(p, CL_PLATFORM_NAME); }

std::string gpu_device_name(cl_device_id d) { return device_text(d, CL_DEVICE_NAME); }

// Finding no platform is a normal outcome with status 0; only a failed platform query gives -150.
// A platform whose devices cannot be listed gets a line saying so, and the listing goes on.
int gpu_list_devices() {
  std::vector<cl_platform_id> platforms;
  cl_int rc = gpu_platform_list(&platforms);
  if (rc != CL_SUCCESS) {
    fprintf(stderr, "Error: Getting Platforms. (clGetPlatformsIDs): %s\n", cl_error_text(rc));
    return -150;
  }
  if (platforms.empty()) {
    printf("No OpenCL platform found: see README.md, section \"OpenCL devices\".\n");
    return 0;
  }
  // rc now holds the status of the vendor queries. When one failed, no platform is marked as the
  // default, but all are still listed.
  const size_t taken = gpu_default_platform(platforms, &rc);
  for (size_t i = 0; i < platforms.size(); i++)
    list_platform(platforms[i], i, rc == CL_SUCCESS && i == taken);
  return 0;
}
