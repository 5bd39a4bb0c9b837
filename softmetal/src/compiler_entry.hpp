#pragma once
// The kernel compiler as the device sees it.
#include <memory>
#include <string>

#include "executable.hpp"

namespace softmetal::detail {

struct compile_result {
  std::shared_ptr<void> object;
  std::string first_diagnostic, full_output;
};

// Compiles kernel source; object is null on failure. Defined by the kernel compiler.
compile_result compile_library(const std::string& source);

// Finds the executable for a kernel function in a compiled object, or null.
std::shared_ptr<executable> find_function(const std::shared_ptr<void>& object, const std::string& name);

}  // namespace softmetal::detail
