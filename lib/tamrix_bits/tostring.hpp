#pragma once
// Decimal text of integers, as a standard string stream writes them with default formatting.
// Only the specialisations below exist; they are compiled into the library.

#include <string>

namespace tamrix {
namespace impl {

template<typename Tp> std::string tostring(Tp value);

template<> std::string tostring<int>(int value);
template<> std::string tostring<unsigned int>(unsigned int value);

} // namespace impl
} // namespace tamrix
