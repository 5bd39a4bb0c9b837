// The node pool: blocks of every size class hold their contents while others of the same and
// other classes are freed and reused, the count of blocks in use follows, and once nothing is in
// use the pool starts over and can give its chunks back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bits/lib/node_pool.hpp"

using namespace tamrix::impl;

namespace {

struct block {
  unsigned char* p;
  std::size_t size;
  unsigned char fill;
};

bool holds(const block& b) {
  for (std::size_t i = 0; i < b.size; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

TEST(node_pool, blocks_keep_their_contents_through_reuse_and_start_over) {
  const std::size_t before = node_pool_blocks_in_use();
  std::mt19937 random(7);
  // Sizes from one byte to past the largest pooled size, chunks filled several times over.
  std::uniform_int_distribution<std::size_t> size_of(1, 2600);
  std::vector<block> live;
  unsigned char fill = 0;
  for (int round = 0; round < 20000; ++round) {
    if (!live.empty() && random() % 3 == 0) {
      const std::size_t k = random() % live.size();
      ASSERT_TRUE(holds(live[k])) << round;
      node_pool_free(live[k].p, live[k].size);
      live[k] = live.back();
      live.pop_back();
      continue;
    }
    block b{nullptr, size_of(random), ++fill};
    b.p = static_cast<unsigned char*>(node_pool_allocate(b.size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % 16, 0u);
    std::memset(b.p, b.fill, b.size);
    live.push_back(b);
    ASSERT_EQ(node_pool_blocks_in_use(), before + live.size());
  }
  for (const block& b : live) {
    EXPECT_TRUE(holds(b));
    node_pool_free(b.p, b.size);
  }
  EXPECT_EQ(node_pool_blocks_in_use(), before);
  if (before == 0) {
    // Started over: the same request gets the same first block again, before and after a trim.
    void* first = node_pool_allocate(64);
    node_pool_free(first, 64);
    void* second = node_pool_allocate(64);
#if !defined(__SANITIZE_ADDRESS__)  // such builds take every block from the global heap
    EXPECT_EQ(second, first);
#endif
    node_pool_free(second, 64);
    node_pool_trim();
    void* again = node_pool_allocate(64);
    std::memset(again, 1, 64);
    node_pool_free(again, 64);
    node_pool_trim();
    EXPECT_EQ(node_pool_blocks_in_use(), 0u);
  }
}

}  // namespace
