#pragma once
// tamrix: GPU kernels written in C++. The one header of the library's users.
//
// GPU values (tamrix::gpu_type<T>) and their math, structures of them, control flow (tamrix_if, tamrix::range,
// tamrix_while), thread ids, kernel-side buffers and atomics, votes, shuffles and work-group
// reductions, random numbers (tamrix::WELL512), host buffers, devices, kernels and their calls.
// Failures arrive as the exceptions of tamrix::impl::EX (general, integrity, syntax, memory,
// assertion, backend), or as the user's own exception thrown in a program function.
// Kernels also have local and private arrays, barriers, pointers into memory, images, assertions
// (tamrix_assert) and an output stream (tamrix::gpu_cout).

#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/device.hpp"
#include "tamrix_bits/future.hpp"
#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/image.hpp"
#include "tamrix_bits/kernel.hpp"
#include "tamrix_bits/kernel_memory.hpp"
#include "tamrix_bits/math.hpp"
#include "tamrix_bits/memory.hpp"
#include "tamrix_bits/rnd.hpp"
#include "tamrix_bits/stream.hpp"
#include "tamrix_bits/struct.hpp"
#include "tamrix_bits/vote.hpp"

namespace tamrix {
namespace EX = impl::EX;
}  // namespace tamrix
