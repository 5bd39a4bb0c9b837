#pragma once
// Structures of GPU values and their member tables.
//
// A structure type is written once as a template over the kind of its members:
//
//   template <template <class> class V>
//   struct particle {
//     V<float> x;
//     V<unsigned int> hits;
//   };
//
// particle<tamrix::host> is the record as it lies in a buffer and on the host; particle<tamrix::gpu>
// is its value inside a kernel (one GPU value per member). In buffers and local and private arrays
// the record lies as on the host; it is read and written in elements as wide as its narrowest
// member (at most 32-bit words).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "tamrix_bits/checknan.hpp"
#include "tamrix_bits/gpu_type.hpp"

namespace tamrix {

// A member of a record in memory: a Tp that registers when a member table is built.
template <class Tp>
struct host {
  host() : value() {
    impl::register_member(this, impl::type_index_v<Tp>, &impl::gpu_struct::sitem_ti<Tp>::object);
  }
  host(Tp v) : value(v) {}
  operator Tp&() noexcept { return value; }
  operator const Tp&() const noexcept { return value; }
  host& operator=(Tp v) noexcept {
    value = v;
    return *this;
  }
  Tp value;
};

namespace impl {

namespace gpu_struct {
// A debug member prints "UNINITIALIZED" while its cell holds no value, otherwise its value as a
// plain member of Tp does. The cell is read through the memory checker, so a destructed or never
// constructed cell ends the process with the checker's report.
template <class Tp>
class sitem_ti<checknan<Tp>> final : public sitem_ti_base {
 public:
  constexpr sitem_ti() = default;
  std::ostream& print(std::ostream& os, const void* member) const override {
    Tp v;
    if (static_cast<const checknan<Tp>*>(member)->read_pair(v) == init_uninitialized)
      return os << "UNINITIALIZED";
    return sitem_ti<Tp>::object.print(os, &v);
  }
  static const sitem_ti object;
};
template <class Tp>
const sitem_ti<checknan<Tp>> sitem_ti<checknan<Tp>>::object{};
}  // namespace gpu_struct

// The one mutex of every member-table build. Frames do not nest, but member_table holds the lock
// around the frame it opens, so the mutex is recursive.
std::recursive_mutex& mapframe_mutex();

// Held while a member table is built: the library's global lock first, then mapframe_mutex().
// The prototype's values take the global lock as they are made and destroyed, and a kernel build
// holds it when it builds a table: taking it first here keeps one order of the two everywhere.
class member_table_lock {
 public:
  member_table_lock();
  ~member_table_lock();
  member_table_lock(const member_table_lock&) = delete;
  member_table_lock& operator=(const member_table_lock&) = delete;

 private:
  bool global_held;
};

// Opens the frame of a table build over the prototype's storage; closing empties the range again.
class member_frame {
 public:
  member_frame(sitem_table_base& table, sitem_entry* first, sitem_entry* limit, void* prototype,
               std::size_t size)
      : table(table), first(first) {
    TAMRIX_CHECK(sitem_entry::frame_begin.load(std::memory_order_relaxed) == nullptr);
    sitem_entry::p = first;
    sitem_entry::limit = limit;
    sitem_entry::frame_begin.store(static_cast<const char*>(prototype), std::memory_order_relaxed);
    sitem_entry::frame_end.store(static_cast<const char*>(prototype) + size,
                                 std::memory_order_relaxed);
  }
  member_frame(const member_frame&) = delete;
  member_frame& operator=(const member_frame&) = delete;
  // The entries written so far become the table.
  void finish() {
    table.count = std::uint32_t(sitem_entry::p - first);
    table.entries = first;
  }
  ~member_frame() {
    sitem_entry::frame_begin.store(nullptr, std::memory_order_relaxed);
    sitem_entry::frame_end.store(nullptr, std::memory_order_relaxed);
  }

 private:
  member_table_lock lock;
  sitem_table_base& table;
  sitem_entry* first;
};

// Builds the table of Tp in place: a prototype of Tp is constructed inside the frame (zero bytes
// first), its members register in construction order, then it is destroyed.
template <class Tp, std::size_t Np>
void mapframe(sitem_table<Np>& table) {
  table.entries = nullptr;
  table.count = Np;
  table.size = sizeof(Tp);
  for (sitem_entry& e : table.tab) e.ti = nullptr;
  alignas(Tp) unsigned char storage[sizeof(Tp)];
  std::memset(storage, 0, sizeof storage);
  member_frame frame(table, table.tab.data(), table.tab.data() + Np, storage, sizeof storage);
  Tp* prototype = new (storage) Tp();
  frame.finish();
  prototype->~Tp();
}

// The one-member table of a plain scalar Tp (its memory layout).
template <class Tp, std::size_t Np>
void make_scalar_table(sitem_table<Np>& table) {
  static_assert(Np >= 1);
  table.entries = nullptr;
  table.count = Np;
  table.size = sizeof(Tp);
  Tp prototype{};
  member_frame frame(table, table.tab.data(), table.tab.data() + Np, &prototype, sizeof prototype);
  *sitem_entry::p++ = sitem_entry{0, std::uint32_t(type_index_v<Tp>),
                                  &gpu_struct::sitem_ti<Tp>::object};
  frame.finish();
}

// The memory-layout table of unsigned int.
void make_sitem_table_uint(sitem_table<1>& table);

// The table of Tp, built at its first use. The build takes the locks of member_table_lock, so it
// must not run inside the initialisation of a function-local static: a thread that waited there
// for the global lock would hold the static's guard, and a kernel build that holds the global
// lock and asks for the same table would wait on that guard for ever.
template <class Tp>
const sitem_table_base& member_table() {
  using table_type = std::conditional_t<is_gpu_scalar_v<Tp>, sitem_table<1>, sitem_table<sizeof(Tp)>>;
  static table_type table;
  static std::atomic<bool> built{false};
  if (!built.load(std::memory_order_acquire)) {
    member_table_lock lock;
    if (!built.load(std::memory_order_relaxed)) {
      if constexpr (is_gpu_scalar_v<Tp>)
        make_scalar_table<Tp>(table);
      else
        mapframe<Tp>(table);
      built.store(true, std::memory_order_release);
    }
  }
  return table;
}

// The record of a buffer of WELL512 states (std::array<unsigned int, 16>): 16 unsigned int
// members at offsets 0, 4, ..., 60.
template <>
const sitem_table_base& member_table<std::array<unsigned int, 16>>();

// The kernel-side value of a memory element type: gpu_type<Tp> for scalars, S<gpu> for S<host>.
template <class Tp>
struct holder_of {
  static_assert(is_gpu_scalar_v<Tp>, "a buffer element is a scalar or a structure S<tamrix::host>");
  using type = gpu_type<Tp>;
};
template <template <template <class> class> class Sp>
struct holder_of<Sp<host>> {
  using type = Sp<gpu>;
};
template <class Tp>
using holder_of_t = typename holder_of<Tp>::type;

// A stand-in member of width sizeof(Tp) whose alignment is 8 / sizeof(Tp): a structure made of
// them is aligned to 8 divided by the width of its narrowest member.
template <class Tp>
struct alignas(8 / sizeof(Tp)) member_width_probe {
  unsigned char bytes[8 / sizeof(Tp)];
};

// The element type of the memory of a buffer of Tp: Tp itself for a scalar; for a structure
// S<host> the unsigned type as wide as its narrowest member, at most 4 bytes (records of members
// of 4 bytes and more are 32-bit words); 32-bit words for other records.
template <class Tp>
struct memory_element {
  using type = std::conditional_t<is_gpu_scalar_v<Tp>, Tp, unsigned int>;
};
template <template <template <class> class> class Sp>
struct memory_element<Sp<host>> {
  static constexpr std::size_t narrowest = 8 / alignof(Sp<member_width_probe>);
  using type = std::conditional_t<
      narrowest >= 4, unsigned int,
      std::conditional_t<narrowest == 2, unsigned short, unsigned char>>;
};
template <class Tp>
using memory_element_t = typename memory_element<Tp>::type;

// Records are read and written as elements of elesize bytes: a member narrower than that, or
// not at a multiple of it, is refused (EX::syntax).
void require_element_members(const sitem_table_base& layout, std::uint32_t elesize);

// Binds every member of holder (an S<gpu>, or a gpu_type<Tp> for a scalar Tp) to the record of Tp at
// the element position of resource (an unsigned int or unsigned long long index); the holder is
// kept by the current block until it closes.
template <class Tp, class Ip = unsigned int>
holder_of_t<Tp>& bind_element(resource_impl* resource, const gpu_type<Ip>& index) {
  using Hp = holder_of_t<Tp>;
  using Up = memory_element_t<Tp>;
  static_assert(sizeof(Tp) % sizeof(Up) == 0, "records are whole numbers of memory elements");
  const sitem_table_base& layout = member_table<Tp>();
  const sitem_table_base& holder_layout = member_table<Hp>();
  if constexpr (!is_gpu_scalar_v<Tp>) require_element_members(layout, std::uint32_t(sizeof(Up)));
  const gpu_type<Ip> position = index * Ip(sizeof(Tp) / sizeof(Up));
  Hp* holder = new Hp();
  interface::tamrix_4_register_garbage(holder, [](void* p) { delete static_cast<Hp*>(p); });
  interface::tamrix_4_sitem_set_memref(&layout, &holder_layout, position.handle(), resource,
                                       std::uint32_t(sizeof(Up)), holder);
  return *holder;
}

// The element of an unsigned int (float) buffer at index, bound to memory; kept by the current
// block. resource_holder is an object whose first field is the buffer's resource.
gpu_type<unsigned int>* resource_uint_ref(const void* resource_holder,
                                          const gpu_type<unsigned int>* index);
gpu_type<float>* resource_float_ref(const void* resource_holder,
                                    const gpu_type<unsigned int>* index);
// a - b of two unsigned int values (as a + b * 0xFFFFFFFF); a new handle owned by the caller.
gpu_writer_base_impl* gpu_uint_sub(gpu_writer_base_impl* a, gpu_writer_base_impl* b);

}  // namespace impl

// Member-wise select of two structure values into result, which may be bound to memory (then
// the members are written there).
template <class Sp>
void select_into(Sp& result, const gpu_type<bool>& c, const Sp& a, const Sp& b) {
  impl::interface::tamrix_4_struct_cond(&impl::member_table<Sp>(), c.handle(),
                                        const_cast<Sp*>(&a), const_cast<Sp*>(&b), &result);
}
// Member-wise select of two structure values: c ? a : b.
template <template <template <class> class> class Sp>
Sp<gpu> select(const gpu_type<bool>& c, const Sp<gpu>& a, const Sp<gpu>& b) {
  Sp<gpu> r;
  select_into(r, c, a, b);
  return r;
}

}  // namespace tamrix
