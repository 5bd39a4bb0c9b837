#pragma once
// Soft Metal: the platform layer that stands in for the GPU runtime and runs kernels on the CPU.
#include "softmetal/command_buffer.hpp"
#include "softmetal/device.hpp"
#include "softmetal/object.hpp"
#include "softmetal/resource.hpp"
#include "softmetal/types.hpp"
