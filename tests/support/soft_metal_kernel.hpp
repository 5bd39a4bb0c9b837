#pragma once
// Compiles a generated kernel text on Soft Metal, for tests that run what they record.
#include <gtest/gtest.h>

#include <string>

#include "softmetal/softmetal.hpp"

namespace tamrix::test {

// The pipeline of the text's "tamrix_kernel", or null after recording a test failure that shows the
// compiler's diagnostics and the text.
inline softmetal::ref<softmetal::compute_pipeline_state> compile_tamrix_kernel(
    softmetal::device* device, const std::string& source) {
  using softmetal::ref;
  softmetal::error* error = nullptr;
  auto library = ref<softmetal::library>::adopt(device->new_library_with_source(source, &error));
  const auto text = [](const softmetal::string* s) { return s ? s->str() : std::string(); };
  const std::string description = error ? text(error->localized_description()) : "";
  const std::string reason = error ? text(error->localized_failure_reason()) : "";
  softmetal::release(error);
  if (!library) {
    ADD_FAILURE() << description << "\n" << reason << "\n" << source;
    return {};
  }
  auto function = ref<softmetal::function>::adopt(library->new_function("tamrix_kernel"));
  if (!function) {
    ADD_FAILURE() << "no function tamrix_kernel in\n" << source;
    return {};
  }
  auto pipeline = ref<softmetal::compute_pipeline_state>::adopt(
      device->new_compute_pipeline_state(function.get(), nullptr));
  if (!pipeline) ADD_FAILURE() << "no pipeline for\n" << source;
  return pipeline;
}

}  // namespace tamrix::test
