// The kernel compiler as the device sees it: libraries are kernel objects, functions are
// executables of the CPU executor over a kernel's launcher.
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler_entry.hpp"
#include "exec/executor.hpp"

namespace softmetal::detail {

compile_result compile_library(const std::string& source) {
  compiler::compile_output out = compiler::compile(source, exec::services());
  compile_result r;
  r.object = std::move(out.object);
  r.first_diagnostic = std::move(out.first_diagnostic);
  r.full_output = std::move(out.full_output);
  return r;
}

std::shared_ptr<executable> find_function(const std::shared_ptr<void>& object, const std::string& name) {
  if (!object) return nullptr;
  auto kernels = std::static_pointer_cast<compiler::kernel_object>(object);
  const compiler::kernel_entry* k = kernels->find(name);
  if (!k) return nullptr;
  // The executable keeps the kernel object loaded; it goes first when the last reference goes.
  struct holder {
    std::shared_ptr<compiler::kernel_object> object;
    std::shared_ptr<executable> run;
  };
  auto h = std::make_shared<holder>();
  h->object = std::move(kernels);
  h->run = exec::make_launcher_executable(name, k->launch, k->needs_fibers, k->memory, k->lanes);
  if (!h->run) return nullptr;
  executable* e = h->run.get();
  return std::shared_ptr<executable>(std::move(h), e);
}

}  // namespace softmetal::detail
