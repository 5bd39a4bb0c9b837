#pragma once
// Defines the optimiser's driver: the stages of a write loop in their order.
//
// Every stage works on the process-wide graph (every live op_base). Nodes wait in the stage lists
// of the optimiser: a node in list k has passed stage k, and a change that may give a stage new
// work on a node puts it back into list 0 (requeue_optimize), from where it passes every stage
// again.

#include <functional>

namespace tamrix::impl {

class op_base;

// The whole-graph optimiser of a write loop. Every node goes through placement (stage 1); when
// optimise_pass is set, optimize_after_placement runs next.
void optimize_global_storage();
// One stage of the optimiser: while stage list stage - 1 is not empty, moves its oldest node to
// the front of list `stage` and calls work on it (holding a reference meanwhile). Work that
// changes a node puts it back into list 0 (requeue_optimize).
void run_stage(int stage, const std::function<void(op_base*)>& work);
// The stages after placement, each drained before the next and all started over while changes
// put nodes back into stage 0: folding and the nodes' own rewrites with the known zero low bits
// of integer values (stage 2), merging of equal nodes within a block (3) and across blocks
// (4); once, the removal of nodes no side effect needs, the resource sets of pointers and
// accesses, the relaxed order of memory accesses, their numbering with every node's set of the
// accesses it depends on, and the merging of neighbouring accesses into vector groups; the
// alignment rewrites (5). Then multiply-add fusion (6, 7), copy removal and the vector groups of
// the values that vector stores write. That the result has no dependency cycle is checked by
// schedule(), on the same graph, with the automatic dependencies it sets anyway.
void optimize_after_placement();

}  // namespace tamrix::impl
