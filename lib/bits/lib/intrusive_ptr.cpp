/*
 * Ends the process, after a message on stderr, when get() meets an unlinked reference.
 */
#include "bits/lib/intrusive_ptr.hpp"

#include <cstdlib>
#include <iostream>

namespace tamrix::impl {

void weak_intrusive_ptr_invalid_get() noexcept {
  std::cerr << "Calling get() on invalid weak_intrusive_ptr!" << std::endl;
  std::abort();
}

}  // namespace tamrix::impl
