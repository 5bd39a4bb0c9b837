// The plan of a kernel run as lanes: from its body's statements to the loops over the group's
// threads, the values of the group and of the threads kept between the loops, the loops of rounds
// and the probes of their accesses. Takes the tokens of one kernel; gives its edits, or none and
// false when the kernel keeps its fibers. The plan runs its passes in order over a state of its
// own (lanes_state.hpp): the statement tree (lanes_tree.cpp), the group's values (lanes_splits.cpp),
// the threads' values (lanes_regions.cpp), the split points (lanes_splits.cpp), the regions
// (lanes_regions.cpp), the loop values (lanes_loops.cpp), the probes (bounds.cpp), the moves and
// the edits (lanes_loops.cpp; the loops of rounds, lanes_rounds.cpp).
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <cstddef>

namespace softmetal::compiler::rewriting {

bool rewriter::lanes_plan(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration) {
  if (lanes_blocked_outside()) return false;
  lanes_state s(popen, pclose, open, close, first_group_declaration);
  plan_first_ = popen, plan_last_ = close;
  share_slots_ = 0;
  if (!lanes_tree(s) || !lanes_group_values(s) || !lanes_thread_values(s)) return false;
  lanes_split_points(s);
  if (!lanes_regions(s)) return false;
  lanes_loop_values(s);
  lanes_probes(s);
  lanes_moves(s);
  lanes_edits(s);
  return true;
}

}  // namespace softmetal::compiler::rewriting
