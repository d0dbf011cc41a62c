// Preloaded into a program under test: clGetDeviceInfo answers as a device
// of other capabilities would. Each KESTREL_SHIM_* variable replaces one
// answer: PROFILE and EXTENSIONS (texts), MAX_ALLOC (bytes), TYPE ("gpu",
// "cpu" or "gpu,cpu") and UNITS ("fail": the query fails).
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

using info_function = cl_int (*)(cl_device_id, cl_device_info, size_t, void *, size_t *);

// Follows the OpenCL query protocol, so callers can ask for the length first with a null value and
// then fetch the data. The length is stored before the size check, so a caller whose buffer is too
// small still learns it.
cl_int answer(const void *data, size_t length, size_t size, void *value, size_t *size_ret) {
  if (size_ret != nullptr) *size_ret = length;
  if (value == nullptr) return CL_SUCCESS;
  if (size < length) return CL_INVALID_VALUE;
  memcpy(value, data, length);
  return CL_SUCCESS;
}

// Substring matches set the bits independently, so "gpu,cpu" gives both; text with neither word
// gives 0.
cl_device_type type_of(const char *text) {
  cl_device_type type = 0;
  if (strstr(text, "gpu") != nullptr) type |= CL_DEVICE_TYPE_GPU;
  if (strstr(text, "cpu") != nullptr) type |= CL_DEVICE_TYPE_CPU;
  return type;
}

}  // namespace

// C linkage keeps the symbol name unmangled, which lets the preloaded definition take the place of
// the library's.
extern "C" CL_API_ENTRY cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device,
                                                           cl_device_info what, size_t size,
                                                           void *value, size_t *size_ret) {
  // RTLD_NEXT skips this object; a plain call by name would recurse. The lookup happens once.
  static const info_function real = (info_function)dlsym(RTLD_NEXT, "clGetDeviceInfo");
  const char *text = nullptr;
  switch (what) {
    case CL_DEVICE_PROFILE:
      // The length counts the terminating null, as OpenCL does for strings: "FULL_PROFILE" is
      // answered as 13 bytes.
      if ((text = getenv("KESTREL_SHIM_PROFILE")) != nullptr)
        return answer(text, strlen(text) + 1, size, value, size_ret);
      break;
    case CL_DEVICE_EXTENSIONS:
      if ((text = getenv("KESTREL_SHIM_EXTENSIONS")) != nullptr)
        return answer(text, strlen(text) + 1, size, value, size_ret);
      break;
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
      if ((text = getenv("KESTREL_SHIM_MAX_ALLOC")) != nullptr) {
        // Held as cl_ulong, the type OpenCL gives this query, so the reported size is 8.
        const cl_ulong bytes = strtoull(text, nullptr, 10);
        return answer(&bytes, sizeof bytes, size, value, size_ret);
      }
      break;
    case CL_DEVICE_TYPE:
      if ((text = getenv("KESTREL_SHIM_TYPE")) != nullptr) {
        const cl_device_type type = type_of(text);
        return answer(&type, sizeof type, size, value, size_ret);
      }
      break;
    case CL_DEVICE_MAX_COMPUTE_UNITS:
      // Any value other than "fail" leaves the real answer in place.
      if ((text = getenv("KESTREL_SHIM_UNITS")) != nullptr && strcmp(text, "fail") == 0)
        return CL_INVALID_VALUE;
      break;
    default:
      break;
  }
  return real(device, what, size, value, size_ret);
}
