#pragma once
// Statements of a kernel that hold a barrier or a work-group function, put in the forms the lanes
// planner splits a group at. Takes kernel text; gives the same program in which, inside kernel
// functions, every such statement is a block, a braced `if` (with an optional braced `else`), a
// `while (c) {...}` or a `for (; c;) {...}`:
// - a branch or loop body that is a single statement gets braces;
// - `for (init; c; step) body` becomes `{ init; for (; c;) { body step; } }`, each `continue;`
//   of the body `{ step; continue; }`, an empty condition `true`, `x++` as a step `x += 1`; a
//   variable the init declares is renamed when the kernel uses its name elsewhere too (the
//   planner keeps one name per variable);
// - `do body while (c);` becomes `{ bool f = true; for (; f || (c);) { f = false; body } }`;
// - a loop body that leaves by break or continue sets a flag of the thread instead (1: the pass,
//   2: the loop), the rest of the pass runs under `if (flag == 0u)` and the loop's condition
//   becomes `flag != 2u && (c)`: the group leaves together, and the planner's check that the
//   threads agree on a condition that holds a barrier catches threads that do not;
// - a value parameter the body sets takes another name, and the body starts with a variable of
//   the parameter's name copied from it.
// Statements without barriers are left alone (parameters aside). Every token keeps its line, so diagnostics and the
// line numbers of run errors point at the caller's text.
#include <string>

namespace softmetal::compiler {

std::string normalise_group_statements(const std::string& source);

}  // namespace softmetal::compiler
