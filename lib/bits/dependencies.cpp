// Automatic dependencies, the cycle check, dependency bit sets and the release of dependencies.
#include "bits/dependencies.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/graph_walk.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

// Adds a dependency of node on dep: recorded for removal, or to stay.
using add_fn = void (*)(op_base* node, op_base* dep);

void add_lasting_dependency(op_base* node, op_base* dep) { add_dependency(node, dep); }

// x must come after y: the one dependency that says so at the level of their common block, given
// to add(node, dep).
template <class Add>
void auto_order(op_base* x, op_base* y, Add&& add) {
  if (!y->placement.is_set()) return;
  OP_SCOPE_ENTRY* bx = x->placement.entry.get();  // an unplaced x is fatal
  OP_SCOPE_ENTRY* by = y->placement.get();
  // Walk both blocks up to their common block, keeping the child of it on each side.
  OP_SCOPE_ENTRY *a = bx, *b = by, *kx = nullptr, *ky = nullptr;
  while (a->depth > b->depth) {
    kx = a;
    a = a->parent_entry.get();
  }
  while (b->depth > a->depth) {
    ky = b;
    b = b->parent_entry.get();
  }
  while (a != b) {
    kx = a;
    ky = b;
    a = a->parent_entry.get();
    b = b->parent_entry.get();
  }
  if (kx == nullptr && ky == nullptr) return;  // one block: the links order them
  if (kx == nullptr) {
    // y is in a block nested in x's: x comes after that whole block.
    op_base* closing = ky->exit.get();
    if (closing == x || !y->recorded_in.is_set()) return;
    add(x, closing);
    return;
  }
  if (ky == nullptr) {
    // x is in a block nested in y's: that block opens after y.
    if (static_cast<op_base*>(kx) == y) return;
    add(kx, y);
    return;
  }
  // Sibling blocks: x's opens after y's has closed, or after y itself.
  if (y->recorded_in.is_set())
    add(kx, ky->exit.get());
  else
    add(kx, y);
}

enum class walk_mark { fresh, on_path, done };

// Walks the predecessors of start (operands, then dependencies) depth first, without recursion.
// mark(node) tells where a node stands; enter(node) puts it on the current path, leave(node) is
// called once all its predecessors are left. Returns false at the first predecessor found on the
// current path (a cycle), true when the walk is complete.
template <class Mark, class Enter, class Leave>
bool walk_predecessors(op_base* start, Mark mark, Enter enter, Leave leave) {
  struct frame {
    op_base* node;
    std::size_t next_op;
    dep_set::iterator next_dep;
  };
  std::vector<frame> path;
  enter(start);
  path.push_back({start, 0, start->deps.begin()});
  while (!path.empty()) {
    frame& f = path.back();
    op_base* next;
    if (f.next_op < f.node->ops.size()) {
      next = f.node->ops[f.next_op++].get();
    } else if (f.next_dep != f.node->deps.end()) {
      next = (*f.next_dep)->key;
      ++f.next_dep;
    } else {
      leave(f.node);
      path.pop_back();
      continue;
    }
    switch (mark(next)) {
      case walk_mark::on_path:
        return false;
      case walk_mark::done:
        continue;
      case walk_mark::fresh:
        enter(next);
        path.push_back({next, 0, next->deps.begin()});
    }
  }
  return true;
}

// Where a node stands in a walk marked in auto_deps_visited: 0 not visited, 1 on the current
// path, 2 finished.
walk_mark visit_mark(op_base* n) {
  return n->auto_deps_visited == 1   ? walk_mark::on_path
         : n->auto_deps_visited == 2 ? walk_mark::done
                                     : walk_mark::fresh;
}

// Depth-first search for a cycle through operands and dependencies (marks as visit_mark reads
// them).
bool has_cycle(op_base* start) {
  if (start->auto_deps_visited == 1) return true;
  if (start->auto_deps_visited == 2) return false;
  return !walk_predecessors(
      start, visit_mark, [](op_base* n) { n->auto_deps_visited = 1; },
      [](op_base* n) { n->auto_deps_visited = 2; });
}

// Calls auto_order for x after each of its operands, its dependencies (those it has now: what
// auto_order adds to x's set goes after them) and the node whose register it writes.
template <class Add>
void order_after_predecessors(op_base* x, Add&& add) {
  for (std::size_t i = 0; i < x->ops.size(); ++i) auto_order(x, x->ops[i].get(), add);
  std::size_t left = x->deps.size();
  for (auto d = x->deps.begin(); left != 0; ++d, --left) auto_order(x, (*d)->key, add);
  if (x->replace) auto_order(x, x->replace.get(), add);
}

// The automatic dependencies, each added by add; clear_marks also sets every auto_deps_visited
// to 0 on the way. Calls seen (when given) as set_lasting_auto_deps says, and returns the nodes
// that may have been given dependencies after the walk over the graph.
std::vector<op_base*> add_auto_deps(add_fn add, bool clear_marks,
                                    const std::function<void(op_base*)>* seen) {
  // The order across blocks comes second, node by node oldest first, once every register writer
  // has its dependencies. Most nodes need none of it: they and all they follow share one block.
  // The first walk finds the others while each node is at hand, by asking auto_order what it
  // would add, so that the second one visits only them. The answer holds: a node's dependencies
  // stay what the first walk left until the second walk adds to them, and there a node gets some
  // from the nodes before it only when it opens a block (the child block on their side), so
  // every block opening is visited again.
  std::vector<op_base*> across;
  // Writers of a register after the nodes that still read and pass on the old value. A reader
  // passes it on through its users or through its own register, when later nodes write that
  // register: a variable's value copied in one block and overwritten in a nested one is read
  // from the register wherever the nested block did not run.
  for_each_node([add, clear_marks, seen, &across](op_base* x) {
    if (clear_marks) x->auto_deps_visited = 0;
    if (x->replace) {
      op_base* target = x->replace.get();
      walk_oldest_first(target->refs_op, &operand_link::member, [&](operand_link* link) {
        check_assertion(link->THIS != nullptr, "lib/bits/il_writer2", 381, "link.THIS != nullptr",
                        "void tamrix::impl::set_auto_deps()", "lib/bits/il_writer2");
        op_base* user = link->THIS;
        if (user == x || user->closes_block()) return;
        if (!user->refs_op.linked() && !user->refs_replace.linked()) return;
        add(x, user);
      });
      add(x, target);
    }
    if (x->placement.is_set()) {
      bool orders = x->opens_block();
      if (!orders) order_after_predecessors(x, [&orders](op_base*, op_base*) { orders = true; });
      if (orders) across.push_back(x);
    }
    if (seen != nullptr) (*seen)(x);
  });
  // Order across blocks.
  for (op_base* x : across) order_after_predecessors(x, add);
  return across;
}

// For the length of a check with the automatic dependencies: every report silenced; afterwards
// the dependencies go (also those set before a throw) and the level comes back, however the
// check ends.
struct auto_deps_check {
  int saved_verbosity = verbosity_level;
  auto_deps_check() noexcept { verbosity_level = 0; }
  ~auto_deps_check() {
    remove_auto_dependencies();
    verbosity_level = saved_verbosity;
  }
};

// The batch of merges that is open, if any. While `labelled`, every node's pass_state holds its
// level in the graph with the automatic dependencies: a node stands above everything it follows.
struct open_batch {
  bool open = false;
  bool labelled = false;
  std::uint32_t nodes_made = 0;  // nodes made when it was labelled: a new node has no level
};
open_batch batch;

// Labels every node with its level; false (and no labels) when the graph has a cycle.
bool label_levels() {
  const auto_deps_check check;
  set_auto_deps();
  for_each_node([](op_base* node) { node->auto_deps_visited = 0; });
  for (varlist_core<op_base>* n = varlist<op_base>::head.prev; n != &varlist<op_base>::head;
       n = n->prev) {
    op_base* start = varlist<op_base>::member(n);
    if (start->auto_deps_visited != 0) continue;
    const bool complete = walk_predecessors(
        start, visit_mark, [](op_base* node) { node->auto_deps_visited = 1; },
        [](op_base* node) {
          std::int32_t level = 0;
          for (operand_link& op : node->ops) level = std::max(level, op->pass_state + 1);
          for (dep_link* d : node->deps) level = std::max(level, d->key->pass_state + 1);
          node->pass_state = level;
          node->auto_deps_visited = 2;
        });
    if (!complete) return false;
  }
  return true;
}

// Whether every ordering the merge may have changed rises in level, so that the labels stay valid
// for the graph as the merge left it. The orderings that can change are those of the survivor
// (its users and dependency users, the writers of its operands' registers, which follow their
// readers, and the order across blocks between it and each of these nodes, which follows from the
// blocks of the two); each one that makes a block opening follow a node is followed to the
// orderings across blocks that this adds in turn. Takes more than changed: a surplus only costs
// a needless whole check.
bool orderings_rise(op_base* s, const std::vector<op_base*>& users,
                    const std::vector<op_base*>& dependency_users, bool moved) {
  bool rise = true;
  std::vector<std::pair<op_base*, op_base*>> openings;  // (block opening, what it follows)
  const auto after = [&](op_base* node, op_base* dep) {
    if (dep->pass_state >= node->pass_state) rise = false;
    if (node->opens_block() && node->placement.is_set()) openings.emplace_back(node, dep);
  };
  // The successors whose order across blocks against s is looked at again.
  std::vector<op_base*> successors;
  for (op_base* u : users) {
    after(u, s);
    successors.push_back(u);
  }
  for (op_base* d : dependency_users) {
    after(d, s);
    successors.push_back(d);
  }
  for (operand_link& op : s->ops) {
    walk_oldest_first(op->refs_replace, &replace_link::member, [&](replace_link* link) {
      after(link->THIS, s);
      successors.push_back(link->THIS);
    });
  }
  if (moved) {
    for_each_user(s, [&](op_base* u) { successors.push_back(u); });
    for_each_dep_user(s, [&](op_base* d) { successors.push_back(d); });
  }
  if (s->placement.is_set()) order_after_predecessors(s, after);
  for (op_base* x : successors)
    if (rise && x->placement.is_set()) auto_order(x, s, after);
  // Each step goes out one block at least: the chain ends at the outermost one.
  for (std::size_t i = 0; rise && i < openings.size(); ++i)
    auto_order(openings[i].first, openings[i].second, after);
  return rise;
}

}  // namespace

void set_auto_deps() { add_auto_deps(add_auto_dependency, false, nullptr); }

void set_lasting_auto_deps() { add_auto_deps(add_lasting_dependency, true, nullptr); }

std::vector<op_base*> set_lasting_auto_deps(const std::function<void(op_base*)>& seen) {
  return add_auto_deps(add_lasting_dependency, true, &seen);
}

bool gb_contains_loops() {
  const auto_deps_check check;
  set_auto_deps();
  for_each_node([](op_base* node) { node->auto_deps_visited = 0; });
  return dependency_cycle();
}

merge_batch::merge_batch() noexcept { batch = open_batch{true}; }

merge_batch::~merge_batch() { batch = open_batch{}; }

bool merge_closes_cycle(op_base* survivor, const std::vector<op_base*>& users,
                        const std::vector<op_base*>& dependency_users, bool survivor_moved) {
  if (!batch.open) return gb_contains_loops();
  if (batch.labelled && batch.nodes_made == op_sequence_counter.counter &&
      orderings_rise(survivor, users, dependency_users, survivor_moved))
    return false;
  // Labels the graph as the merge left it, which is the whole check: a merge that stays keeps
  // valid labels, one undone leaves none.
  batch.labelled = false;
  const bool acyclic = label_levels();
  batch.labelled = acyclic;
  batch.nodes_made = op_sequence_counter.counter;
  return !acyclic;
}

bool dependency_cycle() {
  for (varlist_core<op_base>* n = varlist<op_base>::head.prev; n != &varlist<op_base>::head;
       n = n->prev) {
    if (has_cycle(varlist<op_base>::member(n))) return true;
  }
  return false;
}

void compute_pred_bits(op_base* start, std::size_t nbits) {
  if (start->pass_state == 1) return;
  if (start->pass_state == 2) internal_error();
  // pass_state: 2 while a node's set is being built, 1 when it is finished.
  const bool complete = walk_predecessors(
      start,
      [](op_base* n) {
        return n->pass_state == 2   ? walk_mark::on_path
               : n->pass_state == 1 ? walk_mark::done
                                    : walk_mark::fresh;
      },
      [nbits](op_base* n) {
        n->pass_state = 2;
        n->pred_bits.clear();
        n->pred_bits.resize(nbits);
      },
      [](op_base* node) {
        // Every predecessor is finished: join their sets.
        auto join = [node](op_base* pred) {
          node->pred_bits |= pred->pred_bits;
          node->pred_bits.set(static_cast<std::size_t>(pred->mem_order));
        };
        for (operand_link& op : node->ops) join(op.get());
        for (dep_link* d : node->deps) join(d->key);
        node->pass_state = 1;
      });
  if (!complete) internal_error();  // a cycle: the sets would never be finished
}

void release_dependencies() {
  for_each_node([](op_base* node) {
    node->deps.clear();
    node->deps_sum = 0;
  });
}

}  // namespace tamrix::impl
