#pragma once
// Memory of the operation graph: the nodes and their operand arrays. A kernel build allocates and
// frees hundreds of thousands of them, and the optimiser walks them in the order they were
// recorded; from the pool they cost a pointer bump or a free-list pop, and the nodes of one
// recording lie next to each other in that order. Once every block is free again (a write loop's
// graph has died), the pool starts over at its first chunk. Between builds node_pool_trim gives
// the chunks back but for those the last build used, up to a limit, so that the next build does
// not have the system clear fresh pages for it again.
// Like the graph itself it is only touched under global_mutex (or inside kernel generation).
// Builds with AddressSanitizer take every block from the global heap, so that the sanitizer sees
// each one.

#include <cstddef>
#include <new>

namespace tamrix::impl {

// Whether every block comes from the global heap (builds with AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool node_pool_bypassed = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool node_pool_bypassed = true;
#else
constexpr bool node_pool_bypassed = false;
#endif
#else
constexpr bool node_pool_bypassed = false;
#endif

// A block of at least size bytes, aligned for any node.
void* node_pool_allocate(std::size_t size);
// Frees a block node_pool_allocate gave for the same size.
void node_pool_free(void* block, std::size_t size) noexcept;
// The size of the chunks blocks are cut from.
constexpr std::size_t node_pool_chunk_bytes = std::size_t(2) << 20;
// The most chunks node_pool_trim keeps: 64 MiB, what the graphs of a kernel of 40,000 operations
// take (one of 10,000 takes 16 MiB). Longer kernels fault in the rest anew.
constexpr std::size_t node_pool_kept_chunks = 32;

// When no block is in use: keeps the chunks blocks were cut from since the last trim, up to
// node_pool_kept_chunks, and returns the others to the system. Otherwise does nothing.
void node_pool_trim() noexcept;
// The number of blocks in use.
std::size_t node_pool_blocks_in_use() noexcept;
// The number of chunks the pool holds.
std::size_t node_pool_chunks_held() noexcept;

// The standard allocator interface over the pool (operand arrays).
template <class T>
struct node_allocator {
  using value_type = T;

  node_allocator() noexcept = default;
  template <class U>
  node_allocator(const node_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(node_pool_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { node_pool_free(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const node_allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const node_allocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace tamrix::impl
