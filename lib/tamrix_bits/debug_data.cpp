// The debug view of mapped words of checknan<unsigned int>.
#include "tamrix_bits/debug_data.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include "tamrix_bits/reinterpret.hpp"

namespace tamrix::impl {

using tracked_uint = checknan<unsigned int>;

debug_data<tracked_uint, tracked_uint>::debug_data(tracked_uint* first, tracked_uint* last)
    : first(first) {
  // Equal pointers, two nulls included, give an empty view.
  const std::size_t n = first == last ? 0 : std::size_t(last - first);
  tracked_vector<unsigned int> from;
  // With the room reserved, no push reallocates and copies the tracked elements to new addresses.
  // Each push copies state with bits, so uninitialised words raise no report.
  from.reserve(n);
  for (std::size_t i = 0; i < n; ++i) from.push_back(first[i]);
  tracked_vector<unsigned int> to;
  reinterpret_switch3(to, from);
  // Moving the vector hands over its storage, so the elements keep the addresses under which the
  // shadow table holds their state.
  data = std::move(static_cast<std::vector<tracked_uint>&>(to));
}

debug_data<tracked_uint, tracked_uint>::~debug_data() {
  tracked_vector<unsigned int> back;
  try {
    reinterpret_switch3(back, data);
  } catch (...) {
    // Out of memory: nothing is written back.
    destroy_tracked<unsigned int>(back);
    destroy_tracked<unsigned int>(data);
    std::terminate();
  }
  for (std::size_t i = 0; i < back.size(); ++i) first[i] = back[i];
  destroy_tracked<unsigned int>(back);
  destroy_tracked<unsigned int>(data);
}

}  // namespace tamrix::impl
