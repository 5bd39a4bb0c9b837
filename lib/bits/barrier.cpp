/*
 * Records barriers into the kernel being built, from a fence on one kind of memory up to one that
 * spans several work-groups. The fences and the group barrier are nodes that write a
 * threadgroup_barrier statement, on Metal only. Wider barriers are built in full_barrier from
 * atomics on a buffer with one word per group: 1 means arrived and waiting, 0 not arrived or
 * released. The first group of each set waits for the others and then resets their words, which
 * leaves the buffer ready for the next barrier.
 */
#include "bits/barrier.hpp"

#include <cassert>
#include <cstdint>
#include <memory>
#include <ostream>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bits/atomic.hpp"
#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/rundata.hpp"
#include "bits/scope.hpp"
#include "bits/texbuf.hpp"

namespace tamrix::impl {

// Operands play no part: barriers are equal when their exact dynamic types match, so a global and
// a threadgroup barrier differ.
bool op_barrier::equals(op_base& other) { return typeid(other) == typeid(*this); }

template <class MEMTYPE>
void op_barrier_membase<MEMTYPE>::calc() {
  if (require_build_device().backend_id != backend_metal) return;
  gen_state().body << (std::is_same_v<MEMTYPE, buffer_resource_info_global>
                           ? "threadgroup_barrier(mem_flags::mem_device);\n"
                           : "threadgroup_barrier(mem_flags::mem_threadgroup);\n");
}

void OP_BARRIER_GROUP::calc() {
  if (require_build_device().backend_id != backend_metal) return;
  gen_state().body << "threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);\n";
}

template class op_barrier_membase<buffer_resource_info_global>;
template class op_barrier_membase<buffer_resource_info_scope<1>>;

namespace {

void record_barrier_node(op_barrier* barrier) {
  op_ptr node(barrier);
  current->add_op(node);
}

// A size of the build in progress (tamrix_4E_thread: 0 local size, 2 work-groups, 3 global size).
std::uint32_t build_size(std::int32_t what) {
  std::uint32_t v = 0;
  if (const errno_type code = interface::tamrix_4E_thread(&v, what)) errno_to_exception(code);
  return v;
}

struct variable_deleter {
  void operator()(gpu_writer_base_impl* r) const {
    interface::tamrix_4_delete_gpu_writer_base_impl(r);
  }
};
using variable = std::unique_ptr<gpu_writer_base_impl, variable_deleter>;

// The recorded block ends when the handle is destroyed, so the braces around an if_block in
// full_barrier set the extent of the generated if.
struct if_deleter {
  void operator()(gpu_if_impl* h) const { interface::tamrix_4_delete_gpu_if_impl(h); }
};
using if_block = std::unique_ptr<gpu_if_impl, if_deleter>;

struct loop_deleter {
  void operator()(infinite_loop_impl* l) const { interface::tamrix_4_delete_loop_impl(l); }
};
using flag_loop = std::unique_ptr<infinite_loop_impl, loop_deleter>;

struct resource_deleter {
  void operator()(resource_impl* r) const { interface::tamrix_4_delete_resource_base(r); }
};
using resource_handle = std::unique_ptr<resource_impl, resource_deleter>;

constexpr const char* barrier_file = "lib/tamrix_bits/il_writer_utils";

variable uint_constant(std::uint32_t v) {
  return variable(
      interface::tamrix_4_gpu_type_assign(&v, type_index_of(&gpu_ti<unsigned int>::info)));
}

// release passes the handle from value_from_op's owner to this one, so just one of them deletes
// it.
variable holding(const op_ptr& node) {
  return variable(value_from_op(type_index_of(node->type_info()), node).release());
}

// The device's barrier buffer for ng work-groups: the last one when it has as many words, else a
// new zero-filled one appended to the list.
texbuf* barrier_buffer(tamrix_device_impl& device, std::uint32_t ng) {
  // Only the last buffer is tested. One is appended only when the last is too small, so the last
  // is also the largest: after sizes 8 and 32, 16 groups reuse the 32 and 64 groups add a third.
  auto& buffers = device.barrier_buffers;
  if (buffers.empty() || buffers.back().size() < ng) {
    buffers.emplace_back(device, ng);
    texbuf* t = buffers.back().object();
    const std::uint32_t zero = 0;
    rundata* run = nullptr;
    // Whole 4-byte words only. The fill matters because a leader takes a nonzero word as an
    // arrival.
    const std::uint64_t bytes = interface::tamrix_4_tab_size(t) / 4 * 4;
    if (const errno_type code = interface::tamrix_41E_fill_buffer(&run, t, &zero, 4, 0, bytes))
      errno_to_exception(code);
    interface::tamrix_4_rd_release(run);
  }
  return buffers.back().object();
}

// The element of sync at the index variable's value.
variable word_of(resource_impl* sync, gpu_writer_base_impl* index) {
  variable target(interface::tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<unsigned int>::info), 0));
  interface::tamrix_4_res_ref(sync, index, target.get());
  return target;
}

// The element's value read atomically (an add of 0).
variable atomic_read(gpu_writer_base_impl* element) {
  // Adding 0 leaves the element unchanged and yields its old value. Atomic nodes are never merged
  // or dropped, so a read inside a loop stays there.
  variable zero = uint_constant(0);
  variable old(interface::tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<unsigned int>::info), 0));
  if (const errno_type code =
          interface::tamrix_41E_atomic_func(element, zero.get(), old.get(), atomic_add))
    errno_to_exception(code);
  return old;
}

void atomic_store(gpu_writer_base_impl* element, std::uint32_t v) {
  variable value = uint_constant(v);
  if (const errno_type code = interface::tamrix_4E_atomic_func(element, value.get(), atomic_xchg))
    errno_to_exception(code);
}

// (c == v) for the element's atomically read value v.
variable read_equals(std::uint32_t c, gpu_writer_base_impl* element) {
  variable v = atomic_read(element);
  return holding(op_ptr(new OP_EQ(gpu_ti<unsigned int>::info.create_constant(c), v->read())));
}

// Spins while the element holds c.
void spin_while(std::uint32_t c, gpu_writer_base_impl* element, int line) {
  // The condition is recorded twice: flag decides whether the loop is entered, next is read in its
  // body and decides whether it repeats.
  variable flag = read_equals(c, element);
  flag_loop loop(interface::tamrix_4_infloop_create(barrier_file, line, flag.get()));
  variable next = read_equals(c, element);
  interface::tamrix_4_infloop_set_next(loop.get(), next.get());
}

// Runs body(i) for i from first + 1 + local id while i < end, in steps of the local size.
template <class F>
void over_other_groups(gpu_writer_base_impl* first, gpu_writer_base_impl* end,
                       gpu_writer_base_impl* local_id, std::uint32_t local, F&& body) {
  // Splits the other groups among the threads of one group without overlap. With a local size of 4
  // and first 8, thread 1 visits groups 10, 14, 18 and so on; a thread that starts at end or
  // beyond visits none.
  variable i = holding(op_ptr(new OP_ADD(
      op_ptr(new OP_ADD(first->read(), gpu_ti<unsigned int>::info.create_constant(1))),
      local_id->read())));
  variable step = uint_constant(local);
  if (const errno_type code = interface::tamrix_4E_loop_make(i.get(), end, step.get(), 0))
    errno_to_exception(code);
  body(i.get());
  // Deleting the loop variable closes its loop.
}

}  // namespace

void record_global_memory_barrier() {
  record_barrier_node(new OP_BARRIER<buffer_resource_info_global, false>());
  ++global_barrier_count;
}

void record_threadgroup_memory_barrier() {
  record_barrier_node(new OP_BARRIER<buffer_resource_info_scope<1>, false>());
  ++threadgroup_barrier_count;
}

void record_group_barrier() {
  record_barrier_node(new OP_BARRIER_GROUP());
  ++global_barrier_count;
  ++threadgroup_barrier_count;
}

// full_barrier needs this mark because its groups spin on each other: a leader waiting for a group
// that cannot start until the leader ends would never finish.
void require_resident_groups() { current_kernel_tables().groups_synchronised = true; }

void full_barrier(std::uint32_t width) {
  tamrix_device_impl& device = require_build_device();
  require_resident_groups();
  tamrix_device hold(&device);
  const std::uint32_t local = build_size(0);
  // local is tested first so that the remainder is never taken with 0. A set consists of whole
  // groups, hence the multiple.
  check_assertion(local != 0 && width % local == 0, barrier_file, 129, "width % local_size() == 0",
                  __PRETTY_FUNCTION__, barrier_file);
  // All threads of a group meet first, so that thread 0 can announce the whole group with one
  // word.
  interface::tamrix_4_mem_global_barrier(local);
  const std::uint32_t ng = build_size(2);
  texbuf* words = barrier_buffer(device, ng);
  assert(words != nullptr && "a.get_buf() != nullptr");
  resource_impl* made = nullptr;
  if (const errno_type code = interface::tamrix_4E_uav_create_fromtex(
          &made, words, nullptr, type_index_of(&gpu_ti<unsigned int>::info), ng))
    errno_to_exception(code);
  resource_handle sync(made);

  const int uint_index = type_index_of(&gpu_ti<unsigned int>::info);
  variable group(interface::tamrix_4_gpu_type_uninit(uint_index, 0));
  interface::tamrix_4_thread_group_id(group.get());
  variable local_id(interface::tamrix_4_gpu_type_uninit(uint_index, 0));
  interface::tamrix_4_thread_local_id(local_id.get());
  const gpu_ti_base& u = gpu_ti<unsigned int>::info;

  variable first, end;
  // A single set covers all groups here, so its bounds are constants; otherwise they depend on the
  // group id and are computed in the kernel.
  if (width == build_size(3)) {
    first = uint_constant(0);
    end = uint_constant(ng);
  } else {
    const std::uint32_t g = width / local;
    // group id - group id % g, the subtraction as the addition of the remainder times -1
    const op_ptr rest(new OP_MOD(group->read(), u.create_constant(g)));
    // Unsigned arithmetic wraps, so adding the remainder times 4294967295 subtracts it. With g =
    // 4, group 6 has remainder 2 and gets first = 4.
    first = holding(op_ptr(
        new OP_ADD(group->read(), op_ptr(new OP_MUL(rest, u.create_constant(4294967295.0))))));
    end = holding(op_ptr(new OP_ADD(first->read(), u.create_constant(g))));
    // The last set may be short: with g = 4 and 9 groups, group 8 gets first = 8 and end = min(12,
    // 9) = 9, so it leads a set without others.
    if (ng % g != 0) end = holding(op_ptr(new OP_MIN(end->read(), u.create_constant(ng))));
  }

  {
    variable leader = holding(op_ptr(new OP_EQ(group->read(), first->read())));
    if_block in_leader(interface::tamrix_4_if_create(barrier_file, 161, leader.get()));
    // The leader's threads wait for every other group of the set to arrive ...
    over_other_groups(first.get(), end.get(), local_id.get(), local, [&](gpu_writer_base_impl* i) {
      variable w = word_of(sync.get(), i);
      spin_while(0, w.get(), 164);
    });
    // Each leader thread has seen only its own share of arrivals. Without this barrier a fast one
    // could release its groups while another still waits for a group to arrive.
    interface::tamrix_4_mem_global_barrier(local);
    // ... and release them.
    over_other_groups(first.get(), end.get(), local_id.get(), local, [&](gpu_writer_base_impl* i) {
      variable w = word_of(sync.get(), i);
      atomic_store(w.get(), 0);
    });
  }
  {
    // A constantly true condition makes this else-if a plain else to the leader's if, whose block
    // has just been closed.
    const bool yes = true;
    variable always(interface::tamrix_4_gpu_type_assign(&yes, type_index_of(&gpu_ti<bool>::info)));
    if_block others(interface::tamrix_4_elseif_create(barrier_file, 173, always.get()));
    // One thread speaks for the group; the rest go straight to the final barrier and are held
    // there.
    variable thread0 = holding(op_ptr(new OP_EQ(local_id->read(), u.create_constant(0))));
    if_block in_thread0(interface::tamrix_4_if_create(barrier_file, 175, thread0.get()));
    // Thread 0 of every other group arrives and waits until the leader resets its word.
    variable w = word_of(sync.get(), group.get());
    atomic_store(w.get(), 1);
    spin_while(1, w.get(), 178);
  }
  // Threads that had nothing to wait for are held here until those of their group that did have
  // caught up.
  interface::tamrix_4_mem_global_barrier(local);
}

namespace interface {

void tamrix_4_mem_barrier(resource_impl* resource) noexcept {
  // With local arrays in the scope a whole group barrier replaces the narrower fence, and that
  // call can also hand back their allocations.
  if (!current->local_arrays.empty()) {
    tamrix_4_mem_global_barrier(build_size(0));
    return;
  }
  switch (resource->mem_info->scope()) {
    case 1:
      record_threadgroup_memory_barrier();
      break;
    case 2:
      record_global_memory_barrier();
      break;
    default:
      break;  // private memory and images need no barrier
  }
}

void tamrix_4_mem_global_barrier(std::uint32_t width) noexcept {
  scope& here = *current;
  if (!here.local_allocations.empty() && build_size(0) <= width) {
    // Local arrays that died may give their ranges back once every thread of the group is past
    // their last access.
    std::vector<std::shared_ptr<void>> holders;
    // The swap empties the scope's list, which keeps the nested call below from entering this
    // branch again. holders keeps the allocations alive until that call has recorded its barrier.
    holders.swap(here.local_allocations);
    for (const intrusive_ptr<resource_impl>& a : here.local_arrays)
      if (auto* t = dynamic_cast<tempmem_base*>(a.get())) t->lock.reset();
    tamrix_4_mem_global_barrier(build_size(0));
    while (!holders.empty()) holders.pop_back();
  }
  const std::uint32_t local = build_size(0);
  if (width == local) {
    record_group_barrier();
    return;
  }
  full_barrier(width);
  // Only a barrier across all threads lets the scope drop its global_buffers entries; after a
  // narrower one, other sets may still be behind.
  if (width == build_size(3)) {
    while (!here.global_buffers.empty()) here.global_buffers.pop_back();
  }
}

}  // namespace interface

}  // namespace tamrix::impl
