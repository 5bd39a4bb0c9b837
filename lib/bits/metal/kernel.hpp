#pragma once
// The compiled kernel of the Metal backend: the kernel text compiled into a library, the function
// "tamrix_kernel" and a compute pipeline; a call encodes one dispatch of it.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "bits/env.hpp"
#include "bits/kernelcore.hpp"
#include "softmetal/softmetal.hpp"

namespace tamrix::impl {

class metal_device;

class metal_kernel : public kernelcore, public cleanup_t {
 public:
  // Runs the kernel's write loops once more (optimising the last one when asked) and compiles the
  // text, or keeps it for ensure_compiled while compile_deferred(). Sizes come from the build in
  // progress.
  metal_kernel(metal_device& device, kernel_impl& kernel, const kernel_key& key, bool optimise,
               kernel_tables& tables);
  ~metal_kernel() override;

  void ensure_compiled() override;

  // Binds the own buffers, the run's parameter and gather buffers and the caller's objects
  // (buffers and textures in two lists, in this order), dispatches the work-groups and commits.
  void run(rundata& run, texbuf* const* buffers, std::uint32_t count, std::uint32_t param_words,
           std::uint32_t gather_words) override;
  // Releases the Metal objects early (exit-time cleanup walk).
  void cleanup() override;

  softmetal::ref<softmetal::library> library;
  softmetal::ref<softmetal::function> function;
  softmetal::ref<softmetal::compute_pipeline_state> pipeline;

 private:
  void compile(metal_device& device, const std::vector<char>& source);
  // compile, then the pipeline's thread limit checked against the local size ("local_size too
  // large", EX::general). A text that does not compile is written to the file
  // "failed-<16 digits of the key>.metal" of the per-user directory, which the error names.
  void compile_source(const std::vector<char>& source);

  // The text of a form whose compile was deferred, until it compiles.
  std::optional<std::vector<char>> pending_source;

  // The program's names of the memory the calls bind, made at the first call (the lists are
  // complete only once the build has finished).
  std::shared_ptr<const fault_names> names;
};

// Writes the error's description and failure reason, each with a line end, when present; a
// reason that ends with the description's line is written without that line (no text twice).
std::ostream& print_nserror(std::ostream& os, const softmetal::error* error);

}  // namespace tamrix::impl
