// The compiled parts of the layer's output stream.
#include "tamrix_bits/stream.hpp"

#include <iostream>
#include <memory>

namespace tamrix {

namespace impl {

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
