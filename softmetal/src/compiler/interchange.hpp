#pragma once
// Loops of a region that run outside the loop over the group's threads.
//
// Inside a region (the code between two barriers, run as a loop over the group's threads), a loop
// whose condition is a value of the group takes the same passes in every thread. The planner then
// runs it once for the group, with the loop over the threads inside each pass, so that the
// threads' work of one pass is one loop clang can vectorise. Each thread still takes its passes in
// order; what changes is that the threads' passes of one turn now run before any thread's next
// pass. This file decides, from the loop body's tokens, whether that order can change a result:
// it takes the tokens, each bracket's partner, the body's range and which words name no memory
// (types, keywords, values of the threads, arrays private to a thread), and gives the answer.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace softmetal::compiler {

struct loop_token {
  std::string_view text;
  bool name;  // an identifier (else a number, literal or punctuation)
};

// Whether the passes of the loop body [first, last) may interleave with the other threads' passes:
// it calls no atomic, SIMD-group or work-group function nor a member function (an image's read or
// write), takes no address, follows no `->`, and reaches memory only as `m[i]` (through casts of
// m too); and no memory it stores to is also read in the body, so that no pass reads what another
// thread's pass of the same turn stores. `plain(word)` says that a word names no memory shared by
// threads.
bool passes_interleave(const std::vector<loop_token>& t, const std::vector<long>& match, size_t first, size_t last,
                       const std::function<bool(std::string_view)>& plain);

}  // namespace softmetal::compiler
