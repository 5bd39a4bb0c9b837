// The optimiser's driver.
#include "bits/opt/pipeline.hpp"

#include "bits/debug.hpp"
#include "bits/dependencies.hpp"
#include "bits/graph_walk.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/opt/access_groups.hpp"
#include "bits/opt/align.hpp"
#include "bits/opt/copies.hpp"
#include "bits/opt/dead_nodes.hpp"
#include "bits/opt/fold.hpp"
#include "bits/opt/fuse.hpp"
#include "bits/opt/memory_order.hpp"
#include "bits/opt/merge.hpp"
#include "bits/opt/placement.hpp"
#include "bits/opt/regroup.hpp"
#include "bits/opt/storage.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

namespace {

void move_to_stage(op_base* node, int stage) noexcept {
  node->opti_base::link_into(optimize_stage_list[stage]);
  node->optimisation_stage = stage;
}

// Whether every node waits in stage 0 already, as it does after recording: queuing every node
// again, each with its users and theirs, would then change nothing at the price of a walk over
// the whole graph. Every node is in the stage list of its stage from its construction on, so
// the other lists are empty then; asking them costs no walk over the graph.
bool all_in_stage0() noexcept {
  for (int stage = 1; stage < optimize_stage_count; ++stage)
    if (optimize_stage_list[stage].linked()) return false;
  return true;
}

// Stage 2. A node that an edit queues again while it still waits in stage 1 stays there (see
// requeue_optimize): the edit does not change its block, and the stage folds it later in this
// round.
void run_fold_stage() {
  struct running {
    running() noexcept { fold_stage_running = true; }
    ~running() { fold_stage_running = false; }
  } guard;
  run_stage(2, fold_and_rewrite);
}

}  // namespace

void run_stage(int stage, const std::function<void(op_base*)>& work) {
  varlist_core<opti_base>& below = optimize_stage_list[stage - 1];
  while (below.linked()) {
    const op_ptr node(stage_member(below.prev));  // the one that has waited longest
    move_to_stage(node.get(), stage);
    work(node.get());
  }
}

void optimize_global_storage() {
  if (!all_in_stage0()) for_each_node([](op_base* node) { requeue_optimize(node); });
  place_pending();
  if (!optimise_pass) return;
  optimize_after_placement();
}

void optimize_after_placement() {
  const auto pending = [] { return optimize_stage_list[0].linked(); };
  bool storage_done = false;
  bool grouping_done = false;
  for (;;) {
    place_pending();
    run_fold_stage();
    run_stage(3, [](op_base* x) { merge_equal_nodes(x, true); });
    if (pending()) continue;
    {
      const merge_batch batch;  // the stage's edits are merges alone
      run_stage(4, [](op_base* x) { merge_equal_nodes(x, false); });
    }
    if (pending()) continue;
    if (!storage_done) remove_dead_nodes();
    run_stage(5, rewrite_by_alignment);
    if (!storage_done) analyse_storage();
    if (!grouping_done) {
      order_memory();
      storage_done = true;
      if (pending()) continue;
      group_memory_accesses();
    }
    storage_done = grouping_done = true;
    if (!pending()) break;
  }
  // What these steps put back into stage 0 is not looked at again.
  for (unsigned int pass : {0u, 1u}) {
    fusion_stage stage;
    run_stage(6 + int(pass), [pass](op_base* x) { fuse_multiply_add(x, pass); });
    stage.undo_cyclic_fusions();
  }
  remove_copies();
  regroup_written_values();
  // The check that the result has no dependency cycle is made by the scheduler, which sets the
  // automatic dependencies it needs anyway (schedule.cpp).
  clear_ce_candidates();
  clear_linear_access_index();
}

}  // namespace tamrix::impl
