#pragma once
// Compiles a generated kernel text on Soft Metal, for tests that run what they record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

// Runs one dispatch with the buffers (and textures) bound at indices 0, 1, … on a queue of its own
// and waits for it.
inline softmetal::command_buffer_status run_tamrix_kernel(
    softmetal::device* device, softmetal::compute_pipeline_state* pipeline,
    std::initializer_list<softmetal::buffer*> buffers, softmetal::size groups,
    softmetal::size threads_per_group, std::initializer_list<softmetal::texture*> textures = {}) {
  using softmetal::ref;
  auto queue = ref<softmetal::command_queue>::adopt(device->new_command_queue(1));
  auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(pipeline);
  std::uint64_t index = 0;
  for (softmetal::buffer* b : buffers) enc->set_buffer(b, 0, index++);
  index = 0;
  for (softmetal::texture* t : textures) enc->set_texture(t, index++);
  enc->dispatch_threadgroups(groups, threads_per_group);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  return cb->status();
}

// Compiles the text and runs it on one group of `threads` threads with two float buffers bound at
// 0 and 1: the input, and an output of `outputs` elements, which is returned (empty after a
// recorded failure).
inline std::vector<float> run_float_kernel(const std::string& source, std::size_t threads,
                                           const std::vector<float>& input, std::size_t outputs) {
  using softmetal::ref;
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  if (!device) {
    ADD_FAILURE() << "no device";
    return {};
  }
  auto pipeline = compile_tamrix_kernel(device.get(), source);
  if (!pipeline) return {};
  auto in = ref<softmetal::buffer>::adopt(
      device->new_buffer(input.size() * sizeof(float), softmetal::resource_options{}));
  auto out = ref<softmetal::buffer>::adopt(
      device->new_buffer(outputs * sizeof(float), softmetal::resource_options{}));
  std::copy(input.begin(), input.end(), static_cast<float*>(in->contents()));
  if (run_tamrix_kernel(device.get(), pipeline.get(), {in.get(), out.get()}, {1, 1, 1},
                        {threads, 1, 1}) != softmetal::command_buffer_status::completed) {
    ADD_FAILURE() << "the run failed\n" << source;
    return {};
  }
  const float* result = static_cast<const float*>(out->contents());
  return std::vector<float>(result, result + outputs);
}

}  // namespace tamrix::test
