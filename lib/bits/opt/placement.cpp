// The placement stage.
#include "bits/opt/placement.hpp"

#include <cstdint>
#include <vector>

#include "bits/graph_walk.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/opt/pipeline.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

std::vector<op_base*> other_channels(op_base* x) {
  std::vector<op_base*> others;
  for (const weak_intrusive_ptr<op_base>& slot : x->vec_link->slots)
    if (slot.valid() && slot.get() != x) others.push_back(slot.get());
  return others;
}

// The other channels of the image read x belongs to, or none: one statement reads them all.
// Asked of every node the walks visit, nearly all of them no image read.
inline std::vector<op_base*> channels_read_with(op_base* x) {
  if (!x->reads_image() || !x->vec_link) return {};
  return other_channels(x);
}

// The block that holds the blocks seen so far and the one in which user reads its operands. A
// block's exit holds what must be computed before the block closes: it reads inside the block,
// though its own statement stands after it.
inline OP_SCOPE_ENTRY* widen_by_user(OP_SCOPE_ENTRY* block, op_base* user) {
  OP_SCOPE_EXIT* exit = user->closes_block() ? user->as_scope_exit() : nullptr;
  return common_scope(block, exit ? exit->entry.get() : user->placement.get());
}

// The block that holds position and every node writing x's register, however long the chain of
// writers; the declaring node (which writes no other register) holds its writers.
OP_SCOPE_ENTRY* widen_by_writers(op_base* x, OP_SCOPE_ENTRY* position) {
  if (!x->refs_replace.linked() || x->replace) return position;
  std::vector<op_base*> writers{x};
  while (!writers.empty()) {
    op_base* w = writers.back();
    writers.pop_back();
    walk_oldest_first(w->refs_replace, &replace_link::member, [&](replace_link* link) {
      if (link->THIS != x) position = common_scope(position, link->THIS->placement.get());
      writers.push_back(link->THIS);
    });
  }
  return position;
}

// The block x's statement goes to, from its recorded block, its users (and those of the other
// channels) and the writers of its register.
OP_SCOPE_ENTRY* wanted_block(op_base* x, const std::vector<op_base*>& channels) {
  // Without other channels, the block the users want follows from the recorded block and the
  // users alone: the one computed last holds until one of them changes (the graph edits forget
  // it). The later runs of place_pending ask it of every waiting node, most of them unchanged.
  const bool kept = channels.empty();
  OP_SCOPE_ENTRY* position;
  if (kept && x->wanted_block_known) {
    position = x->wanted_block_memo;
  } else {
    position = x->recorded_in.get();
    if (position == nullptr) {
      const auto widen = [&](op_base* user) { position = widen_by_user(position, user); };
      for_each_user(x, widen);
      // The statement of the first channel written serves the others' readers too.
      for (op_base* channel : channels) for_each_user(channel, widen);
    }
    if (kept) {
      x->wanted_block_memo = position;
      x->wanted_block_known = true;
    }
  }
  return widen_by_writers(x, position);
}

// Gives x the block; false when its placement stays as it was.
bool set_placement(op_base* x, OP_SCOPE_ENTRY* position) {
  if (position == x->placement.get()) return false;
  if (position != nullptr && static_cast<op_base*>(position) == x) return false;  // its own block
  if (position == nullptr)
    x->placement.clear();
  else
    x->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(position), position->placed_members);
  return true;
}

// set_placement for a walk that places newest first: x joins its block's members as the one
// placed first, so that they stay in the order in which they were recorded, as in a walk that
// places oldest first (that order reaches the text through the block's exit).
void set_placement_before_others(op_base* x, OP_SCOPE_ENTRY* position) {
  if (!set_placement(x, position) || !x->placement.is_set()) return;
  varlist_core<scope_link>& members = *x->placement.members;
  x->placement.unlink();
  x->placement.link_after(*members.prev);
}

// Whether set_placement would change x's placement.
bool moves(op_base* x, OP_SCOPE_ENTRY* position) {
  return position != x->placement.get() && (position == nullptr || static_cast<op_base*>(position) != x);
}

// The state of a node while place_pending runs, valid in the run whose number the node holds:
// the other nodes' state is 0 without a sweep over the graph.
constexpr std::uint8_t in_cone = 1, on_path = 2, ranked = 4, queued = 8, placed = 16, requeued = 32,
                       scanned = 64;
std::uint32_t current_run = 0;

std::uint8_t& state(op_base* n) {
  if (n->place_run != current_run) {
    n->place_run = current_run;
    n->place_state = 0;
  }
  return n->place_state;
}

void start_run() {
  if (++current_run == 0) {  // the numbers wrapped: forget every old one
    for_each_node([](op_base* n) { n->place_run = 0; });
    current_run = 1;
  }
}

// The nodes whose block may change when the given ones move: what their blocks are computed
// from reaches back to operands, to the registers written (up to the declaring node) and to the
// other channels of an image read.
std::vector<op_base*> cone_of(std::vector<op_base*> cone) {
  for (op_base* n : cone) state(n) |= in_cone;
  const auto add = [&](op_base* n) {
    if (n == nullptr || (state(n) & in_cone)) return;
    state(n) |= in_cone;
    cone.push_back(n);
  };
  for (std::size_t i = 0; i < cone.size(); ++i) {
    op_base* x = cone[i];
    for (operand_link& op : x->ops) add(op.get());
    add(x->replace.get());
    for (op_base* channel : channels_read_with(x)) add(channel);
  }
  return cone;
}

// Calls rank on the nodes of the cone, each after the nodes of the cone its block is computed from
// (users, users of the other channels, writers of the register), so that placing each node when
// it is ranked finds every input final. A cycle through writers is cut where the walk meets it
// (cut is set); the closing sweep of place_pending settles what it leaves. Walked iteratively: a
// chain of users is as long as the kernel. The walk reads no placement and sets no mark but its
// own, so a node can be placed as soon as it is ranked, while its users are still in the cache.
template <class Rank>
void rank_cone(const std::vector<op_base*>& cone, bool& cut, Rank&& rank) {
  std::vector<op_base*> inputs;  // the inputs of the nodes on the path, each node's at the end
  struct frame {
    op_base* node;
    std::size_t first, next;  // its inputs in `inputs`, and the next one to visit
  };
  std::vector<frame> path;
  path.reserve(cone.size());  // a path holds each node of the cone once at most
  const auto enter = [&](op_base* n) {
    state(n) |= on_path;
    const std::size_t first = inputs.size();
    const auto input = [&](op_base* i) {
      const std::uint8_t s = state(i) & (in_cone | on_path | ranked);
      if (s == in_cone)
        inputs.push_back(i);
      else if (s == (in_cone | on_path))
        cut = true;  // i is being ranked further up the path: it is an input of itself
    };
    for_each_user(n, input);
    walk_oldest_first(n->refs_replace, &replace_link::member, [&](replace_link* l) { input(l->THIS); });
    for (op_base* c : channels_read_with(n)) for_each_user(c, input);
    path.push_back({n, first, first});
  };
  for (op_base* start : cone) {
    if (state(start) & (on_path | ranked)) continue;
    enter(start);
    while (!path.empty()) {
      frame& f = path.back();
      if (f.next < inputs.size()) {
        op_base* input = inputs[f.next++];
        if (!(state(input) & (on_path | ranked))) enter(input);
        continue;
      }
      op_base* done = f.node;
      state(done) = std::uint8_t((state(done) & ~on_path) | ranked);
      inputs.resize(f.first);
      path.pop_back();
      rank(done);
    }
  }
}

// Queues what depends on x's new block as place does: x, its users, its operands (and their
// users), the other channels. Each node once: a node with many users (a constant every statement
// reads) is otherwise walked again for every one of them.
void requeue_once(op_base* n) {
  if (state(n) & requeued) return;
  state(n) |= requeued;
  requeue_optimize(n);
}

// The first run of a write loop, when every node waits in stage 0 and none beyond it: every node
// is a candidate, so there is no scan for the nodes that move nor a cone of what they reach. The
// whole list is ranked as rank_cone ranks a cone and each node is placed as it is ranked. The
// walk starts from the newest node: users are made after what they read, so nearly every node
// finds its users ranked and is placed at once, while they are still in the cache, instead of
// at the end of a path as long as the kernel. The block its users want is gathered by the same
// walk, from each user as its block becomes final, so that the users are not walked again. A
// node passes stage 1 as it is ranked. True when a cycle of writers was cut: the caller settles
// that as the scanning run does.
bool place_every_waiting_node(varlist_core<opti_base>& waiting) {
  struct input {
    op_base* node;
    bool user;  // else a writer of the register or a user of another channel
  };
  std::vector<input> inputs;  // the inputs of the nodes on the path, each node's at the end
  struct frame {
    op_base* node;
    std::size_t first, next;  // its inputs in `inputs`, and the next one to visit
    OP_SCOPE_ENTRY* block;    // the recorded block, else that of the users final so far
    bool gather;              // block follows the users: no recorded block, no other channel
  };
  std::vector<frame> path;
  bool cut = false;
  const auto enter = [&](op_base* n) {
    state(n) |= on_path;
    frame f{n, inputs.size(), inputs.size(), n->recorded_in.get(), false};
    const bool image_lanes = n->reads_image() && n->vec_link;
    f.gather = f.block == nullptr && !image_lanes;
    const auto add = [&](op_base* i, bool user) {
      const std::uint8_t s = state(i) & (on_path | ranked);
      if (s == 0) {
        inputs.push_back({i, user});
        return;
      }
      if (s == on_path) cut = true;  // i is being ranked further up the path: an input of itself
      // i's block stays as it is until this node is placed.
      if (user && f.gather) f.block = widen_by_user(f.block, i);
    };
    for_each_user(n, [&](op_base* u) { add(u, true); });
    walk_oldest_first(n->refs_replace, &replace_link::member,
                      [&](replace_link* l) { add(l->THIS, false); });
    if (image_lanes)
      for (op_base* c : other_channels(n)) for_each_user(c, [&](op_base* u) { add(u, false); });
    path.push_back(f);
  };
  walk_newest_first(waiting, &stage_member, [&](op_base* start) {
    if (start->optimisation_stage != 0) return;  // ranked
    enter(start);
    while (!path.empty()) {
      frame& f = path.back();
      if (f.next < inputs.size()) {
        const input i = inputs[f.next++];
        if (!(state(i.node) & (on_path | ranked)))
          enter(i.node);
        else if (i.user && f.gather)
          f.block = widen_by_user(f.block, i.node);
        continue;
      }
      op_base* x = f.node;
      const frame done = f;
      inputs.resize(done.first);
      path.pop_back();
      state(x) = std::uint8_t((state(x) & ~on_path) | ranked);
      x->optimisation_stage = 1;
      if (x->reads_image() && x->vec_link) {
        set_placement_before_others(x, wanted_block(x, other_channels(x)));
      } else {
        set_placement_before_others(x, widen_by_writers(x, done.block));
        // What wanted_block keeps (a move forgets it): x's users are final, but for a cut cycle,
        // whose moves forget it again.
        x->wanted_block_memo = done.block;
        x->wanted_block_known = true;
      }
      if (!path.empty()) {
        frame& user_frame = path.back();
        if (inputs[user_frame.next - 1].user && user_frame.gather)
          user_frame.block = widen_by_user(user_frame.block, x);
      }
    }
  });
  return cut;
}

}  // namespace

void place(op_base* x) {
  const std::vector<op_base*> channels = channels_read_with(x);
  if (!set_placement(x, wanted_block(x, channels))) return;
  // The operands' placement depends on this node's, and so does the other channels'.
  requeue_optimize(x);
  for (operand_link& op : x->ops) requeue_optimize(op.get());
  for (op_base* channel : channels) put_back_to_stage0(channel);
}

void place_pending() {
  start_run();
  varlist_core<opti_base>& waiting = optimize_stage_list[0];
  bool later_stages_waiting = false;
  for (int stage = 1; stage < optimize_stage_count; ++stage)
    later_stages_waiting = later_stages_waiting || optimize_stage_list[stage].linked();
  if (!later_stages_waiting) {
    // The first placement of a write loop: every node waits here, and placing them queues
    // nothing, as there is no later stage to put a node back from.
    if (place_every_waiting_node(waiting)) {
      // A cut cycle of writers: every node goes back to stage 0, and the closing sweep places
      // each again in waiting order.
      walk_oldest_first(waiting, &stage_member, [](op_base* x) { x->optimisation_stage = 0; });
      run_stage(1, place);
    } else {
      splice_as_newest(waiting, optimize_stage_list[1]);
    }
    return;
  }
  std::vector<op_base*> moving;
  // Each node looked at is marked as past stage 1 right away, until the first one that moves:
  // most runs move nothing (a fold queues the users of what it changed), and then the whole list
  // passes the stage in one step.
  walk_oldest_first(waiting, &stage_member, [&](op_base* x) {
    state(x) |= scanned;
    if (moving.empty()) x->optimisation_stage = 1;
    if (moves(x, wanted_block(x, channels_read_with(x)))) moving.push_back(x);
  });
  if (moving.empty()) {
    // What the closing sweep below would do: every node passes stage 1 as it is, in waiting order.
    splice_as_newest(waiting, optimize_stage_list[1]);
    return;
  }
  const auto push = [](op_base* n) {
    if (!(state(n) & placed)) state(n) |= queued;
  };
  // In rising rank: a node is placed once the nodes it depends on are. What a move queues
  // ranks above the node that moved, but for a cut cycle: that is left to the closing sweep.
  // The nodes looked at (which waited in stage 0) are placed, and so is every node that a node
  // placed before it has queued. Each node is ranked once: one looked at is placed at its turn
  // whether queued or not.
  bool cut = false;
  std::vector<op_base*> changed;
  rank_cone(cone_of(std::move(moving)), cut, [&](op_base* x) {
    if (!(state(x) & (queued | scanned))) return;
    state(x) = std::uint8_t((state(x) & ~queued) | placed);
    const std::vector<op_base*> channels = channels_read_with(x);
    if (!set_placement(x, wanted_block(x, channels))) return;
    changed.push_back(x);
    for (operand_link& op : x->ops) push(op.get());
    if (x->replace) push(x->replace.get());
    for (op_base* channel : channels) push(channel);
  });
  // The nodes marked go back to stage 0; the walk back covers the nodes before the first that
  // moves, not the whole list again.
  for (varlist_core<opti_base>* n = waiting.prev; n != &waiting; n = n->prev) {
    op_base* x = stage_member(n);
    if (x->optimisation_stage == 0) break;  // the first that moves, and every one after it
    x->optimisation_stage = 0;
  }
  for (op_base* x : changed) {
    requeue_once(x);
    for (operand_link& op : x->ops) requeue_once(op.get());
    for (op_base* channel : channels_read_with(x)) put_back_to_stage0(channel);
  }
  // Every queued node passes stage 1. The blocks of the nodes looked at above are final by now
  // unless a cycle of writers was cut; a node queued since (a user of a node that moved, which had
  // passed stage 1 before) is placed here. Once this moves a node, every later one is placed again,
  // as what it reads may have changed.
  bool settle_all = cut;
  run_stage(1, [&settle_all](op_base* x) {
    if (!settle_all) {
      if (state(x) & scanned) return;
      if (!moves(x, wanted_block(x, channels_read_with(x)))) return;
      settle_all = true;
    }
    place(x);
  });
}

}  // namespace tamrix::impl
