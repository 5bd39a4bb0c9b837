// Merging equal nodes within one block when their list holds the equal nodes of many blocks: the
// candidates are then looked up by block, and a node must still merge with the oldest candidate
// of its own block, also after a candidate has moved to another block since the lookup was set up,
// and then with every other equal candidate of the block.
//
// The kernel: s = in[i + 1]; then `blocks` if blocks, each storing s * s twice. All products are
// equal and each is placed in its block.
#include <gtest/gtest.h>

#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/scope.hpp"
#include "optimizer_fixture.hpp"

namespace tamrix::test {
namespace {

constexpr std::size_t blocks = 24;  // more than a walk over other blocks' candidates may pass

struct block_products {
  op_ptr product[2];
  op_ptr store[2];
};

op_ptr newest_write() {
  op_ptr newest;
  impl::varlist<impl::op_mem_write>::for_each_oldest_first(
      [&](impl::op_mem_write* w) { newest = op_ptr(w); });
  return newest;
}

void program(std::vector<block_products>& p) {
  impl::current_param_lists().clear();
  res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
  const op_ptr i = value("local_id", &gpu_ti<unsigned int>::info);
  const op_ptr s = in->read(add(i, k(1u)));
  p.assign(blocks, block_products{});
  for (std::size_t b = 0; b < blocks; ++b) {
    auto block = open_if(value("(local_id & 1u) == 0u", &gpu_ti<bool>::info));
    for (int n = 0; n < 2; ++n) {
      p[b].product[n] = mul(s, s);
      out->write(add(i, k(unsigned(2 * b + n))), p[b].product[n]);
      p[b].store[n] = newest_write();
    }
  }
}

class merge_blocks : public optimizer {
 protected:
  void TearDown() override {
    p.clear();
    optimizer::TearDown();
  }
  static op_base* written(const op_ptr& store) { return store->ops[1].get(); }
  std::vector<block_products> p;
};

TEST_F(merge_blocks, a_node_merges_with_the_oldest_candidate_placed_in_its_block) {
  record([&] { program(p); }, false, false);
  passes();  // without optimisation: placement only
  for (std::size_t b = 0; b < blocks; ++b) {
    ASSERT_TRUE(p[b].product[0]->placement.is_set());
    ASSERT_EQ(p[b].product[0]->placement.get(), p[b].product[1]->placement.get());
    if (b > 0) {
      ASSERT_NE(p[b].product[0]->placement.get(), p[b - 1].product[0]->placement.get());
    }
  }
  // The first product of every block joins the list: none merges, each walk passes the others.
  for (std::size_t b = 0; b < blocks; ++b) p[b].product[0]->optimize_ce(true);
  for (std::size_t b = 0; b < blocks; ++b) ASSERT_EQ(written(p[b].store[0]), p[b].product[0].get());
  // The first product of block 3 moves to block 4, where it is the oldest candidate now.
  impl::OP_SCOPE_ENTRY* four = p[4].product[0]->placement.get();
  p[3].product[0]->placement.set(impl::weak_intrusive_ptr<impl::OP_SCOPE_ENTRY>(four),
                                 four->placed_members);
  for (std::size_t b = 0; b < blocks; ++b) {
    SCOPED_TRACE(b);
    if (b == 3) continue;  // its block holds no other product now
    p[b].product[1]->optimize_ce(true);
    // Both stores write one product: the survivor of the merge with the oldest candidate.
    EXPECT_EQ(written(p[b].store[1]), written(b == 4 ? p[3].store[0] : p[b].store[0]));
  }
  // The walk in block 4 went on past the oldest candidate and took over its own block's first
  // product too: every equal candidate of the block in one walk, not one a round.
  EXPECT_EQ(written(p[4].store[0]), written(p[4].store[1]));
  EXPECT_EQ(written(p[4].store[0]), written(p[3].store[0]));
  impl::clear_ce_candidates();
  drop_graph();
}

}  // namespace
}  // namespace tamrix::test
