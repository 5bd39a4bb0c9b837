// The compiled parts of the layer's output stream.
#include "tamrix_bits/stream.hpp"

#include <cstring>
#include <iostream>
#include <memory>

#include "tamrix_bits/half.hpp"

namespace tamrix {

namespace impl {

// Prints formatted lines that a kernel sends to the host as 32-bit words. While the kernel is
// recorded, gpu_ostream_line gathers the values as words, and its destructor passes them on
// together with the format. Later stream_format::print walks the pieces and takes the words back
// in the same order, so both sides must agree on how many words a value uses.
dumpinfo_base::~dumpinfo_base() = default;

namespace {

// The value whose bits are those of the words, first word least significant.
template <class T>
T from_words(const std::uint32_t*& words) {
  // A half is smaller than a word and so has a case of its own in print.
  static_assert(sizeof(T) % 4 == 0);
  std::uint32_t w[sizeof(T) / 4];
  // The caller's pointer moves on with each word, leaving it at the next value.
  for (std::uint32_t& x : w) x = *words++;
  T v;
  std::memcpy(static_cast<void*>(&v), w, sizeof v);  // little-endian: the first word is the lowest
  return v;
}

}  // namespace

void stream_format::print(const std::uint32_t* values) const {
  std::ostringstream s;
  for (const auto& [k, text] : pieces) {
    switch (k) {
      case stream_format::text: s << text; break;
      case unsigned_value: s << *values++; break;
      case signed_value: s << from_words<std::int32_t>(values); break;
      case float_value: s << from_words<float>(values); break;
      case half_value: {
        // A half takes up a whole word, with its bits in the low 16.
        const std::uint16_t bits = static_cast<std::uint16_t>(*values++);
        half_float::half h;
        std::memcpy(static_cast<void*>(&h), &bits, sizeof h);
        s << float(h);
        break;
      }
      case double_value: s << from_words<double>(values); break;
      case unsigned_long_value: s << from_words<std::uint64_t>(values); break;
      case signed_long_value: s << from_words<std::int64_t>(values); break;
    }
  }
  if (end_of_line) s << '\n';
  // The line is built first and written in one piece.
  std::cout << s.str() << std::flush;
}

}  // namespace impl

void gpu_ostream_line::add_words(impl::gpu_writer_base_impl* v) {
  gpu_type<unsigned int> low;
  gpu_type<unsigned int> high;
  impl::gpu_writer_base_impl* words[2] = {low.handle(), high.handle()};
  impl::check(impl::interface::tamrix_4E_reinterpret_gpuvec(words, &v, 1));
  // Low word first, the order in which from_words joins them.
  values.push_back(low);
  values.push_back(high);
}

gpu_ostream_line::~gpu_ostream_line() noexcept(false) {
  if (!format) return;
  // Frees the format on each way out before release() below hands it over, along with the function
  // that deletes it.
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
