#pragma once
// The scheduler of the last write loop: the order in which the nodes write their statements.

namespace tamrix::impl {

class op_base;
class OP_SCOPE_ENTRY;

// Scheduling of the last write loop: the automatic dependencies (set_lasting_auto_deps: they
// stay, unrecorded), then every node's statement in an order that respects operands and dependencies:
// depth first without optimisation, by priority with it. Every live node that leads to a side
// effect, and every block that was opened, must have been written; otherwise internal_error.
void schedule(bool optimise);
// Also sets the automatic dependencies, in its first walk over the graph. Keeps what is around
// an open block after its closing as order_around_block would, without adding dependencies
// (unless vector groups are left, whose lanes are released together).
void schedule_plain();
// Also the check that operands and dependencies form no cycle (internal_error), made by its
// weight pass before any statement is written. The weights of that one pass order the whole
// schedule; what is around an open block waits for its closing as order_around_block says, by a
// dependency that a node of the region gets when it is taken ready while the block is open.
void schedule_optimized();
// The weights of the optimised strategy: how much the coming plain blocks and loops
// (sched_weight0) and the coming if blocks (sched_weight1) need each node.
void sched_weight_pass();
// The priority under which the optimised strategy takes a ready node (smaller first).
float sched_priority_of(op_base& node);
// Before the opening of block e is written: every node not yet written that is placed in the
// enclosing block, or in the enclosing block's other sub-blocks at any depth, depends on e's
// closing from now on and waits for it (pass_state counts it), so that nothing of the enclosing
// block is written inside e. Nothing for the outermost block.
void order_around_block(OP_SCOPE_ENTRY* e);
// The check at the end of schedule().
void check_schedule_complete();

}  // namespace tamrix::impl
