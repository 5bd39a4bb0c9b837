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
};

struct rewritten_source {
  std::string text;  // what clang compiles (the kernel header is included by a flag)
  std::vector<kernel_info> kernels;
};

// Rewrites conversion casts to the conversion template, puts a yield point at the top of every loop
// body of a kernel function, gives function-scope threadgroup declarations group storage, and
// appends one launcher `__softmetal_launch_NAME` per kernel function.
rewritten_source rewrite_source(const std::string& source);

}  // namespace softmetal::compiler
