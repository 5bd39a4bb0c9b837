#pragma once
// Defines the relaxed order of memory accesses: orderings that cannot matter are dropped.

namespace tamrix::impl {

// Runs once in an optimised build, after the storage analysis: every memory access and barrier
// was recorded in program order, which keeps the scheduler from moving one past another and the
// grouping from merging them. Each ordered memory operation that is not in a vector group drops
// the orderings with the operations it may pass (by the resource sets of both, the kind of each
// and the memory spaces of barriers); the operations that followed it keep the order they had
// through it.
// Invariant: an operation never passes one that may touch the same memory where one of them
// writes, nor a barrier of its memory space; no order between other nodes is lost.
void order_memory();

}  // namespace tamrix::impl
