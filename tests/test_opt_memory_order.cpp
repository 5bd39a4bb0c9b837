// The order of memory accesses in optimised builds: which accesses keep their order, stored
// values forwarded to reads, dead stores removed, and the hand-over of a dying access's
// dependencies.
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
#include "memory_order_fixture.hpp"

namespace tamrix::test {
namespace {

using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;

// Each row is recorded, optimised and then asked in both directions whether one access follows the
// other. Order has to remain where the two may touch the same memory with different outcomes, and
// has to go where they provably do not.
TEST_F(memory_order, accesses_keep_only_the_order_that_matters) {
  struct row {
    const char* name;
    // Records two accesses; returns the earlier and the later one.
    std::function<std::pair<op_ptr, op_ptr>()> program;
    // True when the later access must still follow the earlier one after optimisation.
    bool ordered;
  } rows[] = {
      {"two reads of one element",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         return std::make_pair(a->read(i), a->read(i));
       },
       false},
      {"a write after a read of its element",
       [] {
         res_ptr a = float_buffer();
         op_ptr i = gid();
         // The read gets a statement of its own because the evaluation order of function arguments
         // is unspecified; inside the call to make_pair the write could be recorded first.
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
           // The nested block keeps the read from simply taking the stored value, so the read
           // survives and its order can be checked.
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
         // Both addresses are the same base plus different constants, so they cannot be the same
         // element whatever the value of i.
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
         // Both writes store the same value node, so the element ends up the same in either order.
         op_ptr i = gid(), v = value("1.0f");
         op_ptr w = write(*a, i, v);
         return std::make_pair(w, write(*a, i, v));
       },
       false},
      {"a local read after a global write",
       [] {
         res_ptr a = float_buffer();
         // Threadgroup memory and a global buffer cannot overlap, so even equal indexes do not
         // create an order.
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
         // The factory returns the value of the atomic, while the check needs the memory access
         // behind it. It must be fetched before the next read is recorded, which would then be the
         // newest access.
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
         // The pointer is made from a known buffer, so the write through it can be told apart from
         // accesses to b, although the write itself names no buffer.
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
         // The pointer leads to the start of a and the read uses index i. These coincide when i is
         // 0, so the order must stay.
         return std::make_pair(r, write(*impl::get_ptr_resource_info(&gpu_ti<float>::info, 2), p,
                                        value("1.0f")));
       },
       true},
      {"a write through a pointer made from bits after a read of b",
       [] {
         res_ptr b = float_buffer();
         op_ptr i = gid();
         op_ptr r = b->read(i);
         // A pointer made from plain bits has no known origin and may lead into b, so the write
         // has to keep its place.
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
    optimised([&] { std::tie(earlier, later) = c.program(); },
              [&] {
                EXPECT_EQ(follows(later.get(), earlier.get()), c.ordered);
                // No row may turn the order round. Where the order does not matter both answers
                // are false, which leaves the two accesses free.
                EXPECT_FALSE(follows(earlier.get(), later.get()));
              });
  }
}

// Around a barrier only the accesses of its own memory space keep their order, in both
// directions; barriers pass each other.
TEST_F(memory_order, accesses_pass_barriers_of_other_memory_spaces_only) {
  // Value 2 tests the global barrier and 1 the threadgroup barrier. The barrier of the other space
  // is recorded first, so that the tested one has an earlier barrier it could wrongly follow.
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
          // The index j may or may not equal i. The reads therefore cannot take the stored values,
          // and each may still touch the element written in its own space.
          local_read = l->read(value("j", uint_t));
          global_read = a->read(value("j", uint_t));
        },
        [&] {
          // "Same" names the accesses in the memory space of the tested barrier, "other" those in
          // the space it does not cover.
          op_base* same_write = (space == 2 ? global_write : local_write).get();
          op_base* other_write = (space == 2 ? local_write : global_write).get();
          op_base* same_read = (space == 2 ? global_read : local_read).get();
          op_base* other_read = (space == 2 ? local_read : global_read).get();
          EXPECT_TRUE(follows(barrier.get(), same_write));
          EXPECT_FALSE(follows(barrier.get(), other_write));
          EXPECT_FALSE(follows(barrier.get(), other_barrier.get()));
          EXPECT_TRUE(follows(same_read, barrier.get()));
          EXPECT_FALSE(follows(other_read, barrier.get()));
          // Passing the barrier must not cost the read its order after the write of its own space,
          // since j may equal i.
          EXPECT_TRUE(follows(other_read, other_write));
        });
  }
}

// The barrier of a work-group orders the accesses of both memory spaces, in both directions.
TEST_F(memory_order, the_group_barrier_keeps_the_order_of_both_memory_spaces) {
  op_ptr global_write, local_write, barrier, global_read, local_read;
  optimised(
      [&] {
        res_ptr a = float_buffer();
        res_ptr l(gpu_ti<float>::info.lds_create_fromsizescope(4, impl::memory::threadgroup));
        op_ptr i = gid();
        global_write = write(*a, i, value("1.0f"));
        local_write = write(*l, i, value("2.0f"));
        // One barrier is recorded here in place of the two separate ones, and it has to hold back
        // the writes and the reads of both spaces by itself.
        impl::record_group_barrier();
        barrier = newest_access();
        local_read = l->read(value("j", uint_t));
        global_read = a->read(value("j", uint_t));
      },
      [&] {
        for (op_base* w : {global_write.get(), local_write.get()})
          EXPECT_TRUE(follows(barrier.get(), w));
        for (op_base* r : {global_read.get(), local_read.get()})
          EXPECT_TRUE(follows(r, barrier.get()));
      });
}

// A later node that depended on a relaxed one keeps its order through it: a read between two
// writes of one element stays between them.
TEST_F(memory_order, relaxing_keeps_the_order_of_later_nodes) {
  // The accesses are recorded in the order w1, other, r, w2. The read of b has to leave this chain
  // without breaking the link between the accesses of a around it.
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
        // The read of b is free on both sides: it need not wait for the first write, and the
        // second write need not wait for it.
        EXPECT_FALSE(follows(w2.get(), other.get()));
      });
}

// Forwarding replaces the read by the node that was stored. It needs the store in the same block,
// because a store in a conditional block may not have run, and a value of the buffer's own type,
// because users of the read expect a float.
TEST_F(memory_order, a_read_takes_the_value_of_a_store_in_its_block) {
  struct row {
    const char* name;
    bool nested_store;
    const gpu_ti_base* stored_type;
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
            // The block closes before the read is recorded, so the store is conditional and the
            // read is not.
            auto block = open_if(value("c", &gpu_ti<bool>::info));
            a->write(i, v);
          } else {
            a->write(i, v);
          }
          // Storing the result in a second buffer gives the read a use with a side effect, and
          // operand 1 of that store shows what the read became.
          use = write(*b, i, a->read(i));
        },
        [&] { EXPECT_EQ(use->ops[1].get() == v.get(), c.forwarded); });
  }
}

// The first store is dead only if nothing can see its value before the second one replaces it. A
// read at j in between might see it when j equals i, so both stores must then stay.
TEST_F(memory_order, a_store_overwritten_unread_in_its_block_is_removed) {
  for (bool read_between : {false, true}) {
    SCOPED_TRACE(read_between ? "read between" : "nothing between");
    op_ptr v2;
    optimised(
        [&] {
          res_ptr a = float_buffer(), b = float_buffer();
          op_ptr i = gid();
          // The result is not kept, since a reference held by the test could keep the node alive
          // after its removal.
          a->write(i, value("1.0f"));
          // A read of an element that may be the same one (it cannot take the stored value).
          if (read_between) b->write(i, a->read(value("j", uint_t)));
          v2 = value("2.0f");
          a->write(i, v2);
        },
        [&] {
          // The stores are found by walking the live nodes. Buffer a is created first and has id
          // 0, which leaves out the store to b.
          std::vector<op_base*> stores_of_a;
          impl::varlist<impl::op_mem_write>::for_each_oldest_first([&](impl::op_mem_write* w) {
            if (w->ops[0]->type_info() == uint_t && w->mem_info->id == 0) stores_of_a.push_back(w);
          });
          ASSERT_EQ(stores_of_a.size(), read_between ? 2u : 1u);
          // The walk goes from old to new, so the last entry is the later store, the one that must
          // survive in both cases.
          EXPECT_EQ(stores_of_a.back()->ops[1].get(), v2.get());
        });
  }
}

// Plain builds keep program order; when an access dies, the nodes after it follow what it
// followed.
TEST_F(memory_order, a_dying_access_hands_its_dependencies_on) {
  // No order matters between three reads of different elements, yet here each one is chained to
  // the one before it.
  inspect([&] {
    res_ptr a = float_buffer();
    op_ptr i = gid();
    op_ptr r1 = a->read(i);
    op_ptr r2 = a->read(plus(i, 1));
    op_ptr r3 = a->read(plus(i, 2));
    ASSERT_TRUE(r3->deps.contains(r2.get()));
    // Only the nearest predecessor is recorded directly; r1 is reached through r2. Without the
    // hand-over the death of r2 would therefore cut r3 off from r1.
    EXPECT_FALSE(r3->deps.contains(r1.get()));
    // Dropping the only reference the test holds makes the unused read die, and r3 must then take
    // over its dependency on r1.
    r2.reset();
    EXPECT_TRUE(r3->deps.contains(r1.get()));
  });
}

}  // namespace
}  // namespace tamrix::test
