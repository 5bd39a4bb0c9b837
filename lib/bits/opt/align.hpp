#pragma once
// Defines the alignment rewrites: what the known zero low bits of values make needless.

namespace tamrix::impl {

class op_base;

// Stage 5 of an optimised build, after dead nodes are gone and on every later round: the known
// zero low bits (the alignment) of a value are final only once folding and merging have settled,
// and some rewrites depend on them. The node applies its own alignment rewrites; for shifts and
// rotations: one by a count whose known zero low bits cover the value's width, and one of a
// constant 0 (or all ones where that cannot change), gives its value.
// Invariant: a node is only replaced by one that computes the same value. A node that changes
// goes back to stage 0.
void rewrite_by_alignment(op_base* x);

}  // namespace tamrix::impl
