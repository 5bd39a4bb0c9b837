// The scheduler: both strategies, their weights and priorities, and the completeness check.
#include "bits/schedule.hpp"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/dependencies.hpp"
#include "bits/graph_walk.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

using sched_pair = std::pair<float, op_ptr>;

// What the walk that starts a schedule saw: how many nodes were still to write. When that many
// were written since and no node was made meanwhile, no node is left unwritten, and the
// completeness check has nothing to look at.
struct schedule_start {
  std::size_t to_write = 0;
  std::uint64_t written_before = 0;
  std::uint32_t nodes_made_before = 0;

  void begin() noexcept {
    to_write = 0;
    written_before = nodes_written;
    nodes_made_before = op_sequence_counter.counter;
  }
  bool everything_written() const noexcept {
    return nodes_written - written_before == to_write &&
           op_sequence_counter.counter == nodes_made_before;
  }
};
schedule_start last_start;

// A heap of (priority, node) pairs with the smallest priority on top. Written out rather than
// taken from the standard algorithms: the order of equal priorities reaches the kernel text and
// must not depend on the library.
class sched_heap {
 public:
  bool empty() const noexcept { return items.empty(); }
  void push(float priority, op_ptr node) {
    items.emplace_back(priority, std::move(node));
    std::size_t i = items.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(items[parent].first > items[i].first)) break;
      std::swap(items[parent], items[i]);
      i = parent;
    }
  }
  sched_pair pop() {
    sched_pair top = std::move(items.front());
    if (items.size() > 1) items.front() = std::move(items.back());
    items.pop_back();
    const std::size_t n = items.size();
    std::size_t i = 0;
    for (;;) {
      const std::size_t left = 2 * i + 1, right = left + 1;
      if (left >= n) break;
      std::size_t child = left;
      if (right < n && items[right].first < items[left].first) child = right;
      if (!(items[child].first < items[i].first)) break;
      std::swap(items[child], items[i]);
      i = child;
    }
    return top;
  }

 private:
  std::vector<sched_pair> items;
};

}  // namespace

void order_around_block(OP_SCOPE_ENTRY* e) {
  if (!e->parent_entry) return;
  op_base* closing = e->exit.get();
  std::vector<OP_SCOPE_ENTRY*> todo{e->parent_entry.get()};
  while (!todo.empty()) {
    OP_SCOPE_ENTRY* block = todo.back();
    todo.pop_back();
    walk_oldest_first(block->placed_members, &scope_link::member, [&](scope_link* link) {
      op_base* m = link->THIS;
      if (m->emitted || m == static_cast<op_base*>(e) || m == closing) return;
      if (add_dependency(m, closing)) ++m->pass_state;
    });
    std::vector<OP_SCOPE_ENTRY*> blocks;
    for_each_user(block, [&](op_base* user) {
      OP_SCOPE_ENTRY* sub = as_entry(user);
      if (sub != nullptr && sub != e) blocks.push_back(sub);
    });
    // Visit the sub-blocks in order, each before the next one's.
    todo.insert(todo.end(), blocks.rbegin(), blocks.rend());
  }
}

namespace {

void before_emission(op_base* node) {
  if (OP_SCOPE_ENTRY* e = as_entry(node)) order_around_block(e);
}

// Writes a ready node (with the ready lanes of its vector group) and calls done for every node
// that was written.
template <class Done>
void write_statement(op_base* node, Done&& done) {
  if (!node->vec_link) {
    node->load();
    done(node);
    return;
  }
  std::vector<op_ptr> lanes;
  for (const auto& slot : node->vec_link->slots)
    if (slot.valid() && !slot.get()->emitted) lanes.emplace_back(slot.get());
  node->load();
  for (const op_ptr& lane : lanes)
    if (lane->emitted) done(lane.get());
}

// The same, after the order around a block whose opening node is.
template <class Done>
void emit(op_base* node, Done&& done) {
  before_emission(node);
  write_statement(node, std::forward<Done>(done));
}

// The plain strategy's release of one waiting node.
void sched_release(std::deque<op_ptr>& stack, op_base* node) {
  if (--node->pass_state != 0) return;
  if (!node->vec_link) {
    stack.emplace_back(node);
    return;
  }
  for (const auto& slot : node->vec_link->slots) {
    if (!slot.valid()) continue;
    op_base* lane = slot.get();
    if (lane->pass_state == 0 && !lane->emitted) stack.emplace_back(lane);
  }
}

void sched_push(sched_heap& heap, op_base* node) {
  const float priority = sched_priority_of(*node);
  if (priority == node->sched_priority) return;
  node->sched_priority = priority;
  heap.push(priority, op_ptr(node));
}

void sched_finish(sched_heap& heap, op_base* node) {
  auto release = [&heap](op_base* user) {
    if (--user->pass_state == 0) sched_push(heap, user);
  };
  for_each_user(node, release);
  for_each_dep_user(node, release);
  node->sched_priority = FLT_MAX;
}

// Takes the dependencies on a written block closing out of the graph. Every node still unwritten
// around the block when it opened got one; they are released, and each would weigh on every
// later look-up in the node's dependency set (which a set with many members makes by a hash
// table).
void drop_dependencies_on(op_base* closing) {
  std::vector<op_base*> dependent;
  for_each_dep_user(closing, [&](op_base* user) { dependent.push_back(user); });
  for (op_base* user : dependent) remove_dependency(user, closing);
}

// The weights of sched_weight_pass. With ready, it is the optimised strategy's pass and also sets
// what the scheduler needs of every node before it starts, in the same walk over the graph: the
// number of operands and dependencies still to write (pass_state), no priority yet, and in ready
// the unwritten nodes that wait for nothing, oldest first.
// The weights flow from the nodes without successors to their operands and dependencies, each
// node once all its successors are done: a node on a cycle is never done. Returns whether every
// node was, that is whether operands and dependencies form no cycle.
bool weight_pass(std::vector<op_base*>* ready) {
  std::vector<op_base*> stack;
  std::size_t nodes = 0, done = 0;
  if (ready != nullptr) last_start.begin();
  for_each_node([&](op_base* node) {
    ++nodes;
    if (ready != nullptr) {
      if (!node->emitted) ++last_start.to_write;
      const std::size_t pending = node->ops.size() + node->deps.size();
      node->pass_state = static_cast<std::int32_t>(pending);
      node->sched_priority = FLT_MAX;
      if (pending == 0 && !node->emitted) ready->push_back(node);
    }
    node->sched_weight0 = 0;
    node->sched_weight1 = 0;
    std::int32_t successors = 0;
    for_each_user(node, [&](op_base*) { ++successors; });
    for_each_dep_user(node, [&](op_base*) { ++successors; });
    node->deps_mark = successors;
    if (successors == 0) stack.push_back(node);
  });
  varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([](OP_SCOPE_ENTRY* entry) {
    if (dynamic_cast<OP_IF_ENTRY*>(entry) != nullptr)
      entry->sched_weight1 = 1.0f;
    else
      entry->sched_weight0 = 1.0f;
  });
  while (!stack.empty()) {
    op_base* x = stack.back();
    stack.pop_back();
    ++done;
    const std::size_t predecessors = x->deps.size() + x->ops.size();
    if (predecessors == 0) continue;
    const float share = 0.999f / static_cast<float>(predecessors);
    auto pass_on = [&](op_base* target) {
      target->sched_weight0 += share * x->sched_weight0;
      target->sched_weight1 += share * x->sched_weight1;
      if (--target->deps_mark == 0) stack.push_back(target);
    };
    for (operand_link& op : x->ops) pass_on(op.get());
    for (dep_link* d : x->deps) pass_on(d->key);
  }
  return done == nodes;
}

}  // namespace

float sched_priority_of(op_base& node) {
  if (node.is_scope_marker()) {
    if (auto* entry = node.as_scope_entry())
      return dynamic_cast<op_loop_entry*>(entry) != nullptr ? 1e10f : -1e10f;
    if (auto* closing = node.as_scope_exit()) {
      if (!closing->entry) return 1e10f;
      return dynamic_cast<op_loop_entry*>(closing->entry.get()) != nullptr ? -1e10f : 1e10f;
    }
  }
  if (node.vec_link) {
    for (const auto& slot : node.vec_link->slots)
      if (slot.valid() && slot.get()->pass_state != 0) return 1e9f;
  }
  const float a = node.sched_weight0;
  const float b = node.sched_weight1;
  if (b > 0 && a == 0) return -1 - b;
  if (b == 0 && a > 0) return a + 1;
  const float difference = a - b;
  const float sum = a + b;
  return static_cast<float>(static_cast<double>(difference) / (static_cast<double>(sum) + 1e-30));
}

void sched_weight_pass() { weight_pass(nullptr); }

namespace {

// The blocks whose opening was written and whose closing was not. While a block is open, every
// node still unwritten in the enclosing block, or in the enclosing block's other sub-blocks at any
// depth, must wait for its closing: what order_around_block says with a dependency per node. The
// strategies ask for the block a node waits for when it is ready instead, which costs a walk up
// the node's blocks, not one over what is left unwritten around every block that opens.
class open_blocks {
 public:
  // The open block for whose closing node waits, or null.
  OP_SCOPE_ENTRY* blocker(op_base* node) const {
    if (open.empty()) return nullptr;
    OP_SCOPE_ENTRY* b = node->placement.get();
    if (b == nullptr) return nullptr;
    // The innermost open block around b: the open blocks form a chain, each inside the one
    // before, and the region of the next one in the chain holds b.
    bool under_first_parent = !open.front()->parent_entry;
    for (; b != nullptr; b = b->parent_entry.get()) {
      const auto found = position.find(b);
      if (found != position.end()) {
        const std::size_t next = found->second + 1;
        return next < open.size() ? not_its_closing(node, open[next]) : nullptr;
      }
      if (b == open.front()->parent_entry.get()) under_first_parent = true;
    }
    return under_first_parent && open.front()->parent_entry ? not_its_closing(node, open.front())
                                                            : nullptr;
  }

  bool is_open(const OP_SCOPE_ENTRY* e) const { return position.count(e) != 0; }

  // Block e opens, inside the last one open.
  void opening(OP_SCOPE_ENTRY* e) {
    position[e] = open.size();
    open.push_back(e);
  }

  // The closing of block e was written: e and the blocks within are closed. Returns e's place in
  // the chain (outermost 0) before, or npos when e was not open.
  std::size_t closed(const OP_SCOPE_ENTRY* e) {
    const auto found = position.find(e);
    if (found == position.end()) return npos;
    // Blocks close innermost first; what is inside a block's region lies outside those within.
    const std::size_t at = found->second;
    for (std::size_t i = at; i < open.size(); ++i) position.erase(open[i]);
    open.resize(at);
    return at;
  }

  std::size_t place(const OP_SCOPE_ENTRY* e) const { return position.at(e); }

  static constexpr std::size_t npos = SIZE_MAX;

 private:
  // The block e, unless node is its closing, which waits for nothing of the block's region.
  static OP_SCOPE_ENTRY* not_its_closing(const op_base* node, OP_SCOPE_ENTRY* e) {
    return e->exit.valid() && node == static_cast<const op_base*>(e->exit.get()) ? nullptr : e;
  }

  std::vector<OP_SCOPE_ENTRY*> open;  // outermost first
  std::unordered_map<const OP_SCOPE_ENTRY*, std::size_t> position;
};

// The plain strategy's order around blocks. A node of an open block's region that becomes ready
// waits in the block's list, and the closing's release stacks the list in the order in which
// order_around_block's walk would have met them (blocks in the order of the walk, members oldest
// first), after the nodes that depended on the closing already: the order the dependencies would
// have released them in. A block opening thus costs what is ready at the time, not what is left
// unwritten around it.
class block_gate {
 public:
  block_gate() { number_members(); }

  OP_SCOPE_ENTRY* blocker(op_base* node) const { return blocks.blocker(node); }

  // Block e opens: the ready nodes of its region leave the stack for its list.
  void opening(OP_SCOPE_ENTRY* e, std::deque<op_ptr>& stack) {
    blocks.opening(e);
    waiting.emplace_back();
    if (!e->parent_entry) return;
    std::deque<op_ptr> kept;
    for (op_ptr& node : stack) {
      if (!node->emitted && node->pass_state == 0 && blocker(node.get()) == e)
        waiting.back().push_back(std::move(node));
      else
        kept.push_back(std::move(node));
    }
    stack.swap(kept);
  }

  // Node became ready: true when it waits for a block's closing (and was listed there).
  bool hold(op_base* node) {
    OP_SCOPE_ENTRY* b = blocker(node);
    if (b == nullptr) return false;
    waiting[blocks.place(b)].emplace_back(node);
    return true;
  }

  // The closing of block e was written and released its users: e's list goes onto the stack.
  void closed(OP_SCOPE_ENTRY* e, std::deque<op_ptr>& stack) {
    const std::size_t at = blocks.closed(e);
    if (at == open_blocks::npos) return;
    std::vector<op_ptr> list = std::move(waiting[at]);
    for (std::size_t i = at + 1; i < waiting.size(); ++i)
      for (op_ptr& node : waiting[i]) list.push_back(std::move(node));
    waiting.resize(at);
    if (list.empty()) return;
    // Nodes made since the numbering have none yet.
    const auto numbered = [this](const op_base* node) { return node->sched_place_run == run; };
    if (numbered_at != op_sequence_counter.counter)
      for (const op_ptr& node : list)
        if (!numbered(node.get())) {
          number_members();
          break;
        }
    std::vector<std::pair<std::uint64_t, op_ptr>> ordered;
    ordered.reserve(list.size());
    for (op_ptr& node : list) {
      const std::uint64_t place = numbered(node.get()) ? node->sched_place : UINT64_MAX;
      ordered.emplace_back(place, std::move(node));
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& item : ordered) {
      op_base* node = item.second.get();
      if (node->emitted || node->pass_state != 0 || hold(node)) continue;
      stack.push_back(std::move(item.second));
    }
  }

  bool is_open(const OP_SCOPE_ENTRY* e) const { return blocks.is_open(e); }

 private:
  // Every placed node's place in the walk of order_around_block: blocks depth first, each one's
  // members oldest first before its sub-blocks, these in the order of their openings' users.
  void number_members() {
    if (++numbering_runs == 0) {
      // The run numbers wrapped: no node may keep one that a later run would take for its own.
      for_each_node([](op_base* node) { node->sched_place_run = 0; });
      numbering_runs = 1;
    }
    run = numbering_runs;
    numbered_at = op_sequence_counter.counter;
    std::uint32_t next = 0;
    std::vector<OP_SCOPE_ENTRY*> todo;
    varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([&](OP_SCOPE_ENTRY* root) {
      if (root->parent_entry) return;
      todo.push_back(root);
      while (!todo.empty()) {
        OP_SCOPE_ENTRY* block = todo.back();
        todo.pop_back();
        walk_oldest_first(block->placed_members, &scope_link::member,
                          [&](scope_link* link) {
                            op_base* node = link->THIS;
                            if (node->sched_place_run == run) return;
                            node->sched_place_run = run;
                            node->sched_place = next++;
                          });
        std::vector<OP_SCOPE_ENTRY*> blocks;
        for_each_user(block, [&](op_base* user) {
          if (OP_SCOPE_ENTRY* sub = as_entry(user)) blocks.push_back(sub);
        });
        todo.insert(todo.end(), blocks.rbegin(), blocks.rend());
      }
    });
  }

  open_blocks blocks;
  std::vector<std::vector<op_ptr>> waiting;  // per open block
  std::uint32_t run = 0;  // the numbering the places of the nodes are valid in
  std::uint32_t numbered_at = 0;
  // The numberings so far: a node's place is valid while its run is the gate's.
  static inline std::uint32_t numbering_runs = 0;
};

}  // namespace

void schedule_plain() {
  // The number of operands and dependencies still to write, in the walk that sets the automatic
  // dependencies and finds the nodes ready from the start; these are stacked oldest at the
  // bottom. A node that becomes ready later is stacked on top by the release that readied it, so
  // it is taken from there before the walk gets back down to where it would have stood among the
  // first ones.
  std::vector<op_base*> ready;
  last_start.begin();
  const std::vector<op_base*> ordered_later =
      set_lasting_auto_deps([&ready](op_base* node) {
        node->pass_state = static_cast<std::int32_t>(node->ops.size() + node->deps.size());
        node->sched_priority = FLT_MAX;
        if (node->emitted) return;
        ++last_start.to_write;
        if (node->pass_state == 0) ready.push_back(node);
      });
  // Dependencies that came after the walk: a node that got one is not ready any more.
  for (op_base* node : ordered_later)
    node->pass_state = static_cast<std::int32_t>(node->ops.size() + node->deps.size());
  std::deque<op_ptr> stack;
  for (op_base* node : ready)
    if (node->pass_state == 0) stack.emplace_back(node);
  // Lanes of a vector group are released together, which the block lists do not follow: with
  // vector groups the order around blocks is set by dependencies.
  std::unique_ptr<block_gate> gate;
  if (varlist<vec_info>::empty()) gate = std::make_unique<block_gate>();
  while (!stack.empty()) {
    const op_ptr node = std::move(stack.back());
    stack.pop_back();
    if (node->emitted || node->pass_state != 0) continue;
    if (!gate) {
      emit(node.get(), [&stack](op_base* written) {
        for_each_user(written, [&](op_base* user) { sched_release(stack, user); });
        for_each_dep_user(written, [&](op_base* user) { sched_release(stack, user); });
        written->sched_priority = FLT_MAX;
        // Released: nothing here reads them again.
        if (written->closes_block()) drop_dependencies_on(written);
      });
      continue;
    }
    OP_SCOPE_ENTRY* opened = as_entry(node.get());
    if (opened != nullptr) gate->opening(opened, stack);
    node->load();
    op_base* written = node.get();
    OP_SCOPE_ENTRY* closed = nullptr;
    if (auto* closing = written->as_scope_exit())
      if (closing->entry && gate->is_open(closing->entry.get())) closed = closing->entry.get();
    auto release = [&](op_base* user) {
      if (--user->pass_state == 0 && !gate->hold(user)) stack.emplace_back(user);
    };
    for_each_user(written, release);
    // A node that depended on the closing already is released where its dependency stands.
    for_each_dep_user(written, [&](op_base* user) {
      if (--user->pass_state != 0) return;
      if (closed == nullptr || gate->blocker(user) != closed) {
        if (gate->hold(user)) return;
      }
      stack.emplace_back(user);
    });
    written->sched_priority = FLT_MAX;
    if (closed != nullptr) gate->closed(closed, stack);
    if (written->closes_block()) drop_dependencies_on(written);
  }
}

void schedule_optimized() {
  sched_heap heap;
  std::deque<op_ptr> fallback;
  std::vector<op_base*> ready;
  open_blocks blocks;
  // The optimiser's result has no dependency cycle: checked on the graph as it is written, with
  // the automatic dependencies (what gb_contains_loops would set and take away again).
  check_assertion(weight_pass(&ready), "lib/bits/il_writer2", 1099, "!gb_contains_loops()",
                  "void tamrix::impl::optimize_global_storage()", "lib/bits/il_writer2");
  // The weights stay as this pass leaves them: they say how much the blocks to come need each
  // node through its users and dependencies. The order around an open block is no such need, and
  // is kept by the closing's dependency on what of its region is ready while it is open.
  for (op_base* node : ready) sched_push(heap, node);
  // A ready node that waits for an open block's closing gets a dependency on it, which releases
  // it again with the closing.
  auto held = [&blocks](op_base* node) {
    OP_SCOPE_ENTRY* b = blocks.blocker(node);
    if (b == nullptr) return false;
    if (!add_dependency(node, b->exit.get())) internal_error();  // it would not be ready
    ++node->pass_state;
    node->sched_priority = FLT_MAX;
    return true;
  };
  auto write = [&](op_base* node) {
    // The lanes that would join the statement must not come into a block they wait outside of.
    if (node->vec_link)
      for (const auto& slot : node->vec_link->slots)
        if (slot.valid() && slot.get() != node && !slot.get()->emitted &&
            slot.get()->pass_state == 0)
          held(slot.get());
    write_statement(node, [&](op_base* done) {
      sched_finish(heap, done);
      if (OP_SCOPE_ENTRY* e = as_entry(done)) blocks.opening(e);
      if (auto* closing = done->as_scope_exit()) {
        if (closing->entry) blocks.closed(closing->entry.get());
        // Released: nothing here reads them again, and each would weigh on every later look-up
        // in its user's dependency set.
        drop_dependencies_on(done);
      }
    });
  };
  for (;;) {
    if (heap.empty()) {
      if (fallback.empty()) {
        for_each_node([&](op_base* node) {
          if (!node->emitted && node->pass_state == 0) fallback.emplace_back(node);
        });
        if (fallback.empty()) break;
      }
      while (!fallback.empty() && heap.empty()) {
        const op_ptr node = std::move(fallback.front());
        fallback.pop_front();
        if (!node->emitted && node->pass_state == 0 && !held(node.get())) write(node.get());
      }
      continue;
    }
    const sched_pair top = heap.pop();
    op_base* node = top.second.get();
    if (top.first != node->sched_priority) continue;  // stale
    if (node->pass_state != 0) {
      node->sched_priority = FLT_MAX;  // pushed again once it is ready
      continue;
    }
    if (node->emitted || held(node)) continue;
    write(node);
  }
}

void check_schedule_complete() {
  // A node not written whose value leads to a side effect is a statement missing from the kernel;
  // a block whose opening was written and whose closing was not leaves its braces unbalanced.
  std::vector<op_base*> todo;
  for_each_node([&](op_base* node) {
    node->auto_deps_visited = 0;
    if (!node->emitted) todo.push_back(node);
  });
  for (op_base* node : todo) {
    auto* closing = node->as_scope_exit();
    if (closing != nullptr && closing->entry && closing->entry->emitted) internal_error();
  }
  while (!todo.empty()) {
    op_base* node = todo.back();
    todo.pop_back();
    if (node->emitted || node->auto_deps_visited != 0) continue;
    node->auto_deps_visited = 1;
    if (!node->is_pure()) internal_error();
    for_each_user(node, [&](op_base* user) { todo.push_back(user); });
    for_each_dep_user(node, [&](op_base* user) { todo.push_back(user); });
    walk_oldest_first(node->refs_replace, &replace_link::member,
                      [&](replace_link* link) { todo.push_back(link->THIS); });
  }
}

void schedule(bool optimise) {
  if (optimise) {
    set_lasting_auto_deps();
    schedule_optimized();  // which checks first that no dependency cycle is left
  } else {
    schedule_plain();  // which sets the automatic dependencies in its first walk
  }
  if (!last_start.everything_written()) check_schedule_complete();
}

}  // namespace tamrix::impl
