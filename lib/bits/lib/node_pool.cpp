#include "bits/lib/node_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tamrix::impl {

namespace {

constexpr std::size_t granule = 16;          // block sizes are multiples of this, and aligned to it
constexpr std::size_t largest_pooled = 2048;  // larger blocks come from the global heap
constexpr std::size_t size_classes = largest_pooled / granule + 1;
// A chunk is one huge page where the system gives them on request: the graph of a long kernel
// spans hundreds of megabytes, walked over and over in an order the caches do not predict, and
// with small pages nearly every visit of a node misses the address translation cache too.
constexpr std::size_t chunk_bytes = node_pool_chunk_bytes;

struct free_block {
  free_block* next;
};

// A chunk starts with this header; its blocks follow.
struct chunk {
  chunk* next;
};
constexpr std::size_t chunk_header = (sizeof(chunk) + granule - 1) / granule * granule;

// Plain data, zero before any initialiser runs and never destroyed: nodes may die during exit.
struct pool_state {
  free_block* free[size_classes];  // freed blocks by size class, the last freed first
  chunk* first;                     // the chunks, in the order they were taken
  chunk* last;
  chunk* current;  // the chunk blocks are cut from
  char* bump;      // its first unused byte
  char* end;
  std::size_t in_use;
  std::size_t chunks;   // the chunks held
  std::size_t index;    // current's place in the list, from 1 (0 before the first block is cut)
  std::size_t reached;  // the most chunks blocks were cut from since the last trim
};
pool_state pool;

// chunk_bytes of memory aligned to chunk_bytes.
void* map_chunk() {
#if defined(__linux__)
  // Twice the size, then the unaligned ends go back.
  void* p = mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* const base = static_cast<char*>(p);
  const std::uintptr_t misalign = reinterpret_cast<std::uintptr_t>(base) % chunk_bytes;
  char* const aligned = misalign == 0 ? base : base + (chunk_bytes - misalign);
  if (aligned != base) munmap(base, std::size_t(aligned - base));
  char* const tail = aligned + chunk_bytes;
  if (tail != base + 2 * chunk_bytes) munmap(tail, std::size_t(base + 2 * chunk_bytes - tail));
#if defined(MADV_HUGEPAGE)
  madvise(aligned, chunk_bytes, MADV_HUGEPAGE);  // a hint: without huge pages the chunk still works
#endif
  return aligned;
#else
  void* p = std::aligned_alloc(chunk_bytes, chunk_bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#endif
}

void unmap_chunk(void* c) noexcept {
#if defined(__linux__)
  munmap(c, chunk_bytes);
#else
  std::free(c);
#endif
}

// Moves the bump pointer to the next chunk (the first after a start over), taking a new one after
// the last. Only called to cut a block, so that the chunks reached are the chunks used.
void next_chunk() {
  chunk* c = pool.current != nullptr ? pool.current->next : pool.first;
  if (c == nullptr) {
    c = static_cast<chunk*>(map_chunk());
    c->next = nullptr;
    if (pool.last != nullptr)
      pool.last->next = c;
    else
      pool.first = c;
    pool.last = c;
    ++pool.chunks;
  }
  pool.current = c;
  if (++pool.index > pool.reached) pool.reached = pool.index;
  pool.bump = reinterpret_cast<char*>(c) + chunk_header;
  pool.end = reinterpret_cast<char*>(c) + chunk_bytes;
}

// Nothing is in use: blocks are cut from the first chunk again, in order.
void start_over() noexcept {
  std::memset(pool.free, 0, sizeof pool.free);
  pool.current = nullptr;
  pool.bump = pool.end = nullptr;
  pool.index = 0;
}

}  // namespace

void* node_pool_allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (node_pool_bypassed || size > largest_pooled) {
    void* block = ::operator new(size);
    ++pool.in_use;
    return block;
  }
  const std::size_t c = (size + granule - 1) / granule;
  if (free_block* block = pool.free[c]) {
    pool.free[c] = block->next;
    ++pool.in_use;
    return block;
  }
  const std::size_t bytes = c * granule;
  if (pool.bump == nullptr || std::size_t(pool.end - pool.bump) < bytes) next_chunk();
  void* block = pool.bump;
  pool.bump += bytes;
  ++pool.in_use;
  return block;
}

void node_pool_free(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (node_pool_bypassed || size > largest_pooled) {
    ::operator delete(block);
  } else {
    const std::size_t c = (size + granule - 1) / granule;
    auto* f = static_cast<free_block*>(block);
    f->next = pool.free[c];
    pool.free[c] = f;
  }
  if (--pool.in_use == 0) start_over();
}

void node_pool_trim() noexcept {
  if (pool.in_use != 0) return;
  // The chunks the last build used, up to the limit, stay for the next one.
  const std::size_t keep = std::min(pool.reached, node_pool_kept_chunks);
  chunk* c = pool.first;
  chunk* kept_last = nullptr;
  for (std::size_t k = 0; k < keep && c != nullptr; ++k) kept_last = c, c = c->next;
  while (c != nullptr) {
    chunk* next = c->next;
    unmap_chunk(c);
    --pool.chunks;
    c = next;
  }
  if (kept_last != nullptr)
    kept_last->next = nullptr;
  else
    pool.first = nullptr;
  pool.last = kept_last;
  pool.reached = 0;
  start_over();
}

std::size_t node_pool_chunks_held() noexcept { return pool.chunks; }

std::size_t node_pool_blocks_in_use() noexcept { return pool.in_use; }

}  // namespace tamrix::impl
