// Stands in for the kernel compiler until it is part of the build: every compilation fails.
#include "compiler_entry.hpp"

namespace softmetal::detail {

compile_result compile_library(const std::string&) {
  compile_result r;
  r.first_diagnostic = "kernel compiler not available";
  return r;
}

std::shared_ptr<executable> find_function(const std::shared_ptr<void>&, const std::string&) {
  return nullptr;
}

}  // namespace softmetal::detail
