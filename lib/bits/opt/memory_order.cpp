// The relaxed order of memory accesses.
#include "bits/opt/memory_order.hpp"

#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

void order_memory() {
  std::vector<op_ptr> nodes;
  varlist<op_mem_deporder>::for_each_oldest_first(
      [&](op_mem_deporder* m) { nodes.emplace_back(dynamic_cast<op_base*>(m)); });
  // The result of as_op_mem() is used unchecked, so every node on this list must be a memory
  // operation; oldest go first.
  for (const op_ptr& node : nodes) node->as_op_mem()->order_deps();
}

}  // namespace tamrix::impl
