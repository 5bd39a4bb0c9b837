// Ordering and merging of memory accesses in optimised builds: which accesses keep their order,
// stored values forwarded to reads, dead stores removed, the hand-over of a dying access's
// dependencies, the resource sets of pointers, vector groups of neighbouring accesses with their
// texts, and merged accesses run on Soft Metal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"
#include "softmetal/softmetal.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"
#include "printing_errors.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::op_mem;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;
using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;

// Type infos are compared by address in these tests, so this pointer serves both to make index
// values and to recognise them.
const gpu_ti_base* const uint_t = &gpu_ti<unsigned int>::info;

// A test hands over two callbacks. The first records accesses and saves their nodes in variables
// of the test, and the second examines those nodes once the passes have changed the graph.
class memory_order : public memory_generator_fixture {
 protected:
  // Records the program in an optimised write loop, runs the graph passes and then check, while
  // the graph lives.
  void optimised(const std::function<void()>& program, const std::function<void()>& check) {
    record(
        [&] {
          impl::current_param_lists().clear();
          program();
          // Every value read is used, so that no access is removed as dead.
          std::vector<op_ptr> reads;
          // The reads are gathered in a list of owning pointers before the first store is
          // recorded, so the walk is over by the time new nodes are made.
          impl::varlist<impl::op_mem_read>::for_each_oldest_first(
              [&](impl::op_mem_read* r) { reads.emplace_back(dynamic_cast<op_base*>(r)); });
          // A node of type void has no value that could be stored, so it gets no use here.
          for (const op_ptr& r : reads)
            if (r->type_info() != &gpu_ti<void>::info) store("sink", r);
        },
        true, false);
    // The passes need the finished recording, and check needs the graph they leave behind, because
    // it follows raw pointers between nodes. A failed ASSERT inside check leaves just that lambda,
    // so drop_graph still runs.
    passes();
    check();
    drop_graph();
  }
};

// Two calls give two separate buffers, which is how the programs below get accesses that cannot
// touch the same memory.
res_ptr float_buffer() { return res_ptr(gpu_ti<float>::info.uav_create(1)); }
op_ptr gid() { return value("gid", uint_t); }
// The offset is a constant operand of the sum, so two indices built on one base node can be
// compared by their constants. Callers pass the bare base for offset 0 instead of adding a zero.
op_ptr plus(const op_ptr& x, std::uint32_t k) {
  return op_ptr(new impl::OP_ADD(x, uint_t->create_constant(k)));
}
// The newest memory access or barrier (the store just recorded).
op_ptr newest_access() {
  // The list is linked in at its head, so head.next is the node recorded last. Call this directly
  // after recording an access, since one more access or barrier would be returned in its place.
  auto& head = impl::varlist<impl::op_mem_deporder>::head;
  return op_ptr(impl::varlist<impl::op_mem_deporder>::member(head.next));
}
// The resource's own write is not asked for a node, so the store is fetched from the list. The
// address and the value are arguments and therefore already recorded, which leaves the store as
// the newest access.
op_ptr write(resource_impl& r, const op_ptr& at, const op_ptr& v) {
  r.write(at, v);
  return newest_access();
}

// Whether a must be written after b: b is reached through a's dependencies.
bool follows(op_base* a, op_base* b) {
  // The walk goes through deps alone and ignores operands in ops. With the links w2 to r and r to
  // w1, follows(w2, w1) takes w2, queues r, then meets w1 among r's links and returns true.
  std::vector<op_base*> todo{a};
  std::vector<op_base*> seen;
  while (!todo.empty()) {
    op_base* x = todo.back();
    todo.pop_back();
    for (impl::dep_link* d : x->deps) {
      if (d->key == b) return true;
      // A node that several others depend on is queued once, which keeps the walk short and lets
      // it end even if the links formed a ring.
      if (std::find(seen.begin(), seen.end(), d->key) == seen.end()) {
        seen.push_back(d->key);
        todo.push_back(d->key);
      }
    }
  }
  // Running out of nodes means that nothing forces a behind b. It does not say that b must come
  // after a, so the tests ask about the two directions separately.
  return false;
}

// ---------------------------------------------------------------------------------------------
// Ordering

TEST_F(memory_order, accesses_keep_only_the_order_that_matters) {
  struct row {
    const char* name;
    // Records two accesses; returns the earlier and the later one.
    std::function<std::pair<op_ptr, op_ptr>()> program;
    // True if the later access must still reach the earlier one after the passes, false if the two
    // may change places.
    bool ordered;
  } rows[] = {
      {"two reads of one element",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         // C++ leaves open which argument is evaluated first. That does no harm here, as neither
         // read may depend on the other.
         return std::make_pair(a->read(i), a->read(i));
       },
       false},
      {"a write after a read of its element",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         // The read gets its own statement because the arguments of make_pair have no fixed order,
         // and the write has to be recorded second.
         op_ptr r = a->read(i);
         return std::make_pair(r, write(*a, i, value("1.0f")));
       },
       true},
      {"a read after a write of its element in a nested block",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         op_ptr w;
         {
           // The guard closes the block at the end of this scope, so the read below lies outside
           // it. In the same block the read would take the stored value and there would be no
           // order left to examine.
           auto block = open_if(value("c", &gpu_ti<bool>::info));
           w = write(*a, i, value("1.0f"));
         }
         return std::make_pair(w, a->read(i));
       },
       true},
      {"a write after a read of another buffer",
       [] {
         res_ptr a = float_buffer(), b = float_buffer();
         op_ptr i = gid();
         op_ptr r = a->read(i);
         return std::make_pair(r, write(*b, i, value("1.0f")));
       },
       false},
      {"writes of a and a + 1",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         op_ptr w = write(*a, i, value("1.0f"));
         // Both indices use the same node i and differ by the constant 1, so they name different
         // elements whatever i is.
         return std::make_pair(w, write(*a, plus(i, 1), value("2.0f")));
       },
       false},
      {"a read of a after a write of a + 1",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         op_ptr w = write(*a, plus(i, 1), value("2.0f"));
         return std::make_pair(w, a->read(i));
       },
       false},
      {"two writes of one value to one element",
       [] {
         res_ptr a = float_buffer();
         // One node v is stored by both writes, so the element ends up the same in either order.
         op_ptr i = gid(), v = value("1.0f");
         op_ptr w = write(*a, i, v);
         return std::make_pair(w, write(*a, i, v));
       },
       false},
      {"a local read after a global write",
       [] {
         res_ptr a = float_buffer();
         res_ptr l(gpu_ti<float>::info.lds_create_fromsizescope(4, impl::memory::threadgroup));
         op_ptr i = gid();
         op_ptr w = write(*a, i, value("1.0f"));
         return std::make_pair(w, l->read(i));
       },
       false},
      {"a read after an atomic on another buffer",
       [] {
         res_ptr a = float_buffer();
         res_ptr counter(uint_t->uav_create(1));
         op_ptr i = gid();
         record_ptr ref(impl::interface::tamrix_4_gpu_type_uninit(impl::type_index_of(uint_t), 0));
         counter->set_ref(i, *ref);
         op_ptr atomic = impl::atomic_factory_global(*ref, value("1u", uint_t), uint_t, 0);
         // The node of the atomic is fetched before the read is recorded, as afterwards the newest
         // access would be the read. The buffers differ, as in the row with a write to another
         // buffer, yet the atomic keeps its place.
         op_ptr at = newest_access();
         op_ptr r = a->read(i);
         return std::make_pair(at, r);
       },
       true},
      {"a write through a pointer to a after a read of b",
       [] {
         res_ptr a = float_buffer(), b = float_buffer();
         op_ptr i = gid();
         op_ptr r = b->read(i);
         // The pointer is taken from a, so it is known not to reach b and the write may pass the
         // read.
         op_ptr p(new impl::OP_GET_PTR(a->mem_info));
         return std::make_pair(r, write(*impl::get_ptr_resource_info(&gpu_ti<float>::info, 2), p,
                                        value("1.0f")));
       },
       false},
      {"a write through a pointer to a after a read of a",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         op_ptr r = a->read(i);
         op_ptr p(new impl::OP_GET_PTR(a->mem_info));
         return std::make_pair(r, write(*impl::get_ptr_resource_info(&gpu_ti<float>::info, 2), p,
                                        value("1.0f")));
       },
       true},
      {"a write through a pointer made from bits after a read of b",
       [] {
         res_ptr b = float_buffer();
         op_ptr i = gid();
         op_ptr r = b->read(i);
         // Nothing tells where a pointer made from an integer leads. It may reach b, so the write
         // has to stay behind the read.
         op_ptr p = gpu_ti<float*>::info.create_reinterpret(
             value("bits", &gpu_ti<unsigned long long>::info));
         return std::make_pair(r, write(*impl::get_ptr_resource_info(&gpu_ti<float>::info, 2), p,
                                        value("1.0f")));
       },
       true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    op_ptr earlier, later;
    // The pair is assigned while recording, and the variables live outside both lambdas so that
    // the check can compare the nodes.
    optimised([&] { std::tie(earlier, later) = c.program(); },
              [&] {
                EXPECT_EQ(follows(later.get(), earlier.get()), c.ordered);
                // This must hold for every row, ordered or not, since an earlier access that
                // depended on a later one would turn program order round.
                EXPECT_FALSE(follows(earlier.get(), later.get()));
              });
  }
}

// Around a barrier only the accesses of its own memory space keep their order, in both
// directions; barriers pass each other.
TEST_F(memory_order, accesses_pass_barriers_of_other_memory_spaces_only) {
  // Space 2 examines the global barrier and space 1 the threadgroup barrier. The barrier examined
  // is recorded second, so that a link to the other one could exist and its absence means
  // something.
  for (int space : {2, 1}) {
    SCOPED_TRACE(space);
    op_ptr global_write, local_write, barrier, other_barrier, global_read, local_read;
    optimised(
        [&] {
          res_ptr a = float_buffer();
          res_ptr l(gpu_ti<float>::info.lds_create_fromsizescope(4, impl::memory::threadgroup));
          op_ptr i = gid();
          global_write = write(*a, i, value("1.0f"));
          local_write = write(*l, i, value("2.0f"));
          (space == 2 ? impl::record_threadgroup_memory_barrier
                      : impl::record_global_memory_barrier)();
          other_barrier = newest_access();
          (space == 2 ? impl::record_global_memory_barrier
                      : impl::record_threadgroup_memory_barrier)();
          barrier = newest_access();
          // The index j may or may not equal i. The reads therefore cannot take the values stored
          // at i, but they must still come after the writes to their own buffer.
          local_read = l->read(value("j", uint_t));
          global_read = a->read(value("j", uint_t));
        },
        [&] {
          op_base* same_write = (space == 2 ? global_write : local_write).get();
          op_base* other_write = (space == 2 ? local_write : global_write).get();
          op_base* same_read = (space == 2 ? global_read : local_read).get();
          op_base* other_read = (space == 2 ? local_read : global_read).get();
          EXPECT_TRUE(follows(barrier.get(), same_write));
          EXPECT_FALSE(follows(barrier.get(), other_write));
          EXPECT_FALSE(follows(barrier.get(), other_barrier.get()));
          EXPECT_TRUE(follows(same_read, barrier.get()));
          EXPECT_FALSE(follows(other_read, barrier.get()));
          // Passing the barrier does not free the read from the write to its own memory, since i
          // and j may name the same element.
          EXPECT_TRUE(follows(other_read, other_write));
        });
  }
}

// A later node that depended on a relaxed one keeps its order through it: a read between two
// writes of one element stays between them.
TEST_F(memory_order, relaxing_keeps_the_order_of_later_nodes) {
  // In program order the four accesses are w1, other, r, w2. Here other leaves that chain because
  // b is a different buffer, and w2 must still reach r, whose value it would otherwise overwrite
  // too early.
  op_ptr w1, r, w2, other;
  optimised(
      [&] {
        res_ptr a = float_buffer(), b = float_buffer();
        op_ptr i = gid();
        {
          // (In a nested block, so that the read does not simply take the stored value.)
          auto block = open_if(value("c", &gpu_ti<bool>::info));
          w1 = write(*a, i, value("1.0f"));
        }
        other = b->read(i);  // passes everything
        r = a->read(i);
        w2 = write(*a, i, binary("+", r, value("1.0f")));
      },
      [&] {
        EXPECT_TRUE(follows(w2.get(), r.get()));
        EXPECT_FALSE(follows(other.get(), w1.get()));
        EXPECT_FALSE(follows(w2.get(), other.get()));
      });
}

TEST_F(memory_order, a_read_takes_the_value_of_a_store_in_its_block) {
  struct row {
    const char* name;
    bool nested_store;
    const gpu_ti_base* stored_type;
    // True if the store to b ends up with the node v itself as its value, with the read of a gone
    // from between them.
    bool forwarded;
  } rows[] = {{"same block", false, &gpu_ti<float>::info, true},
              {"store in a nested block", true, &gpu_ti<float>::info, false},
              {"a stored value of another type", false, &gpu_ti<int>::info, false}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    op_ptr v, use;
    optimised(
        [&] {
          res_ptr a = float_buffer(), b = float_buffer();
          op_ptr i = gid();
          v = value("x", c.stored_type);
          if (c.nested_store) {
            auto block = open_if(value("c", &gpu_ti<bool>::info));
            a->write(i, v);
          } else {
            a->write(i, v);
          }
          // The read is an argument and so is recorded before the store to b, which makes that
          // store the node returned.
          use = write(*b, i, a->read(i));
        },
        [&] { EXPECT_EQ(use->ops[1].get() == v.get(), c.forwarded); });
  }
}

TEST_F(memory_order, a_store_overwritten_unread_in_its_block_is_removed) {
  for (bool read_between : {false, true}) {
    SCOPED_TRACE(read_between ? "read between" : "nothing between");
    op_ptr v2;
    optimised(
        [&] {
          res_ptr a = float_buffer(), b = float_buffer();
          op_ptr i = gid();
          a->write(i, value("1.0f"));
          // A read of an element that may be the same one (it cannot take the stored value).
          if (read_between) b->write(i, a->read(value("j", uint_t)));
          v2 = value("2.0f");
          a->write(i, v2);
        },
        [&] {
          std::vector<op_base*> stores_of_a;
          impl::varlist<impl::op_mem_write>::for_each_oldest_first([&](impl::op_mem_write* w) {
            // The list also holds the store to b in the second round. The test relies on a, the
            // first buffer created, having id 0.
            if (w->ops[0]->type_info() == uint_t && w->mem_info->id == 0) stores_of_a.push_back(w);
          });
          // With a read between, the first store may still be seen and both remain. Without one
          // just the second is left. The ASSERT also keeps back() from being called on an empty
          // vector.
          ASSERT_EQ(stores_of_a.size(), read_between ? 2u : 1u);
          EXPECT_EQ(stores_of_a.back()->ops[1].get(), v2.get());
        });
  }
}

// Plain builds keep program order; when an access dies, the nodes after it follow what it
// followed.
TEST_F(memory_order, a_dying_access_hands_its_dependencies_on) {
  inspect([&] {
    res_ptr a = float_buffer();
    op_ptr i = gid();
    op_ptr r1 = a->read(i);
    op_ptr r2 = a->read(plus(i, 1));
    op_ptr r3 = a->read(plus(i, 2));
    // A node is linked to its direct predecessor alone, so r3 reaches r1 through r2. Without this
    // link the hand-over below would show nothing, hence the ASSERT.
    ASSERT_TRUE(r3->deps.contains(r2.get()));
    EXPECT_FALSE(r3->deps.contains(r1.get()));
    // No other node uses the value of r2, so this handle is its last owner and resetting it
    // destroys the node. Its link to r1 then has to pass to r3, or r3 would lose its order after
    // r1.
    r2.reset();
    EXPECT_TRUE(r3->deps.contains(r1.get()));
  });
}

// A pointer carries the resources it may point to: its own through arithmetic, every one of its
// memory space when made from bits.
TEST_F(memory_order, pointers_carry_the_resources_they_may_reach) {
  op_ptr derived, from_bits;
  std::uint32_t id_a = 0, id_b = 0;
  optimised(
      [&] {
        res_ptr a = float_buffer(), b = float_buffer();
        // The ids are copied while recording because a and b are local to this lambda and out of
        // reach in the check.
        id_a = a->mem_info->id;
        id_b = b->mem_info->id;
        op_ptr p(new impl::OP_GET_PTR(a->mem_info));
        derived = op_ptr(new impl::OP_ADD(p, gpu_ti<long long>::info.create_constant(3)));
        from_bits = gpu_ti<float*>::info.create_reinterpret(
            value("bits", &gpu_ti<unsigned long long>::info));
        impl::get_ptr_resource_info(&gpu_ti<float>::info, 2)->write(derived, value("1.0f"));
        impl::get_ptr_resource_info(&gpu_ti<float>::info, 2)->write(from_bits, value("1.0f"));
      },
      [&] {
        // One bit in total, together with the bit of a, means that the pointer reaches a and
        // nothing else. For the pointer made from bits no count is checked, just that both buffers
        // are included.
        EXPECT_EQ(derived->storage_bits.count(), 1u);
        EXPECT_TRUE(derived->storage_bits.test(id_a));
        EXPECT_TRUE(from_bits->storage_bits.test(id_a));
        EXPECT_TRUE(from_bits->storage_bits.test(id_b));
      });
}

// ---------------------------------------------------------------------------------------------
// Merging

op_ptr four_times_gid() { return op_ptr(new impl::OP_MUL(gid(), uint_t->create_constant(4))); }
// The cast is to a reference, so a node that is no memory access throws std::bad_cast instead of
// giving a null pointer.
op_mem& access(const op_ptr& x) { return dynamic_cast<op_mem&>(*x); }

TEST_F(memory_order, neighbouring_reads_form_vector_groups) {
  struct row {
    const char* name;
    // Offsets count elements from 4 * gid. Offsets 0 to 3 start at a multiple of 4 and form one
    // vector of width 4. Offsets 1 to 4 start off that boundary, so their group has width 1,
    // meaning an address counted in single elements, while the lanes still run from 0 to 3. Of 0,
    // 1 and 3, the first two form a pair and the last stays alone.
    std::vector<std::uint32_t> offsets;
    // Per read: its group's width (0: no group) and lane.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  } rows[] = {
      {"aligned four", {0, 1, 2, 3}, {{4, 0}, {4, 1}, {4, 2}, {4, 3}}},
      {"unaligned four", {1, 2, 3, 4}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"three of four", {0, 1, 3}, {{2, 0}, {2, 1}, {0, 0}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<op_ptr> reads;
    op_ptr base;
    optimised(
        [&] {
          res_ptr a = float_buffer();
          base = four_times_gid();
          for (std::uint32_t k : c.offsets) reads.push_back(a->read(k ? plus(base, k) : base));
        },
        [&] {
          for (std::size_t k = 0; k < reads.size(); ++k) {
            SCOPED_TRACE(k);
            op_mem& m = access(reads[k]);
            if (c.expected[k].first == 0) {
              EXPECT_FALSE(m.vec_link);
              continue;
            }
            ASSERT_TRUE(m.vec_link);
            // Members of a group share one link object and one address node, and differ just in
            // their lane.
            EXPECT_EQ(m.vec_link.get(), reads[0]->vec_link.get());
            EXPECT_EQ(m.vec_width, c.expected[k].first);
            EXPECT_EQ(m.vec_lane, c.expected[k].second);
            EXPECT_EQ(m.ops[0].get(), reads[0]->ops[0].get());
          }
          // An aligned group counts its address in vectors: the base shifted right.
          if (c.expected[0].first == 4) {
            // With gid = 3 the base is element 12, and 12 >> 2 gives vector 3. The ASSERTs stop
            // the check before an operand of an unexpected node is followed.
            op_base* address = reads[0]->ops[0].get();
            ASSERT_NE(dynamic_cast<impl::OP_SHR*>(address), nullptr);
            // (The base, a product by 4, has become a shift by 2.)
            op_base* shifted = address->ops[0].get();
            ASSERT_NE(dynamic_cast<impl::OP_SHL*>(shifted), nullptr);
            EXPECT_EQ(shifted->ops[0].get(), base->ops[0].get());
          }
        });
  }
}

// Apart from the row with the dependent address, the programs access b and b + 1, which would
// otherwise qualify as an aligned pair. Each row thus shows one condition that is enough to
// prevent merging.
TEST_F(memory_order, accesses_that_may_not_merge_stay_alone) {
  struct row {
    const char* name;
    std::function<std::vector<op_ptr>()> program;
  } rows[] = {
      {"8-byte elements",
       [] {
         res_ptr a(gpu_ti<double>::info.uav_create(1));
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), a->read(plus(b, 1))};
       }},
      {"a barrier between",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         // Raising the count is enough here: no barrier node is recorded, and the two reads differ
         // in the count they are recorded under.
         ++impl::global_barrier_count;
         return std::vector<op_ptr>{r, a->read(plus(b, 1))};
       }},
      {"two buffers",
       [] {
         res_ptr a = float_buffer(), c = float_buffer();
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), c->read(plus(b, 1))};
       }},
      {"a read and a write",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         return std::vector<op_ptr>{r, write(*a, plus(b, 1), value("1.0f"))};
       }},
      {"a read whose address depends on the other",
       [] {
         res_ptr a(uint_t->uav_create(1));
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         // The second address contains the value of the first read, so a single load could not
         // deliver both.
         return std::vector<op_ptr>{r, a->read(plus(binary("+", b, r), 1))};
       }},
      {"writes in different blocks",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr w = write(*a, b, value("1.0f"));
         // The block stays open until the lambda returns, and the returned vector is built before
         // that, so the second write is recorded inside the block and the first outside.
         auto block = open_if(value("c", &gpu_ti<bool>::info));
         return std::vector<op_ptr>{w, write(*a, plus(b, 1), value("2.0f"))};
       }},
      {"the parameter buffer",
       [] {
         res_ptr a = float_buffer();
         // The mark has to be set before the reads are recorded, so that they see a parameter
         // buffer.
         a->mem_info->param_base = 0;
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), a->read(plus(b, 1))};
       }},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<op_ptr> nodes;
    optimised([&] { nodes = c.program(); },
              [&] {
                for (const op_ptr& n : nodes) EXPECT_FALSE(n->vec_link);
              });
  }
}

// Writes take the same lanes; a store at offset 3 of three stays alone.
TEST_F(memory_order, neighbouring_writes_form_complete_groups) {
  std::vector<op_ptr> writes;
  optimised(
      [&] {
        res_ptr a = float_buffer();
        op_ptr b = four_times_gid();
        // Offset 2 is left out, so 0 and 1 make a full pair while 3 has no partner.
        for (std::uint32_t k : {0u, 1u, 3u})
          writes.push_back(write(*a, k ? plus(b, k) : b, value("v" + std::to_string(k))));
      },
      [&] {
        ASSERT_TRUE(writes[0]->vec_link);
        EXPECT_EQ(writes[1]->vec_link.get(), writes[0]->vec_link.get());
        EXPECT_EQ(access(writes[0]).vec_width, 2u);
        EXPECT_EQ(access(writes[1]).vec_lane, 1u);
        EXPECT_FALSE(writes[2]->vec_link);
      });
}

TEST_F(memory_order, log2_exact_takes_powers_of_two_only) {
  const printing_errors printing;  // the test reads the printed messages
  EXPECT_EQ(impl::log2_exact(1), 0u);
  EXPECT_EQ(impl::log2_exact(16), 4u);
  EXPECT_EQ(impl::log2_exact(0x80000000u), 31u);
  // The capture starts before the call because the message is printed when the exception arises,
  // not when it is caught. It is read after the try block, so the output is also collected if no
  // exception comes.
  testing::internal::CaptureStderr();
  try {
    impl::log2_exact(3);
    ADD_FAILURE() << "no exception";
  } catch (const impl::EX::general& e) {
    EXPECT_STREQ(e.what(), "log2_exact: bad a=3");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: Got exception: log2_exact: bad a=3\n");
}

// The texts of merged accesses on Metal: one vector load for an aligned group of reads, lane by
// lane for an unaligned one and for writes; the values written form a vector of their own.
TEST_F(memory_order, golden_texts_of_merged_accesses) {
  const std::string text = body_of(build(
      [&] {
        impl::current_param_lists().clear();
        // The order of creation fixes the names in the text: in is gb0, in2 is gb1 and out is gb2.
        res_ptr in = float_buffer(), in2 = float_buffer(), out = float_buffer();
        const op_ptr b = four_times_gid();
        std::vector<op_ptr> x, y;
        for (std::uint32_t k = 0; k < 2; ++k) x.push_back(in->read(k ? plus(b, k) : b));
        // (Another buffer: reads of one element of one buffer would be merged.)
        for (std::uint32_t k = 1; k < 3; ++k) y.push_back(in2->read(plus(b, k)));
        for (std::uint32_t k = 0; k < 2; ++k) {
          const op_ptr at = k ? plus(b, k) : b;
          const op_ptr sum(new impl::OP_ADD(x[k], y[k]));
          out->write(at, sum);
        }
      },
      true));
  // With gid = 3, r1 is 12 and r3 is 6. The float2 load at index 6 covers elements 12 and 13 of
  // gb0, the lane reads take 13 and 14 of gb1, and the writes go to 6 * 2 = 12 and 13 of gb2. The
  // match is exact, so a change in the order or numbering of registers shows up here as well.
  EXPECT_EQ(text,
            "float2 v0;\n"
            "float2 v1;\n"
            "float2 v2;\n"
            "{\n"
            "{\n"
            "uint r0 = gid;\n"
            "uint r1 = r0 << ((uint)(2u));\n"
            "uint r2 = r1 + ((uint)(1u));\n"
            "uint r3 = r1 >> ((uint)(1u));\n"
            "v0.x = gb1[r2 * 1 + 0];\n"
            "v0.y = gb1[r2 * 1 + 1];\n"
            "v1 = (((const device float2*)gb0)[r3]);\n"
            "v2 = v1 + v0;\n"
            "gb2[r3 * 2]=v2.x;\n"
            "gb2[r3 * 2 + 1]=v2.y;\n"
            "}\n"
            "}\n");
}

// Merged reads and writes, aligned and not, run: out[4i + k] = in[4i + k] + in[4i + k + 1].
TEST_F(memory_order, merged_accesses_run_on_soft_metal) {
  constexpr std::size_t threads = 8;
  // The plain build runs the same program without merging, so both rounds must yield the same
  // numbers.
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in = float_buffer(), out = float_buffer();
          const op_ptr b(new impl::OP_MUL(value("local_id", uint_t), uint_t->create_constant(4)));
          std::vector<op_ptr> x, y;
          for (std::uint32_t k = 0; k < 4; ++k) x.push_back(in->read(k ? plus(b, k) : b));
          for (std::uint32_t k = 1; k < 5; ++k) y.push_back(in->read(plus(b, k)));
          for (std::uint32_t k = 0; k < 4; ++k)
            out->write(k ? plus(b, k) : b, op_ptr(new impl::OP_ADD(x[k], y[k])));
        },
        optimise);
    // The numbers alone would also be right if nothing had been merged, so the text must show the
    // vector load.
    if (optimise) {
      EXPECT_NE(source.find("(const device float4*)gb0"), std::string::npos) << source;
    }
    // The last thread reads up to element 4 * 7 + 4 = 32, one past the 32 elements written, so the
    // input is given four spare elements.
    std::vector<float> input(4 * threads + 4);
    // Squares make neighbouring elements differ by a different amount each time, so a swapped lane
    // or a shifted address changes the sum. They stay small enough for a float to hold exactly.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = float(k * k);
    const std::vector<float> result = run_float_kernel(source, threads, input, 4 * threads);
    ASSERT_EQ(result.size(), 4 * threads);
    // For k = 5, thread 1 adds elements 5 and 6 in its lane 1, which gives 25 + 36 = 61.
    for (std::size_t k = 0; k < 4 * threads; ++k)
      EXPECT_EQ(result[k], float(k * k + (k + 1) * (k + 1))) << k << "\n" << source;
  }
}

}  // namespace
}  // namespace tamrix::test
