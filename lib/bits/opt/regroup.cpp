// Value regrouping.
#include "bits/opt/regroup.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

namespace {

// Whether node may become a lane of a group that regrouping makes. Memory accesses keep the
// groups their merging gave them (a read joined to a group of values would become a vector
// read of other addresses).
bool joins_value_group(op_base* node) {
  return node->can_vectorize() && node->as_op_mem() == nullptr;
}

// Makes the two groups' lane-slot vectors equally long.
void equalise_slots(vec_info& a, vec_info& b) {
  const std::size_t n = std::max(a.slots.size(), b.slots.size());
  a.slots.resize(n);
  b.slots.resize(n);
}

op_base* slot_node(const weak_intrusive_ptr<op_base>& slot) {
  if (!slot.valid()) {
    std::cerr << "Calling get() on invalid weak_intrusive_ptr!" << std::endl;
    std::abort();
  }
  return slot.get();
}

// Whether another live node holds the lane of the group. One lane is one place in the group's
// register: a second node there would overwrite the first one's value, and the scheduler, which
// finds a group's nodes through its slots, would never see the first one written.
bool lane_taken(const vec_info& group, std::uint32_t lane, const op_base* node) {
  return lane < group.slots.size() && group.slots[lane].valid() && group.slots[lane].get() != node;
}

// When some nodes are the lanes of one vector register, their users become the same lanes of a
// parallel group, and the registers the lanes are written into (replace targets) a partner group
// with the same lanes; so on for the groups made, each group once.
void regroup(vec_info* first) {
  std::vector<intrusive_ptr<vec_info>> todo{intrusive_ptr<vec_info>(first)};
  std::unordered_set<vec_info*> done;
  while (!todo.empty()) {
    const intrusive_ptr<vec_info> v = std::move(todo.back());
    todo.pop_back();
    if (!done.insert(v.get()).second) continue;
    if (!v->partner_back.valid()) {
      intrusive_ptr<vec_info> w;
      for (std::size_t i = 0; i < v->slots.size(); ++i) {
        if (!v->slots[i].valid()) continue;
        op_base* n = v->slots[i].get();
        std::vector<op_ptr> users;
        for_each_user(n, [&](op_base* u) { users.emplace_back(u); });
        for (const op_ptr& u : users) {
          if (!joins_value_group(u.get())) continue;
          if (!w) w = u->vec_link ? u->vec_link : intrusive_ptr<vec_info>(new vec_info);
          if (lane_taken(*w, n->vec_lane, u.get())) continue;
          set_vec_info(u.get(), w, n->vec_lane);
        }
        slot_node(v->slots[i]);
      }
      if (w) todo.push_back(w);
    } else {
      equalise_slots(*v, *v->partner_back.get());
    }
    if (!v->partner) {
      intrusive_ptr<vec_info> a;
      for (const weak_intrusive_ptr<op_base>& slot : v->slots) {
        if (!slot.valid()) continue;
        op_base* n = slot.get();
        op_base* target = n->replace.get();
        if (target == nullptr || !joins_value_group(target)) continue;
        if (!a) a = target->vec_link ? target->vec_link : intrusive_ptr<vec_info>(new vec_info);
        if (lane_taken(*a, n->vec_lane, target)) continue;
        set_vec_info(target, a, n->vec_lane);
      }
      if (a) {
        v->partner = a;
        a->partner_back = weak_intrusive_ptr<vec_info>(v.get());
        todo.push_back(a);
      }
    } else {
      equalise_slots(*v->partner, *v);
    }
  }
}

}  // namespace

void regroup_written_values() {
  std::vector<intrusive_ptr<vec_info>> groups;
  varlist<vec_info>::for_each_oldest_first([&](vec_info* g) { groups.emplace_back(g); });
  for (const intrusive_ptr<vec_info>& g : groups) {
    std::vector<op_ptr> writes;
    for (const weak_intrusive_ptr<op_base>& slot : g->slots) {
      if (!slot.valid()) continue;
      op_base* w = slot.get();
      if (dynamic_cast<op_mem_write*>(w) != nullptr && w->ops.size() > 1 && !w->ops[1]->vec_link)
        writes.emplace_back(w);
    }
    if (writes.size() < 2) continue;
    const intrusive_ptr<vec_info> v(new vec_info);
    for (const op_ptr& w : writes) {
      op_ptr x = w->ops[1].ptr;
      if (x->vec_link == v) continue;
      if (x->vec_link || !x->can_vectorize()) {
        const op_ptr copy = make_op_copy(x);
        put_back_to_stage0(x.get());
        operand_link_assign(w->ops[1], copy);
        copy->placement.assign(w->placement);
        x = copy;
      }
      set_vec_info(x.get(), v, dynamic_cast<op_mem&>(*w).vec_lane);
    }
    std::size_t members = 0;
    op_base* last = nullptr;
    for (const weak_intrusive_ptr<op_base>& slot : v->slots)
      if (slot.valid()) {
        ++members;
        last = slot.get();
      }
    if (members == 1) {
      last->vec_link->slots[last->vec_lane].reset();
      last->vec_link.reset();
    } else {
      regroup(v.get());
    }
  }
}

}  // namespace tamrix::impl
