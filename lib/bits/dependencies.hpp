#pragma once
// Automatic dependencies and the walks over operands and dependencies: the orderings that placed
// nodes and shared registers need beyond their links, the cycle check, the bit sets of the memory
// accesses a node depends on, and the release of every dependency link.

#include <cstddef>
#include <functional>
#include <vector>

namespace tamrix::impl {

class op_base;

// Adds the orderings the links do not give once nodes are placed and registers are shared: a
// writer of a register after the readers of the old value, a reader of a nested block's value
// after that block, a block after the values it uses. Each one added is recorded
// (add_auto_dependency).
void set_auto_deps();
// The same dependencies for the graph about to be written, where they stay until it dies: none is
// recorded. Also sets every auto_deps_visited to 0, as dependency_cycle needs.
void set_lasting_auto_deps();
// The same, calling seen(node) on every node, oldest first, in the walk over the graph that adds
// them, for work of the caller's on the node while it is at hand. By then the node has every
// dependency it will get but those that order it across blocks; only the nodes returned (oldest
// first) may get any of those afterwards.
std::vector<op_base*> set_lasting_auto_deps(const std::function<void(op_base*)>& seen);
// Removes every recorded automatic dependency and empties the records (bits/il_writer_opbase.cpp).
void remove_auto_dependencies() noexcept;
// Whether operands and dependencies, with the automatic dependencies, form a cycle. Leaves every
// dependency set and verbosity_level as it found them, also when it throws.
bool gb_contains_loops();

// The cycle check of a batch of merges across blocks (one run of that stage), in which the graph
// changes by merges alone, each undone when it closes a cycle. While a batch is open, the whole
// check also labels the graph with levels: every node above all it follows, with the automatic
// dependencies. A later merge whose new orderings all rise in level leaves the labels valid, so it
// closes no cycle and costs a look at the nodes it touched; any other merge takes the whole check,
// which labels the graph anew when it finds no cycle. Batches do not nest.
class merge_batch {
 public:
  merge_batch() noexcept;
  ~merge_batch();
  merge_batch(const merge_batch&) = delete;
  merge_batch& operator=(const merge_batch&) = delete;
};
// Whether the graph, as a merge left it, has a dependency cycle with the automatic dependencies
// (gb_contains_loops). The merge gave survivor the users and dependency users listed;
// survivor_moved: its block or recorded block changed. Outside a batch, the whole check.
bool merge_closes_cycle(op_base* survivor, const std::vector<op_base*>& users,
                        const std::vector<op_base*>& dependency_users, bool survivor_moved);
// Whether operands and dependencies as they stand (with whatever automatic dependencies are set)
// form a cycle. Callers set every auto_deps_visited to 0 first; the walk leaves them set.
bool dependency_cycle();
// Fills pred_bits of node and of every node it depends on (nbits bits each): bit mem_order of
// every predecessor, transitively. Callers set every pass_state to 0 first. A cycle is an
// internal error.
void compute_pred_bits(op_base* node, std::size_t nbits);
// Releases every node's dependency links (a dying node releases its own as well).
void release_dependencies();

}  // namespace tamrix::impl
