// The removal of copies.
#include "bits/opt/copies.hpp"

#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

void remove_copies() {
  // Gathered first, with a reference to each, because eliminating a copy can take nodes off the
  // list this walk follows.
  std::vector<op_ptr> copies;
  varlist<OP_COPY>::for_each_oldest_first([&](OP_COPY* c) { copies.emplace_back(c); });
  for (const op_ptr& c : copies) OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
}

}  // namespace tamrix::impl
