// The placement stage.
#include "bits/opt/placement.hpp"

#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/ops/image.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

// The other channels of the image read x belongs to, or none: one statement reads them all.
std::vector<op_base*> channels_read_with(op_base* x) {
  std::vector<op_base*> others;
  if (!x->vec_link || dynamic_cast<OP_IMAGE_READ*>(x) == nullptr) return others;
  for (const weak_intrusive_ptr<op_base>& slot : x->vec_link->slots)
    if (slot.valid() && slot.get() != x) others.push_back(slot.get());
  return others;
}

}  // namespace

void place(op_base* x) {
  OP_SCOPE_ENTRY* position = x->recorded_in.get();
  const std::vector<op_base*> channels = channels_read_with(x);
  if (position == nullptr) {
    const auto widen = [&](op_base* user) {
      position = common_scope(position, user->placement.get());
    };
    for_each_user(x, widen);
    // The statement of the first channel written serves the others' readers too.
    for (op_base* channel : channels) for_each_user(channel, widen);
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
  // The operands' placement depends on this node's, and so does the other channels'.
  requeue_optimize(x);
  for (operand_link& op : x->ops) requeue_optimize(op.get());
  for (op_base* channel : channels) put_back_to_stage0(channel);
}

}  // namespace tamrix::impl
