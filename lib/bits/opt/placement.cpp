// The placement stage.
#include "bits/opt/placement.hpp"

#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

void place(op_base* x) {
  OP_SCOPE_ENTRY* position = x->recorded_in.get();
  if (position == nullptr) {
    for_each_user(x, [&](op_base* user) {
      position = common_scope(position, user->placement.get());
    });
  }
  if (!x->replace) {
    std::vector<op_base*> writers{x};
    while (!writers.empty()) {
      op_base* w = writers.back();
      writers.pop_back();
      walk_oldest_first(w->refs_replace, &replace_link::member, [&](replace_link* link) {
        if (link->THIS != x) position = common_scope(position, link->THIS->placement.get());
        writers.push_back(link->THIS);
      });
    }
  }
  if (position == x->placement.get()) return;
  if (position != nullptr && static_cast<op_base*>(position) == x) return;  // its own block
  if (position == nullptr)
    x->placement.clear();
  else
    x->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(position), position->placed_members);
  // The operands' placement depends on this node's.
  requeue_optimize(x);
  for (operand_link& op : x->ops) requeue_optimize(op.get());
}

}  // namespace tamrix::impl
