#pragma once
// Defines value regrouping: vector registers for the values that a vector store writes.

namespace tamrix::impl {

// Runs last in an optimised build, after copy removal: a vector store writes one vector
// register, so the values it stores are best computed in the lanes of one register rather than
// gathered from scalars. For every group of memory writes whose element type has a vector form
// (at most 32 bits, no bool or pointer, on Metal at most four lanes), the values written become a
// vector group of their own, each in the lane of its write; a value that may not be a lane (see
// below), and a constant, is copied into the lane instead. Then the users of grouped nodes that
// may be lanes become the same lanes of parallel groups, on until every group made has been
// visited once.
// A node may be a lane when it is in no group yet, is no memory access, is the one writer of its
// register (it replaces no node and no node replaces it), has the lanes' type as have all its
// operands, and its statement works on vectors as written (copies, infix operators other than
// integer division and remainder, floating multiply-adds).
// Invariant: a register lane holds one value of one type; every writer and reader of a grouped
// register belongs to the group.
void regroup_written_values();

}  // namespace tamrix::impl
