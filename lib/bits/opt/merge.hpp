#pragma once
// Defines the merging stages: equal nodes become one node (common expressions).

namespace tamrix::impl {

class op_base;

// Stages 3 (same_block_only: within one block) and 4 (across blocks) of an optimised build: an
// expression recorded twice is computed once. The node is merged with an earlier equal node
// (same class, key, operands, dependencies and recorded block); the one with fewer users gives its
// users and dependency users to the other. Stage 4 runs only once stage 3 has left nothing to do.
// Invariant: nodes that may compute different values are never merged (memory accesses with a
// write between them, accesses recorded in different blocks, the value of a live variable, a node
// that shares a register), and a merge across blocks that would close a dependency cycle is
// undone.
void merge_equal_nodes(op_base* x, bool same_block_only);

}  // namespace tamrix::impl
