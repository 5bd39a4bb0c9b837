// The node pool: blocks of every size class hold their contents while others of the same and
// other classes are freed and reused, the count of blocks in use follows, and once nothing is in
// use the pool starts over; a trim keeps the chunks the last build used, up to a limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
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
    if (!node_pool_bypassed) {
      EXPECT_EQ(second, first);
    }
    node_pool_free(second, 64);
    node_pool_trim();
    void* again = node_pool_allocate(64);
    std::memset(again, 1, 64);
    node_pool_free(again, 64);
    node_pool_trim();
    EXPECT_EQ(node_pool_blocks_in_use(), 0u);
  }
}

// Blocks of the largest pooled size that fill a chunk: all but the chunk's header.
constexpr std::size_t largest_block = 2048;
constexpr std::size_t blocks_per_chunk = node_pool_chunk_bytes / largest_block - 1;

// Cuts blocks from the first `chunks` chunks and frees them again, as a build's graph lives and
// dies; returns the first block.
void* use_chunks(std::size_t chunks) {
  std::vector<void*> blocks(chunks * blocks_per_chunk);
  for (void*& b : blocks) {
    b = node_pool_allocate(largest_block);
    std::memset(b, 0xab, 16);
  }
  for (void* b : blocks) node_pool_free(b, largest_block);
  return blocks.empty() ? nullptr : blocks.front();
}

TEST(node_pool, trim_keeps_the_chunks_the_last_build_used_up_to_the_limit) {
  ASSERT_EQ(node_pool_blocks_in_use(), 0u);
  node_pool_trim();
  node_pool_trim();  // after a trim no chunk is in use: the second returns them all
  ASSERT_EQ(node_pool_chunks_held(), 0u);
  constexpr std::size_t limit = node_pool_kept_chunks;
  struct step {
    std::vector<std::size_t> rounds;  // chunks the graphs of the build's write loops take
    std::size_t held;                 // chunks the pool holds after the trim
  };
  const step steps[] = {
      {{3}, 3},
      {{3}, 3},               // the same memory again: no chunk is taken or given back
      {{1}, 1},               // a smaller build: the chunks it did not use go back
      {{2, 1}, 2},            // the most any write loop used
      {{limit + 5}, limit},   // a long kernel: no more than the limit stays
      {{1, limit + 1}, limit},
      {{}, 0},                // a trim without a build in between gives everything back
  };
  void* first_before = nullptr;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const std::size_t held_before = node_pool_chunks_held();
    std::size_t most = 0;
    void* first = nullptr;
    for (std::size_t chunks : steps[i].rounds) {
      first = use_chunks(chunks);
      most = std::max(most, chunks);
    }
    EXPECT_EQ(node_pool_blocks_in_use(), 0u);
    if (!node_pool_bypassed) {
      // Chunks are taken only beyond those held.
      EXPECT_EQ(node_pool_chunks_held(), std::max(held_before, most));
      // The kept chunks are used again from the first: the build starts where the last one did.
      if (held_before != 0 && first != nullptr) {
        EXPECT_EQ(first, first_before);
      }
    }
    if (first != nullptr) first_before = first;
    node_pool_trim();
    EXPECT_EQ(node_pool_chunks_held(), node_pool_bypassed ? 0u : steps[i].held);
  }
}

TEST(node_pool, trim_while_a_block_is_in_use_keeps_everything) {
  ASSERT_EQ(node_pool_blocks_in_use(), 0u);
  use_chunks(2);
  void* live = node_pool_allocate(64);
  std::memset(live, 7, 64);
  const std::size_t held = node_pool_chunks_held();
  node_pool_trim();
  EXPECT_EQ(node_pool_chunks_held(), held);
  EXPECT_EQ(static_cast<unsigned char*>(live)[63], 7);
  node_pool_free(live, 64);
  node_pool_trim();
  EXPECT_EQ(node_pool_chunks_held(), node_pool_bypassed ? 0u : 2u);
  node_pool_trim();
  EXPECT_EQ(node_pool_chunks_held(), 0u);
}

}  // namespace
