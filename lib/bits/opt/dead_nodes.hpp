#pragma once
// Defines the removal of dead nodes: what no side effect needs leaves the graph.

namespace tamrix::impl {

// Runs once in an optimised build, after folding and merging have settled: values and blocks
// that no side effect needs would still be written as statements, and the stages after it would
// spend their work on them. Marks live (pass_state 1) every node that a node with a side effect
// needs, through operands, shared registers and the blocks it was recorded in; drops the rest
// from the block exits and unlinks them, so that they die.
// Invariant: every node a side effect needs stays, with its order; the outermost block stays
// whatever it holds (the kernel generator holds its exit, so it could not die). A dead node that
// a holder outside the graph still keeps (a handle of the caller) is left to it, alone, as its
// death would have left the graph: nothing waits for it any more, and what waited for a memory
// access now waits for what the access waited for.
void remove_dead_nodes();

}  // namespace tamrix::impl
