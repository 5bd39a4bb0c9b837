// The removal of dead nodes.
#include "bits/opt/dead_nodes.hpp"

#include <cstddef>
#include <vector>

#include "bits/graph_walk.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

void leave_access_lists(op_base* x) {
  auto* m = dynamic_cast<op_mem*>(x);
  if (m == nullptr) return;
  static_cast<varlist<op_mem_deporder>&>(*m).unlink();
  static_cast<varlist<op_mem>&>(*m).unlink();
  static_cast<op_mem_optibase&>(*m).unlink();
  if (auto* r = dynamic_cast<op_mem_read*>(x)) static_cast<varlist<op_mem_read>&>(*r).unlink();
  if (auto* w = dynamic_cast<op_mem_write*>(x)) static_cast<varlist<op_mem_write>&>(*w).unlink();
  if (auto* l = dynamic_cast<op_mem_linear*>(x)) static_cast<varlist<op_mem_linear>&>(*l).unlink();
}

}  // namespace

void remove_dead_nodes() {
  std::vector<op_base*> stack;
  for_each_node([&](op_base* x) {
    x->pass_state = 0;
    if (!x->is_pure()) stack.push_back(x);
    if (OP_SCOPE_ENTRY* entry = as_entry(x); entry != nullptr && !entry->parent_entry)
      stack.push_back(x);
  });
  while (!stack.empty()) {
    op_base* n = stack.back();
    stack.pop_back();
    if (n->pass_state == 1) continue;
    n->pass_state = 1;
    if (OP_SCOPE_ENTRY* entry = as_entry(n)) entry->exit.get()->pass_state = 1;
    for (operand_link& op : n->ops) stack.push_back(op.get());
    walk_oldest_first(n->refs_replace, &replace_link::member,
                      [&](replace_link* link) { stack.push_back(link->THIS); });
    if (n->replace) stack.push_back(n->replace.get());
    if (n->recorded_in.is_set()) stack.push_back(n->recorded_in.get());
  }

  // A live read recorded in a dead block counts as recorded in the nearest live block around it
  // (its own reference would keep the dead block's entry alive without its exit).
  varlist<op_mem_read>::for_each_oldest_first([](op_mem_read* r) {
    if (r->pass_state != 1) return;
    while (r->read_scope && r->read_scope->pass_state != 1) {
      intrusive_ptr<OP_SCOPE_ENTRY> around = r->read_scope->parent_entry;
      r->read_scope = std::move(around);
    }
  });

  std::vector<op_ptr> exits;
  varlist<OP_SCOPE_EXIT>::for_each_oldest_first([&](OP_SCOPE_EXIT* x) { exits.emplace_back(x); });
  for (const op_ptr& x : exits) {
    for (std::size_t i = 0; i < x->ops.size();) {
      op_base* operand = x->ops[i].get();
      if (operand->pass_state == 1) {
        ++i;
        continue;
      }
      put_back_to_stage0(operand);
      if (i + 1 != x->ops.size()) operand_link_assign(x->ops[i], x->ops.back());
      x->ops.pop_back();
      requeue_optimize(x.get());
    }
  }

  // The dead nodes are held until every link between them is gone, so that none dies while
  // another is being unlinked.
  std::vector<op_ptr> dead;
  for_each_node([&](op_base* x) {
    if (x->pass_state == 0) dead.emplace_back(x);
  });
  for (const op_ptr& x : dead) {
    x->ops.clear();
    replace_link_assign_op(x.get(), nullptr);
    std::vector<op_base*> writers;
    walk_oldest_first(x->refs_replace, &replace_link::member,
                      [&](replace_link* link) { writers.push_back(link->THIS); });
    for (op_base* w : writers) replace_link_assign_op(w, nullptr);
  }
  dead.clear();
  // A dead node that a holder outside the graph still keeps (a handle of the caller) is left to
  // it, alone, as its death would have left the graph: nothing waits for it any more (what waited
  // for a memory access now waits for what the access waited for), no stage of the optimiser
  // takes it up again, and a memory access leaves the lists the memory passes walk (it has lost
  // its address).
  std::vector<op_base*> kept;
  for_each_node([&](op_base* x) {
    if (x->pass_state == 0) kept.push_back(x);
  });
  for (op_base* x : kept) {
    std::vector<op_base*> waiting;
    for_each_dep_user(x, [&](op_base* user) { waiting.push_back(user); });
    for (op_base* user : waiting) {
      remove_dependency(user, x);
      if (x->as_op_mem() == nullptr) continue;
      for (dep_link* d : x->deps)
        if (d->key != user && d->key->pass_state == 1) add_dependency(user, d->key);
    }
    x->deps.clear();
    x->deps_sum = 0;
    x->opti_base::unlink();
    leave_access_lists(x);
  }
}

}  // namespace tamrix::impl
