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

// The dependencies on written block closings that the optimised strategy takes out of the graph,
// so that its weight passes need not walk them again and again (a node has one for every block
// before it). The passes still count each among the node's predecessors for as long as the
// closing lives, as the link itself would have been counted: a written closing can die once the
// block around it is written, and its links go with it.
class dropped_dependencies {
 public:
  // Takes them out of a written closing that has released its dependents.
  void drop(op_base* closing) {
    record r{weak_intrusive_ptr<op_base>(closing), {}};
    for_each_dep_user(closing, [&](op_base* user) { r.dependents.emplace_back(user); });
    for (const weak_intrusive_ptr<op_base>& d : r.dependents) {
      remove_dependency(d.get(), closing);
      count_of& c = counts[d.get()];
      if (!c.node.valid()) c = {d, 0};  // a node that died left it
      ++c.n;
    }
    records.push_back(std::move(r));
  }
  // Forgets the dependencies on closings that died since the last call.
  void forget_dead() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      record& r = records[i];
      if (r.closing.valid()) {
        if (kept != i) records[kept] = std::move(r);  // a weak link moved onto itself would leave
        ++kept;
        continue;
      }
      for (const weak_intrusive_ptr<op_base>& d : r.dependents)
        if (d.valid()) --counts[d.get()].n;
    }
    records.erase(records.begin() + std::ptrdiff_t(kept), records.end());
  }
  // How many of node's dependencies were dropped, of closings alive at the last forget_dead.
  std::uint32_t of(const op_base* node) const {
    const auto found = counts.find(node);
    return found != counts.end() && found->second.node.valid() ? found->second.n : 0;
  }

 private:
  struct record {
    weak_intrusive_ptr<op_base> closing;
    std::vector<weak_intrusive_ptr<op_base>> dependents;
  };
  // By address, with the node itself: a node made at the address of one that died is another.
  struct count_of {
    weak_intrusive_ptr<op_base> node;
    std::uint32_t n = 0;
  };
  std::vector<record> records;
  std::unordered_map<const op_base*, count_of> counts;
};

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
void emit(op_base* node, Done&& done) {
  before_emission(node);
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

// Also counts the nodes written in written, and drops the dependencies on a written closing.
void sched_emit(sched_heap& heap, op_base* node, std::size_t& written,
                dropped_dependencies& dropped) {
  emit(node, [&](op_base* done) {
    sched_finish(heap, done);
    ++written;
    if (done->closes_block()) dropped.drop(done);
  });
}

// The weights of sched_weight_pass; with dropped, those of the optimised strategy's later passes,
// which count the dependencies it dropped. With ready, it is the scheduler's first pass and also sets
// what the scheduler needs of every node before it starts, in the same walk over the graph: the
// number of operands and dependencies still to write (pass_state), no priority yet, and in ready
// the unwritten nodes that wait for nothing, oldest first.
// The weights flow from the nodes without successors to their operands and dependencies, each
// node once all its successors are done: a node on a cycle is never done. Returns whether every
// node was, that is whether operands and dependencies form no cycle.
bool weight_pass(std::vector<op_base*>* ready, dropped_dependencies* dropped = nullptr) {
  std::vector<op_base*> stack;
  std::size_t nodes = 0, done = 0;
  if (ready != nullptr) last_start.begin();
  // A written node has neither operands nor dependencies (it forgets them): it passes no weight,
  // and the optimised strategy's later passes leave it out. The unwritten nodes are taken in the
  // same order without it, as it pushes nothing when its turn comes.
  const bool unwritten_only = dropped != nullptr;
  if (dropped != nullptr) dropped->forget_dead();
  for_each_node([&](op_base* node) {
    if (unwritten_only && node->emitted) return;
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
  varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([unwritten_only](OP_SCOPE_ENTRY* entry) {
    if (unwritten_only && entry->emitted) return;
    if (dynamic_cast<OP_IF_ENTRY*>(entry) != nullptr)
      entry->sched_weight1 = 1.0f;
    else
      entry->sched_weight0 = 1.0f;
  });
  while (!stack.empty()) {
    op_base* x = stack.back();
    stack.pop_back();
    ++done;
    const std::size_t predecessors =
        x->deps.size() + x->ops.size() + (dropped != nullptr ? dropped->of(x) : 0);
    if (predecessors == 0) continue;
    const float share = 0.999f / static_cast<float>(predecessors);
    auto pass_on = [&](op_base* target) {
      if (unwritten_only && target->emitted) return;
      target->sched_weight0 += share * x->sched_weight0;
      target->sched_weight1 += share * x->sched_weight1;
      if (--target->deps_mark == 0) stack.push_back(target);
    };
    for (operand_link& op : x->ops) pass_on(op.get());
    for (dep_link* d : x->deps) pass_on(d->key);
  }
  return done == nodes;
}

void push_ready(sched_heap& heap) {
  std::vector<op_base*> ready;
  for_each_node([&](op_base* node) {
    if (!node->emitted && node->pass_state == 0) ready.push_back(node);
  });
  for (op_base* node : ready) sched_push(heap, node);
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

// The plain strategy's order around blocks. While a block is open, every node still unwritten in
// the enclosing block, or in the enclosing block's other sub-blocks at any depth, must wait for
// its closing: what order_around_block says with a dependency per node. Here a node of that
// region that becomes ready waits in the block's list instead, and the closing's release stacks
// the list in the order in which that walk would have met them (blocks in the order of the
// walk, members oldest first), after the nodes that depended on the closing already: the order
// the dependencies would have released them in. A block opening thus costs what is ready at the
// time, not what is left unwritten around it.
class block_gate {
 public:
  block_gate() { number_members(); }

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

  // Block e opens: the ready nodes of its region leave the stack for its list.
  void opening(OP_SCOPE_ENTRY* e, std::deque<op_ptr>& stack) {
    position[e] = open.size();
    open.push_back(e);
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
    waiting[position.at(b)].emplace_back(node);
    return true;
  }

  // The closing of block e was written and released its users: e's list goes onto the stack.
  void closed(OP_SCOPE_ENTRY* e, std::deque<op_ptr>& stack) {
    const auto found = position.find(e);
    if (found == position.end()) return;
    // Blocks close innermost first; what is inside a block's region lies outside those within.
    const std::size_t at = found->second;
    std::vector<op_ptr> list = std::move(waiting[at]);
    for (std::size_t i = at; i < open.size(); ++i) position.erase(open[i]);
    for (std::size_t i = at + 1; i < waiting.size(); ++i)
      for (op_ptr& node : waiting[i]) list.push_back(std::move(node));
    open.resize(at);
    waiting.resize(at);
    if (list.empty()) return;
    // Nodes made since the numbering (at the address of one that died, perhaps) have none yet.
    const auto numbered = [this](const op_base* node) {
      const auto k = key.find(node);
      return k != key.end() && k->second.first == node->seq_no;
    };
    if (numbered_at != op_sequence_counter.counter)
      for (const op_ptr& node : list)
        if (!numbered(node.get())) {
          number_members();
          break;
        }
    std::vector<std::pair<std::uint64_t, op_ptr>> ordered;
    ordered.reserve(list.size());
    for (op_ptr& node : list) {
      const std::uint64_t place =
          numbered(node.get()) ? key.find(node.get())->second.second : UINT64_MAX;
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

  bool is_open(const OP_SCOPE_ENTRY* e) const { return position.count(e) != 0; }

 private:
  // Every placed node's place in the walk of order_around_block: blocks depth first, each one's
  // members oldest first before its sub-blocks, these in the order of their openings' users.
  void number_members() {
    key.clear();
    numbered_at = op_sequence_counter.counter;
    std::uint64_t next = 0;
    std::vector<OP_SCOPE_ENTRY*> todo;
    varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([&](OP_SCOPE_ENTRY* root) {
      if (root->parent_entry) return;
      todo.push_back(root);
      while (!todo.empty()) {
        OP_SCOPE_ENTRY* block = todo.back();
        todo.pop_back();
        walk_oldest_first(block->placed_members, &scope_link::member,
                          [&](scope_link* link) {
                            key.emplace(link->THIS, std::make_pair(link->THIS->seq_no, next++));
                          });
        std::vector<OP_SCOPE_ENTRY*> blocks;
        for_each_user(block, [&](op_base* user) {
          if (OP_SCOPE_ENTRY* sub = as_entry(user)) blocks.push_back(sub);
        });
        todo.insert(todo.end(), blocks.rbegin(), blocks.rend());
      }
    });
  }

  // The block e, unless node is its closing, which waits for nothing of the block's region.
  static OP_SCOPE_ENTRY* not_its_closing(const op_base* node, OP_SCOPE_ENTRY* e) {
    return e->exit.valid() && node == static_cast<const op_base*>(e->exit.get()) ? nullptr : e;
  }

  std::vector<OP_SCOPE_ENTRY*> open;  // outermost first
  std::unordered_map<const OP_SCOPE_ENTRY*, std::size_t> position;
  std::vector<std::vector<op_ptr>> waiting;  // per open block
  std::unordered_map<const op_base*, std::pair<std::uint32_t, std::uint64_t>> key;  // seq_no, place
  std::uint32_t numbered_at = 0;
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
  dropped_dependencies dropped;
  std::deque<op_ptr> fallback;
  std::vector<op_base*> ready;
  // What changed since the weights were computed: the nodes written, the dependency edits.
  std::size_t written = 0;
  std::uint64_t edits = dependency_edits;
  // The optimiser's result has no dependency cycle: checked on the graph as it is written, with
  // the automatic dependencies (what gb_contains_loops would set and take away again).
  check_assertion(weight_pass(&ready), "lib/bits/il_writer2", 1099, "!gb_contains_loops()",
                  "void tamrix::impl::optimize_global_storage()", "lib/bits/il_writer2");
  for (op_base* node : ready) sched_push(heap, node);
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
        if (!node->emitted && node->pass_state == 0)
          sched_emit(heap, node.get(), written, dropped);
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
    if (node->emitted) continue;
    sched_emit(heap, node, written, dropped);
    if (as_entry(node) != nullptr) {
      // The weights of the unwritten nodes come from the unwritten nodes above them alone (a
      // written node has no operands or dependencies left, and all its users are written), in an
      // order the written nodes do not change. When the block's opening is all that was written
      // since the last pass and no dependency came or went (its text orders nothing after the
      // block, and no dying node took one along), the pass would give them the weights they
      // have.
      const bool weighed = written != 1 || edits != dependency_edits;
      if (weighed) weight_pass(nullptr, &dropped);
      written = 0;
      edits = dependency_edits;
      // Otherwise every ready node is in the heap under the priority it has: a node is pushed
      // when it becomes ready, and a priority changes only with the weights or, in a vector
      // group, with the readiness of the other lanes. Without either, the walk would push
      // nothing.
      if (weighed || !varlist<vec_info>::empty()) push_ready(heap);
    }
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
