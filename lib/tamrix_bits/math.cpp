// The compiled parts of the layer's math.
#include "tamrix_bits/math.hpp"

#include "bits/debug.hpp"

namespace tamrix::impl {

void refuse_zero_denominator(std::int32_t n) {
  message_stream(1) << "error: pow: the power " << n << "/0 has no denominator.";
  throw EX::syntax();
}

}  // namespace tamrix::impl
