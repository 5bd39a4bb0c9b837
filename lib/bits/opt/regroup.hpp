#pragma once
// Defines value regrouping: vector registers for the values that a vector store writes.

namespace tamrix::impl {

// Runs last in an optimised build, after copy removal: a vector store writes one vector
// register, so the values it stores are best computed in the lanes of one register rather than
// gathered from scalars. For every group of memory writes, the values written become a vector
// group of their own, each in the lane of its write (a value already in another group, or one
// that cannot be a lane, is copied first); then the users of grouped nodes become the same lanes
// of parallel groups, and the registers the lanes are written into (the replace targets) partner
// groups with the same lanes, on until every group made has been visited once.
// Invariant the stage must keep: a register lane holds one value of one type; every writer and
// reader of a grouped register belongs to the group.
void regroup_written_values();

}  // namespace tamrix::impl
