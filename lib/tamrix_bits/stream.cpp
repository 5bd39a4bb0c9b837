// The compiled parts of the layer's kernel memory, images and output stream.
#include "tamrix_bits/stream.hpp"

#include <iostream>
#include <memory>

#include "tamrix_bits/image.hpp"
#include "tamrix_bits/kernel_memory.hpp"

namespace tamrix {

namespace impl {

value_holder::~value_holder() {
  if (owns && handle) interface::tamrix_4_delete_gpu_writer_base_impl(handle);
}

resource_holder::~resource_holder() {
  resource_impl* r = std::exchange(handle, nullptr);
  if (owns && r) interface::tamrix_4_delete_resource_base(r);
}

namespace {
// The whole image as origin, size and pitch arrays (pitch 0: rows and planes without gaps).
struct whole_image {
  explicit whole_image(texbuf* t) {
    const std::uint32_t* e = interface::tamrix_4_image_dimensions(t);
    for (int i = 0; i < 3; ++i) size[i] = e[i];
  }
  std::uint32_t origin[4] = {0, 0, 0, 0};
  std::uint32_t size[4] = {1, 1, 1, 1};
  std::uint32_t pitch[3] = {0, 0, 0};
};
void finish(errno_type code, rundata* run) {
  check(code);
  future f(run);
  f.wait();
}
}  // namespace

void copy_image_from_host(texbuf* t, const void* host) {
  const whole_image w(t);
  rundata* run = nullptr;
  const errno_type code =
      interface::tamrix_41E_copy_image_from_host(&run, t, host, w.origin, w.size, w.pitch);
  finish(code, run);
}

void copy_image_to_host(texbuf* t, void* host) {
  const whole_image w(t);
  rundata* run = nullptr;
  const errno_type code =
      interface::tamrix_41E_copy_image_to_host(&run, t, host, w.origin, w.size, w.pitch);
  finish(code, run);
}

dumpinfo_base::~dumpinfo_base() = default;

void stream_format::print(const std::uint32_t* values) const {
  std::ostringstream s;
  for (const auto& [k, text] : pieces) {
    if (k == stream_format::text)
      s << text;
    else if (k == unsigned_value)
      s << *values++;
    else
      s << std::int32_t(*values++);
  }
  if (end_of_line) s << '\n';
  std::cout << s.str() << std::flush;
}

}  // namespace impl

gpu_ostream_line::~gpu_ostream_line() noexcept(false) {
  if (!format) return;
  std::unique_ptr<impl::stream_format> held(format);
  if (std::uncaught_exceptions() > exceptions) return;  // the statement failed: nothing written
  std::vector<impl::gpu_writer_base_impl*> handles;
  for (const gpu_type<unsigned int>& v : values) handles.push_back(v.handle());
  const bool eol = format->end_of_line;
  impl::check(impl::interface::tamrix_4E_dumpstream_write(
      handles.data(), std::uint32_t(handles.size()), "gpu_cout", held.release(),
      [](impl::dumpinfo_base* o, const std::uint32_t* v) { o->print(v); },
      [](impl::dumpinfo_base* o) { delete o; }, eol ? 1 : 0));
}

}  // namespace tamrix
