// The storage analysis.
#include "bits/opt/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/dynamic_bitset.hpp>

#include "bits/graph_walk.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

// Computes for every pointer node the set of memory ids it may reach, as a bitset indexed by
// resource id. One walk over the graph seeds the sets and queues the pointers; the worklist then
// joins a node's set into its pointer users and into the node whose register it writes, until no
// set grows. The memory accesses take their resource sets last, because they read the finished
// bits.
void analyse_storage() {
  const std::size_t n = gen_state().resource_counter;
  node_bitset space[4];
  for (auto& bits : space) bits.resize(n);
  varlist<resource_info>::for_each_oldest_first([&](resource_info* r) {
    const std::int32_t s = r->scope();
    if (s >= 0 && s < 4 && r->id < n) space[s].set(r->id);
  });
  std::deque<op_base*> queue;
  // Only pointers and the ordering nodes (the memory accesses among them) read their set: the
  // other nodes keep none, rather than a heap block each that the walks would have to reach.
  for_each_node([&](op_base* x) {
    const bool pointer = x->type_info()->is_pointer();
    if (!pointer && x->as_op_mem() == nullptr) {
      x->storage_bits.reset();
      return;
    }
    node_bitset& bits = x->storage_bits.make();
    bits.clear();
    bits.resize(n);
    if (!pointer) return;
    queue.push_back(x);
    const bool from_bits =
        (dynamic_cast<op_reinterpret*>(x) != nullptr && !x->ops.empty() &&
         !x->ops[0]->type_info()->is_pointer()) ||
        dynamic_cast<op_combine*>(x) != nullptr || dynamic_cast<op_split*>(x) != nullptr ||
        constant_node(x) != nullptr;
    if (from_bits && x->pointer_scope >= 0 && x->pointer_scope < 4)
      bits = space[x->pointer_scope];
    else if (auto* address = dynamic_cast<OP_GET_PTR*>(x))
      if (address->info->id < n) bits.set(address->info->id);
  });
  auto join = [&](op_base* from, op_base* to) {
    node_bitset& bits = to->storage_bits.make();
    if (bits.size() != n) bits.resize(n);
    // Sets only grow and a node is queued again only when its set changed, so the loop ends even
    // on a cyclic graph, at most n changes per node.
    const node_bitset joined = bits | from->storage_bits.get();
    if (joined == bits) return;
    bits = joined;
    queue.push_back(to);
  };
  while (!queue.empty()) {
    op_base* x = queue.front();
    queue.pop_front();
    for_each_user(x, [&](op_base* user) {
      if (user->type_info()->is_pointer()) join(x, user);
    });
    // The node whose register x writes hands the value on to its own users, so it must hold x's
    // resources too.
    if (x->replace) join(x, x->replace.get());
  }
  varlist<op_mem>::for_each_oldest_first([](op_mem* m) { m->set_resource_set(); });
}

}  // namespace tamrix::impl
