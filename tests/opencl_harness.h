// A minimal OpenCL set-up of the tests' own, for test kernels built from the
// real kernel text.
#pragma once
// It has to stand before the OpenCL header, which reads it. 120 selects the OpenCL 1.2 interface,
// in which clCreateCommandQueue is not yet deprecated.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>
#include <vector>

// Owns the context and the queue, so it is not to be copied: each copy's destructor would release
// the same handles. Programs and buffers belong to whoever asked for them.
struct opencl_harness {
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  cl_command_queue queue = nullptr;
  std::string error;

  // Stops at the first failure with the reason in error. The queue is made last, so ok() needs to
  // look at nothing else.
  opencl_harness() {
    cl_platform_id platform;
    cl_uint count = 0;
    if (clGetPlatformIDs(1, &platform, &count) != CL_SUCCESS || count == 0) {
      error = "no OpenCL platform";
      return;
    }
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) {
      error = "no OpenCL device";
      return;
    }
    cl_int rc;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &rc);
    // The queue is tried only on a good context, and rc then holds the result of the last call
    // made, so one check covers both.
    if (rc == CL_SUCCESS) queue = clCreateCommandQueue(context, device, 0, &rc);
    if (rc != CL_SUCCESS) error = "context or queue: " + std::to_string(rc);
  }
  // After an early return of the constructor either handle may still be null.
  ~opencl_harness() {
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
  }
  bool ok() const { return queue != nullptr; }

  // Gives a program that the caller releases, or null with the compiler's log in error.
  cl_program build(const std::string &text) {
    const char *source = text.c_str();
    size_t length = text.size();
    cl_int rc;
    cl_program program = clCreateProgramWithSource(context, 1, &source, &length, &rc);
    if (rc == CL_SUCCESS) rc = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
    if (rc != CL_SUCCESS) {
      std::vector<char> log(16384, '\0');
      // One byte less than the zeroed vector holds, so the text always ends in a zero byte.
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log.size() - 1, log.data(),
                            nullptr);
      error = "build failed: " + std::string(log.data());
      clReleaseProgram(program);
      return nullptr;
    }
    return program;
  }

  // The data is copied when the buffer is made, so the vector need not outlive the call; the
  // const_cast only satisfies the signature.
  cl_mem buffer(const std::vector<uint64_t> &data) {
    return clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data.size() * 8,
                          const_cast<uint64_t *>(data.data()), nullptr);
  }

  // Runs test_routines(N, A, B, out, count, r0) over count / vecsize items.
  std::vector<uint64_t> run_routines(cl_program program, const std::vector<uint64_t> &n,
                                     const std::vector<uint64_t> &a, const std::vector<uint64_t> &b,
                                     size_t out_size, uint64_t r0, uint32_t vecsize) {
    std::vector<uint64_t> out(out_size);
    cl_int rc;
    cl_kernel kernel = clCreateKernel(program, "test_routines", &rc);
    if (rc != CL_SUCCESS) return {};
    // out goes in as zeros, so a value the kernel never writes reads back as 0.
    cl_mem bn = buffer(n), ba = buffer(a), bb = buffer(b), bo = buffer(out);
    cl_uint count = (cl_uint)n.size();
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &bn);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &ba);
    clSetKernelArg(kernel, 2, sizeof(cl_mem), &bb);
    clSetKernelArg(kernel, 3, sizeof(cl_mem), &bo);
    clSetKernelArg(kernel, 4, sizeof(cl_uint), &count);
    clSetKernelArg(kernel, 5, sizeof(cl_ulong), &r0);
    // One work item takes vecsize values: 64 values at vecsize 4 make 16 items. The size of n
    // should be a multiple of vecsize, as the division drops the rest.
    size_t width = count / vecsize;
    rc = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &width, nullptr, 0, nullptr, nullptr);
    if (rc == CL_SUCCESS)
      rc = clEnqueueReadBuffer(queue, bo, CL_TRUE, 0, out.size() * 8, out.data(), 0, nullptr,
                               nullptr);
    for (cl_mem m : {bn, ba, bb, bo}) clReleaseMemObject(m);
    clReleaseKernel(kernel);
    if (rc != CL_SUCCESS) {
      error = "run failed: " + std::to_string(rc);
      return {};
    }
    return out;
  }

};
