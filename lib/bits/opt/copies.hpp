#pragma once
// Defines the removal of copies: a copy whose users can read the copied value directly goes.

namespace tamrix::impl {

// Runs once at the end of an optimised build, after fusion: the recording copies values into
// registers of their own (a variable's value before a block opens, a conditional assignment), and
// a copy that nothing needs costs a statement and a register. Each copy whose users can read the
// copied value directly is replaced by that value.
// Invariant: every reader sees the value it saw through the copy; a copy whose removal could
// change that (one attached to a block, one that takes part in a variable's register, one placed
// in another block than its value) stays.
void remove_copies();

}  // namespace tamrix::impl
