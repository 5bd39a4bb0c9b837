// The compiled parts of GPU values in the layer.
#include "tamrix_bits/gpu_type.hpp"

#include "bits/arguments.hpp"
#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"

namespace tamrix::impl {

// Reports a host integer that holds_exactly rejected in host_value, then throws before a constant
// is made; sign and magnitude arrive apart so that -1 and 18446744073709551615 both print exactly.
void refuse_inexact_host_number(bool negative, unsigned long long magnitude, int type) {
  // The range test comes before the table read because type_index_v yields -1 for a type without
  // an index.
  const std::string name = type >= 0 && type < type_index_count
                               ? host_type_name(type_index_table[type])
                               : std::string("?");
  message_stream(1) << "error: the host number " << (negative ? "-" : "") << magnitude
                    << " is not a value of " << name
                    << ", the type of the GPU value it meets; write a host number of that "
                       "type, or convert the GPU value first (e.g. convert<long long>(x)).";
  throw EX::syntax();
}

}  // namespace tamrix::impl
