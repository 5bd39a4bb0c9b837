/*
 * Turns a kernel's write loops into Metal source, compiles it and encodes its runs. The
 * constructor generates the text and either compiles it at once or keeps it in pending_source, in
 * which case ensure_compiled has to succeed before run can use the pipeline. compile makes
 * library, function and pipeline in turn and throws EX::syntax at the first that fails;
 * compile_source then saves the source and words the final message. run binds buffers and
 * textures, hands the command buffer to the run record and commits it without waiting.
 */
#include "bits/metal/kernel.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "bits/metal/texbuf.hpp"
#include "bits/rundata.hpp"
#include "bits/texbuf.hpp"

namespace tamrix::impl {

namespace {

std::string without_outer_newlines(const std::string& text) {
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('\n') + 1 - first);
}

}  // namespace

std::ostream& print_nserror(std::ostream& os, const softmetal::error* error) {
  if (!error) return os;
  const softmetal::string* d = error->localized_description();
  const softmetal::string* r = error->localized_failure_reason();
  const std::string description = d ? without_outer_newlines(d->str()) : std::string();
  std::string reason = r ? without_outer_newlines(r->str()) : std::string();
  // A reason that ends with the description's line (a compiler's output whose last line says why
  // the compile was stopped or could not start) gives only what comes before it.
  const std::size_t n = description.size();
  if (n != 0 && reason.size() >= n && reason.compare(reason.size() - n, n, description) == 0 &&
      (reason.size() == n || reason[reason.size() - n - 1] == '\n'))
    reason = without_outer_newlines(reason.substr(0, reason.size() - n));
  if (!description.empty()) os << description << std::endl;
  if (!reason.empty()) os << reason << std::endl;
  return os;
}

metal_kernel::metal_kernel(metal_device& device, kernel_impl& kernel, const kernel_key& key,
                           bool optimise, kernel_tables& tables)
    : kernelcore(&kernel, &device, key, slot_of(kernel, device).cores, std::move(tables)) {
  std::vector<char> source;
  // Each pass overwrites source, so only the text of the last write loop is compiled. With three
  // write loops, passes 0 and 1 run without optimisation, and pass 2 gets the caller's optimise
  // flag and last = true.
  for (kernel.current_writeloop = 0; kernel.current_writeloop < kernel.num_writeloops;
       ++kernel.current_writeloop) {
    const bool last = kernel.current_writeloop + 1 == kernel.num_writeloops;
    source = run_write_loop(kernel, device, optimise && last, last);
  }
  if (compile_deferred())
    pending_source = std::move(source);
  else
    compile_source(source);
}

void metal_kernel::ensure_compiled() {
  if (!pending_source) return;
  // Kept until a compile succeeds: a later use that compiles again fails the same way.
  compile_source(*pending_source);
  pending_source.reset();
}

void metal_kernel::compile_source(const std::vector<char>& source) {
  try {
    compile(dynamic_cast<metal_device&>(*device), source);
  } catch (const EX::syntax&) {
    // The source goes to the per-user directory, which outlives the process, named by the key.
    const std::string detail = last_error_text();
    // The name takes the first 16 hex digits of the key, so a kernel that fails again under the
    // same key overwrites its own file.
    const auto path = tempdir_env::instance().user_directory() /
                      ("failed-" + digest_to_hex(key.bytes()).substr(0, 16) + ".metal");
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool written = f && std::fwrite(source.data(), 1, source.size(), f) == source.size();
    // Buffered data may fail to reach the disk only at fclose, so a failed close counts as not
    // written; clearing f records that.
    if (f && std::fclose(f) != 0) f = nullptr;
    const bool ended = !detail.empty() && (detail.back() == '.' || detail.back() == '!');
    message_stream(1) << "Compilation of kernel '" << kernel_name << "' failed: " << detail
                      << (ended ? "" : ".")
                      << (written && f ? " Its source is in " : " Its source could not be "
                                                                 "written to ")
                      << path.string() << ".";
    throw;
  }
  // This limit belongs to the finished pipeline, so it cannot be checked before the compile.
  // compile has thrown if there is no pipeline.
  if (pipeline->max_total_threads_per_threadgroup() < local_size) {
    message_stream(1) << "local_size too large";
    throw EX::general();
  }
}

void metal_kernel::compile(metal_device& device, const std::vector<char>& source) {
  softmetal::device* dev = device.metal_device_object.get();
  const std::string text(source.begin(), source.end());
  softmetal::error* raw_error = nullptr;
  library = softmetal::ref<softmetal::library>::adopt(dev->new_library_with_source(text,
                                                                                   &raw_error));
  auto error = softmetal::ref<softmetal::error>::adopt(raw_error);
  if (!library) {
    std::ostringstream text;
    print_nserror(text, error.get());
    std::string reason = text.str();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    message_stream(1) << (reason.empty() ? "the compiler gave no reason." : reason);
    throw EX::syntax();
  }
  function = softmetal::ref<softmetal::function>::adopt(library->new_function("tamrix_kernel"));
  if (!function) {
    message_stream(1) << "Function compilation failed.";
    throw EX::syntax();
  }
  // error already owns the old pointer; without this reset, a call that leaves raw_error untouched
  // would have it adopted, and released, twice.
  raw_error = nullptr;
  pipeline = softmetal::ref<softmetal::compute_pipeline_state>::adopt(
      dev->new_compute_pipeline_state(function.get(), &raw_error));
  error = softmetal::ref<softmetal::error>::adopt(raw_error);
  if (!pipeline) {
    // Soft Metal names the function, which is tamrix_kernel in every source; the messages name
    // the kernel by its own name.
    const std::string own = "kernel function \"tamrix_kernel\": ";
    if (error) {
      std::ostringstream text;
      print_nserror(text, error.get());
      std::string printed = text.str();
      const std::string named = "kernel '" + (kernel ? kernel->name : std::string()) + "': ";
      // The search goes on behind the inserted name; a kernel whose own name contained the
      // searched text would otherwise be replaced without end.
      for (std::size_t at = printed.find(own); at != std::string::npos;
           at = printed.find(own, at + named.size()))
        printed.replace(at, own.size(), named);
      std::cerr << printed << std::endl;
    }
    const softmetal::string* description = error ? error->localized_description() : nullptr;
    const std::string reason = description ? description->str() : std::string();
    // The prefix is cut because compile_source puts the kernel's name before this text. It also
    // sees the full stop added here and adds no second one.
    if (reason.compare(0, own.size(), own) == 0)
      message_stream(1) << reason.substr(own.size()) << ".";
    else
      message_stream(1) << "newComputePipelineStateWithFunction failed"
                        << (reason.empty() ? "." : ": " + reason);
    throw EX::syntax();
  }
}

metal_kernel::~metal_kernel() {
  pipeline = nullptr;
  function = nullptr;
  library = nullptr;
}

// Releases the Metal objects while the kernel object lives on, the pipeline first and the library
// last. The destructor may follow: resetting null references does nothing.
void metal_kernel::cleanup() {
  pipeline = nullptr;
  function = nullptr;
  library = nullptr;
}

void metal_kernel::run(rundata& run, texbuf* const* buffers, std::uint32_t count, std::uint32_t,
                       std::uint32_t) {
  auto& metal_run = dynamic_cast<rundata_metal&>(run);
  auto& metal_dev = dynamic_cast<metal_device&>(*device);
  std::vector<softmetal::ref<softmetal::buffer>> buffer_list;
  std::vector<softmetal::ref<softmetal::texture>> texture_list;
  // Sorts an object into its list, where its position becomes its binding index; buffers and
  // textures count separately. With one own buffer, then a buffer and a texture as arguments, the
  // own buffer gets buffer index 0, the parameters 1, the gather block 2 and the argument buffer
  // 3, while the texture gets texture index 0. Changing the order of the add calls shifts these
  // indices.
  auto add = [&](texbuf* object) {
    texbuf_metal& m = object->get_texbuf_metal();
    if (m.is_texture) {
      texture_list.push_back(softmetal::ref<softmetal::texture>::retain(
          static_cast<softmetal::texture*>(m.metal_object.get())));
    } else {
      buffer_list.push_back(softmetal::ref<softmetal::buffer>::retain(&m.require_buffer()));
    }
  };
  for (const auto& own : params.own_buffers) {
    if (!own.valid()) {
      // The kernel's own memory went away after the build.
      message_stream(1) << "A buffer of the kernel was released before the call.";
      throw EX::memory();
    }
    add(own.get());
  }
  for (texbuf* object : {run.params.object(), run.gather.object()}) {
    if (!object) internal_error();
    buffer_list.push_back(
        softmetal::ref<softmetal::buffer>::retain(&object->get_texbuf_metal().require_buffer()));
  }
  for (std::uint32_t i = 0; i < count; ++i) add(buffers[i]);

  auto command_buffer =
      softmetal::ref<softmetal::command_buffer>::adopt(metal_dev.command_queue->command_buffer());
  // Made at the first run and shared by the later ones.
  if (!names) names = make_fault_names(params, tables);
  metal_run.set_command_buffer(command_buffer, kernel ? kernel->name : std::string(), names);
  auto encoder = softmetal::ref<softmetal::compute_command_encoder>::adopt(
      command_buffer->compute_command_encoder());
  encoder->set_compute_pipeline_state(pipeline.get());
  std::vector<softmetal::buffer*> b;
  for (auto& r : buffer_list) b.push_back(r.get());
  const std::vector<std::uint64_t> offsets(b.size(), 0);
  encoder->set_buffers(b.data(), offsets.data(), softmetal::range{0, b.size()});
  std::vector<softmetal::texture*> t;
  for (auto& r : texture_list) t.push_back(r.get());
  encoder->set_textures(t.data(), softmetal::range{0, t.size()});
  // The first size counts groups, not threads: 10 groups with a local_size of 64 run 640 threads.
  encoder->dispatch_threadgroups(softmetal::size{num_groups(), 1, 1},
                                 softmetal::size{local_size, 1, 1});
  // Metal requires the encoder to be ended before its command buffer is committed.
  encoder->end_encoding();
  command_buffer->commit();
}

kernelcore* metal_device::create_kernelcore(kernel_impl& kernel, const kernel_key& key,
                                            bool optimise, kernel_tables& tables) {
  return new metal_kernel(*this, kernel, key, optimise, tables);
}

}  // namespace tamrix::impl
