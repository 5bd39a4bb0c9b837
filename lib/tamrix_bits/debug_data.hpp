#pragma once
// Debug views of mapped buffers: the tracked words of a mapped range held as a vector of
// tracked elements that the host reads and writes; when the view ends every element goes back
// into its word, bits and initialisation state.

#include <vector>

#include "tamrix_bits/checknan.hpp"

namespace tamrix::impl {

template <class Tp, class Up>
class debug_data;

template <>
class debug_data<checknan<unsigned int>, checknan<unsigned int>> {
 public:
  // A view of the mapped words [first, last), each of which must be constructed (initialised
  // or uninitialised). Element i takes word i's state and, when it is initialised, its bits.
  debug_data(checknan<unsigned int>* first, checknan<unsigned int>* last);
  // Writes element i back into word i, state and bits, for every i.
  ~debug_data();
  debug_data(const debug_data&) = delete;
  debug_data& operator=(const debug_data&) = delete;

  std::vector<checknan<unsigned int>> data;  // element i stands for mapped word i
  checknan<unsigned int>* first = nullptr;
};

}  // namespace tamrix::impl
