#pragma once
// Defines the vector grouping of memory accesses: neighbouring accesses become one vector access.

#include <cstdint>

namespace tamrix::impl {

// Runs once in an optimised build, after the memory order is relaxed: one vector access moves
// the data of several scalar ones. First every access that may join a group (numbered 1 to n,
// oldest first) is followed through the graph: every node gets the bit set of those it depends
// on, directly or through other nodes, with the automatic dependencies counted. Then
// neighbouring linear accesses are merged into vector groups, the largest groups first: reads of
// 16, 8, 4 and 2 lanes, then groups with one or two lanes missing, writes only as complete groups
// (on Metal at most 4 lanes, and no 8-byte values).
// Invariant: the accesses of a group touch neighbouring elements of one resource, and merging
// them closes no dependency cycle (the bit sets tell which access must precede which).
void group_memory_accesses();

// Numbers 1, 2, ... (mem_order, oldest first) the linear accesses in the index that may join a
// vector group: those whose key has accesses at more than one offset. Every other node keeps
// mem_order 0. Returns how many were numbered.
std::int32_t number_group_candidates();

}  // namespace tamrix::impl
