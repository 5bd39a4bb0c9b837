// Merging equal nodes across blocks when the merge would close a dependency cycle: the merge is
// undone, the graph stays as it was, and the kernel still compiles and computes what the host does.
//
// The kernel: v = in[i]; s = in[i + 1]; if (i is even) { v = v + 1; out[2i] = v * s; }
// out[2i + 1] = v * s. Both products read the value v gets inside the block, so they are equal;
// the first is placed in the block, the second after it. Merged into one placed after the block,
// the product would have to come after the block (it reads a value computed there) and before it
// (a store inside the block uses it).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bits/dependencies.hpp"
#include "bits/il_writer_opbase.hpp"
#include "optimizer_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

// The two products and the stores that write them, while the graph lives; with squares, also
// s * s in the block and after it, which merge without a cycle.
struct products {
  op_ptr in_block, after_block;  // the products
  op_ptr store_in, store_after;  // their stores (operand 1 is the stored value)
  op_ptr square_in, square_after;
  op_ptr square_store_in, square_store_after;
};

op_ptr newest_write() {
  op_ptr newest;
  impl::varlist<impl::op_mem_write>::for_each_oldest_first(
      [&](impl::op_mem_write* w) { newest = op_ptr(w); });
  return newest;
}

// Records the kernel; with reassign false, v keeps in[i] (the block assigns nothing), and the two
// equal products merge without a cycle.
void program(products& p, bool reassign, bool squares = false) {
  impl::current_param_lists().clear();
  res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
  const op_ptr i = value("local_id", &gpu_ti<unsigned int>::info);
  const op_ptr two_i = add(i, i);
  record_ptr v(impl::interface::tamrix_4_gpu_type_new_impl());
  op_ptr first = in->read(i);
  v->assign(first);
  const op_ptr s = in->read(add(i, k(1u)));
  {
    auto block = open_if(value("(local_id & 1u) == 0u", &gpu_ti<bool>::info));
    if (reassign) {
      op_ptr sum = add(v->read(), k(1.0f));
      v->assign(sum);
    }
    p.in_block = mul(v->read(), s);
    out->write(two_i, p.in_block);
    p.store_in = newest_write();
    if (squares) {
      p.square_in = mul(s, s);
      out->write(add(two_i, k(2u)), p.square_in);
      p.square_store_in = newest_write();
    }
  }
  p.after_block = mul(v->read(), s);
  out->write(add(two_i, k(1u)), p.after_block);
  p.store_after = newest_write();
  if (squares) {
    p.square_after = mul(s, s);
    out->write(add(two_i, k(3u)), p.square_after);
    p.square_store_after = newest_write();
  }
}

class merge_cycle : public optimizer {
 protected:
  void TearDown() override {
    p = products{};
    optimizer::TearDown();
  }
  static op_base* written(const op_ptr& store) { return store->ops[1].get(); }
  static std::size_t users(op_base* node) {
    std::size_t n = 0;
    impl::for_each_user(node, [&](op_base*) { ++n; });
    return n;
  }
  products p;
};

// The merge across blocks, tried on the placed graph exactly as the optimiser's stage 4 tries it.
TEST_F(merge_cycle, a_merge_that_closes_a_cycle_is_undone) {
  record([&] { program(p, true); }, false, false);
  passes();  // without optimisation: placement only
  op_base* const x = p.in_block.get();
  op_base* const y = p.after_block.get();
  // Equal products, each stored once, placed in different blocks.
  ASSERT_NE(p.store_in, p.store_after);
  ASSERT_EQ(written(p.store_in), x);
  ASSERT_EQ(written(p.store_after), y);
  ASSERT_TRUE(x->equals(*y));
  ASSERT_TRUE(x->placement.is_set() && y->placement.is_set());
  ASSERT_NE(x->placement.get(), y->placement.get());
  ASSERT_FALSE(impl::gb_contains_loops());

  // What the merge would make: the store in the block reading the product placed after it.
  impl::operand_link_assign(p.store_in->ops[1], p.after_block);
  EXPECT_TRUE(impl::gb_contains_loops());
  impl::operand_link_assign(p.store_in->ops[1], p.in_block);
  ASSERT_FALSE(impl::gb_contains_loops());

  const auto state = [&] {
    return std::vector<const void*>{written(p.store_in), written(p.store_after),
                                    x->placement.get(), y->placement.get(),
                                    x->recorded_in.get(), y->recorded_in.get()};
  };
  const auto before = state();
  const std::size_t x_users = users(x), y_users = users(y);
  y->optimize_ce(false);
  x->optimize_ce(false);  // finds y: merged, the cycle is found, undone
  EXPECT_EQ(state(), before);
  EXPECT_EQ(users(x), x_users);
  EXPECT_EQ(users(y), y_users);
  EXPECT_FALSE(impl::gb_contains_loops());
  impl::clear_ce_candidates();
  drop_graph();
}

// In a batch of merges the check after a merge that stayed looks only at what the new merge
// changed: the merge that closes the cycle must still be found and undone there.
TEST_F(merge_cycle, in_a_batch_a_merge_that_closes_a_cycle_after_one_that_stayed_is_undone) {
  record([&] { program(p, true, true); }, false, false);
  passes();
  op_base* const x = p.in_block.get();
  op_base* const y = p.after_block.get();
  ASSERT_TRUE(p.square_in->equals(*p.square_after));
  ASSERT_NE(p.square_in->placement.get(), p.square_after->placement.get());
  ASSERT_NE(written(p.square_store_in), written(p.square_store_after));
  {
    const impl::merge_batch batch;
    p.square_after->optimize_ce(false);
    p.square_in->optimize_ce(false);  // merged: no cycle
    EXPECT_EQ(written(p.square_store_in), written(p.square_store_after));
    const std::vector<const void*> before{written(p.store_in), written(p.store_after),
                                          x->placement.get(), y->placement.get()};
    const std::size_t x_users = users(x), y_users = users(y);
    y->optimize_ce(false);
    x->optimize_ce(false);  // merged, the cycle is found, undone
    EXPECT_EQ((std::vector<const void*>{written(p.store_in), written(p.store_after),
                                        x->placement.get(), y->placement.get()}),
              before);
    EXPECT_EQ(users(x), x_users);
    EXPECT_EQ(users(y), y_users);
  }
  EXPECT_FALSE(impl::gb_contains_loops());
  impl::clear_ce_candidates();
  drop_graph();
}

// The whole optimiser: with the reassignment the products stay apart; without it, the same two
// products merge (nothing else keeps them apart).
TEST_F(merge_cycle, the_optimiser_keeps_the_products_apart_only_where_a_merge_closes_a_cycle) {
  for (bool reassign : {true, false}) {
    SCOPED_TRACE(reassign);
    record([&] { program(p, reassign); }, true, false);
    passes();
    EXPECT_EQ(written(p.store_in) == written(p.store_after), !reassign);
    EXPECT_NE(dynamic_cast<impl::OP_MUL*>(written(p.store_in)), nullptr);
    EXPECT_FALSE(impl::gb_contains_loops());
    drop_graph();
    p = products{};
  }
}

TEST_F(merge_cycle, the_kernel_compiles_and_computes_what_the_host_computes) {
  constexpr std::size_t threads = 8;
  std::vector<float> input(threads + 1);
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.5f * float(n) - 1.25f;
  const auto kernel = [&] {
    program(p, true);
    p = products{};
  };
  const std::string optimised = build(kernel, true);
  EXPECT_EQ(build(kernel, true), optimised);  // byte for byte
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const std::vector<float> out =
        run_float_kernel(optimise ? optimised : build(kernel, false), threads, input, 2 * threads);
    ASSERT_EQ(out.size(), 2 * threads);
    for (std::size_t t = 0; t < threads; ++t) {
      const float x = input[t], s = input[t + 1];
      const float v = t % 2 == 0 ? x + 1.0f : x;
      EXPECT_EQ(out[2 * t], t % 2 == 0 ? v * s : 0.0f) << t;
      EXPECT_EQ(out[2 * t + 1], v * s) << t;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
