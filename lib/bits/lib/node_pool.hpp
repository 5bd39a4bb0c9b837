#pragma once
// Memory of the operation graph: the nodes and their operand arrays. A kernel build allocates and
// frees hundreds of thousands of them, and the optimiser walks them in the order they were
// recorded; from the pool they cost a pointer bump or a free-list pop, and the nodes of one
// recording lie next to each other in that order. Once every block is free again (a write loop's
// graph has died), the pool starts over at its first chunk; node_pool_trim gives the chunks back.
// Like the graph itself it is only touched under global_mutex (or inside kernel generation).
// Builds with AddressSanitizer take every block from the global heap, so that the sanitizer sees
// each one.

#include <cstddef>
#include <new>

namespace tamrix::impl {

// A block of at least size bytes, aligned for any node.
void* node_pool_allocate(std::size_t size);
// Frees a block node_pool_allocate gave for the same size.
void node_pool_free(void* block, std::size_t size) noexcept;
// Returns every chunk to the system when no block is in use; otherwise does nothing.
void node_pool_trim() noexcept;
// The number of blocks in use.
std::size_t node_pool_blocks_in_use() noexcept;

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
