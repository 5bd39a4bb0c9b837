// Votes, ballots and shuffles between the threads of a work-group.
//
// No native vote function is used: every operation is recorded as ordinary nodes that write to
// and read from threadgroup memory between threadgroup barriers. Threads take part in blocks of
// `width` consecutive local ids starting at multiples of the width.
#pragma once

#include <cstdint>

#include "bits/debug.hpp"
#include "tamrix_bits/sitem.hpp"

namespace tamrix::impl {

class gpu_writer_base_impl;
class resource_impl;

// Shuffles one value in place: v takes the value that v has in the thread at its block start plus
// index. Bool, signed and unsigned char values travel as int on Metal; the others as the unsigned
// type of their width (their bits). The width is the local size, or a power of two not above it
// (otherwise refused: EX::syntax). A read index outside the work-group is clamped to its last
// thread.
void shuffle_value(gpu_writer_base_impl* v, gpu_writer_base_impl* index, std::uint32_t width);

// One shuffled value: its threadgroup array of local-size elements, written, read and released.
class shufflebase {
 public:
  shufflebase(resource_impl* array, std::uint32_t local_size)
      : array(array), local_size(local_size) {}
  shufflebase(const shufflebase&) = delete;
  shufflebase& operator=(const shufflebase&) = delete;

  // array[local id] := v, as the element type.
  virtual void write(gpu_writer_base_impl* v) = 0;
  // A threadgroup barrier on the array.
  virtual void barrier();
  // A new value: the element of the thread at the block start plus index.
  virtual gpu_writer_base_impl* read(gpu_writer_base_impl* index, std::uint32_t width) = 0;
  virtual ~shufflebase();

  resource_impl* const array;
  const std::uint32_t local_size;
};

template <class T>
class shufflestruct final : public shufflebase {
 public:
  explicit shufflestruct(std::uint32_t local_size);
  void write(gpu_writer_base_impl* v) override;
  gpu_writer_base_impl* read(gpu_writer_base_impl* index, std::uint32_t width) override;
};

namespace interface {
extern "C" {
// Every member of the holder (the structure's bytes; each member listed in the layout is a GPU
// value whose first word is its handle) takes the value that the same member has in the thread
// at its block start plus index. Members are shuffled in layout order; when one fails, the ones
// before it are shuffled already.
errno_type tamrix_4E_shuffle(void* holder, gpu_writer_base_impl* index, std::uint32_t width,
                             const sitem_entry* layout, std::uint32_t count) noexcept;
// results[0] (width up to 32) or results[0 .. width / 32 - 1] := the ballot words of value over
// the thread's block: bit k of word i is value in the thread at block start + 32 i + k. Widths up
// to 32 must be powers of two; larger ones powers of two that divide the local size.
errno_type tamrix_4E_ballot(gpu_writer_base_impl** results, std::uint32_t width,
                            gpu_writer_base_impl* value) noexcept;
// Whether the backend's own vote functions are used: never.
int tamrix_4_support_vote() noexcept;
// result := value is true in every (any) thread of the work-group, a bool. The local size must
// be a power of two.
errno_type tamrix_4E_work_group_all(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_any(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
