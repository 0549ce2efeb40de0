#pragma once
// The kernel host layer: plain functions that select the device, manage its
// memory, copy float arrays and launch the kernels, each with the launch
// geometry its row of ops.h gives and the same launch check.
//
// Two implementations sit behind these functions: the CUDA runtime one and an
// emulated device that keeps its memory on the host and runs the same kernel
// source on the CPU. Which one serves the process is decided once, at the
// first call: the emulated device when QUORRIDGE_SIM_GPU=1 is set, otherwise
// CUDA (in a build without CUDA, a layer that finds no device). Tests may pick
// the emulated device explicitly with use_emulated_device() before any other
// call.
//
// Conventions, as in the kernels: pointers are device pointers, sizes and
// counts of kernels are 32-bit signed, copy and allocation counts are numbers
// of 32-bit elements as unsigned 64-bit, scalar factors are doubles. Launches
// return nothing: a failed launch is printed as
// "[CUDA_KERNEL_ERR] <label>: <error string>" and stays pending, so that the
// next dev_sync reports it. All work goes to one stream, created by dev_init.
#include <cstdint>

#include "gpu/kernels/ops.h"

namespace q {

// ---- device and memory operations ----
//
// dev_init selects the device and checks its compute capability (at least
// 7.5), then creates the stream. 0 on success; -1 the device cannot be
// selected, -3 its capability cannot be read, -4 it is too old (a message is
// printed), -2 the stream cannot be created.
// dev_count: number of devices; 0 when the runtime cannot count them.
// dev_name: name of the selected device; the text is overwritten by the next call.
// dev_mem_free, dev_mem_total: free and total device memory in bytes; 0 when
// unknown or without a device.
// dev_alloc: room for n 32-bit elements, or null.
// dev_free: 0 for null; otherwise the runtime's result of freeing p.
// dev_upload, dev_download: asynchronous copies of n elements on the stream;
// the runtime's result. The host source of an upload may be reused as soon as
// the call returns; the host destination of a download holds the values only
// after dev_sync succeeded.
// dev_sync waits for the stream. On failure prints "[CUDA_SYNC_ERR] <error
// string>" and returns the error code; 0 on success. A launch error still
// pending from an earlier launch counts as a failure.
#define Q_DECLARE_DEVICE_CALL(ret, name, params, args) ret name params;
Q_GPU_DEVICE_CALLS(Q_DECLARE_DEVICE_CALL)
#undef Q_DECLARE_DEVICE_CALL

// ---- launches: launch_<name> for every row of ops.h ----
#define Q_DECLARE_LAUNCH(name, params, args, geometry) void launch_##name params;
Q_GPU_OPS(Q_DECLARE_LAUNCH)
#undef Q_DECLARE_LAUNCH

// ---- choice of implementation ----

// Serves every call from now on from the emulated device, or with false, from
// the implementation the environment chooses again. For tests; the program
// chooses through QUORRIDGE_SIM_GPU.
void use_emulated_device(bool on = true);
// Whether the emulated device serves the calls now (chosen by either means).
bool emulated_device_in_use();

}  // namespace q
