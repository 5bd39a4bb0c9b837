#pragma once
// Defines the folding stage: constant operands folded, algebraic rewrites, known zero bits.

namespace tamrix::impl {

class op_base;

// Stage 2 of an optimised build, run on every node that placement or a change put back into the
// queue: what can be computed while the kernel is built costs nothing when it runs, and what a
// simpler node computes needs no statement of its own. A node whose first operand is a constant
// of a foldable type is replaced by the constant (a pointer operand is never folded); otherwise
// the node applies its own rewrites (of itself, commutative and associative forms, neutral
// elements and the rest). Then the known zero low bits of an integer value are updated, and a
// register that the node shares but nobody reads afterwards is given up.
// Invariant: a node is only ever replaced by one that computes the same value, so a folded value
// and the value the kernel would compute agree; known_zero_bits never claims a bit that may be
// set. A node that changes goes back to stage 0.
void fold_and_rewrite(op_base* x);

}  // namespace tamrix::impl
