#pragma once
// Member tables of structure types, shared by the header layer (which builds them) and the library
// (whose structure exports read them).
//
// A table lists the scalar members of one type in declaration order: byte offset, type index and
// member descriptor. Every structure type has two: its memory layout (a plain record as it lies in
// device memory) and its holder layout (the host object that stands for one value inside a kernel,
// one handle of a kernel variable per member).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace tamrix::impl {

namespace gpu_struct {
// Descriptor of a member type: prints a member held in host memory.
class sitem_ti_base {
 public:
  virtual std::ostream& print(std::ostream& os, const void* member) const = 0;

 protected:
  constexpr sitem_ti_base() = default;
  ~sitem_ti_base() = default;
};
template <class Mp>
class sitem_ti;
}  // namespace gpu_struct

// One member entry (16 bytes).
template <class Tag = void>
struct sitem_info {
  std::uint32_t offset;
  std::uint32_t type;  // type index
  const gpu_struct::sitem_ti_base* ti;

  // The frame of the table being built (written only under mapframe_mutex): the cursor, the end of
  // the table's storage and the address range of the prototype. Outside a build the range is
  // empty, so that no construction registers.
  static inline sitem_info* p = nullptr;
  static inline sitem_info* limit = nullptr;
  static inline std::atomic<const char*> frame_begin{nullptr};
  static inline std::atomic<const char*> frame_end{nullptr};
};
using sitem_entry = sitem_info<>;
static_assert(sizeof(sitem_entry) == 16, "member entries are 16 bytes");

// What the structure exports read of a table.
struct sitem_table_base {
  sitem_entry* entries = nullptr;
  std::uint32_t count = 0;
  std::uint32_t size = 0;  // bytes of the structure (memory layout) or of the holder
};

// A table with room for Np entries.
template <std::size_t Np>
struct sitem_table : sitem_table_base {
  std::array<sitem_entry, Np> tab{};
};

}  // namespace tamrix::impl
