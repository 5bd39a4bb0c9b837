#pragma once
// Source rewriting of kernel text before clang sees it. Line structure is kept, so clang's
// diagnostics point at the lines of the text the caller gave.
#include <string>
#include <vector>

namespace softmetal::compiler {

struct kernel_info {
  std::string name;
  // false when the kernel has no loop and the text calls no barrier: its threads may then run one
  // after another in a plain loop.
  bool needs_fibers = true;
  // true when the launcher runs a whole group as lanes: the code between the kernel's barriers
  // became loops over the group's threads (see rewrite_source).
  bool lanes = false;
};

struct rewritten_source {
  std::string text;  // what clang compiles (the kernel header is included by a flag)
  std::vector<kernel_info> kernels;
};

// Rewrites conversion casts to the conversion template, puts a yield point at the top of every loop
// body of a kernel function, gives function-scope threadgroup declarations group storage, and
// appends one launcher `__softmetal_launch_NAME` and one `__softmetal_info_NAME` per kernel
// function.
//
// With bounded set (always, but for measurements of what the bounds cost), every memory access
// the text makes is bounded by its object (kernel header metal_bounds): pointer types become
// ptr<T>, private arrays private_array<T[N], name>, threadgroup arrays pointers over their group
// storage, array parameters pointers; `x[i] = ...`, `*p = ...` and `&x[i]` of pointers and arrays
// become store_at, store_ref and address_of; the launchers bind buffers with their bounds.
// Pointer types are recognised by their address space (device, constant, threadgroup, thread) or
// a scalar or vector element type.
//
// With lanes unset (SOFTMETAL_FORCE_FIBERS), no kernel runs a group as lanes and every kernel
// gives each thread a fiber, even one without loops and barriers.
rewritten_source rewrite_source(const std::string& source, bool bounded = true, bool lanes = true);

}  // namespace softmetal::compiler
