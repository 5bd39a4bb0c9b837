#pragma once
// Where the kernel compiler finds the kernel-side headers and clang++. Both are found once per
// process, so that every kernel and the shader cache key see the same ones.
#include <string>

namespace softmetal::compiler {

// The directory of the kernel-side headers: SOFTMETAL_KERNEL_INCLUDE_RELATIVE from the directory
// of Soft Metal's own shared object, with symbolic links resolved. The build tree links that place
// to the source directory, so built and installed libraries look them up alike, and an installed
// tree can be moved.
const std::string& kernel_include_dir();

// The clang++ that compiles kernels: the absolute path found at configure time, or the value of
// the environment variable SOFTMETAL_CLANGXX (see softmetal/device.hpp) when it is the absolute
// path of an executable file. Any other non-empty value is refused with a warning on standard
// error and the configured compiler is used. PATH is never searched.
const std::string& clangxx_path();

}  // namespace softmetal::compiler
