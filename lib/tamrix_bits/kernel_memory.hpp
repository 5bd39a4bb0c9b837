#pragma once
// Kernel memory besides the call's buffers: local arrays that the threads of a work-group share,
// private arrays of each thread, barriers, and pointers into memory.
//
//   tamrix::local_array<float> partial(tamrix::local_size());
//   partial[tamrix::local_id()] = x;
//   tamrix::barrier(partial);                  // every thread's element is written
//   tamrix::gpu_type<float*, tamrix::memory::threadgroup> p = partial.data();
//   tamrix::gpu_type<float> first = *p, second = p[1];

#include <cstdint>
#include <type_traits>

#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/interface.hpp"
#include "tamrix_bits/memory.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix {

namespace impl {

// A library handle and whether the holder gives it back when it goes.
class value_holder {
 public:
  value_holder() = default;
  value_holder(gpu_writer_base_impl* handle, bool owns) : handle(handle), owns(owns) {}
  value_holder(const value_holder&) = delete;
  value_holder& operator=(const value_holder&) = delete;
  ~value_holder();

  gpu_writer_base_impl* handle = nullptr;
  bool owns = false;
};
class resource_holder {
 public:
  resource_holder() = default;
  resource_holder(const resource_holder&) = delete;
  resource_holder& operator=(const resource_holder&) = delete;
  ~resource_holder();

  resource_impl* handle = nullptr;
  bool owns = false;
};

// A pointer to the first element of the resource.
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp*, Sp> address_of(resource_impl* resource) {
  gpu_type<Tp*, Sp> p(adopt, interface::tamrix_4_gpu_type_new_impl());
  check(interface::tamrix_4E_get_ptr(resource, p.handle()));
  return p;
}

template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp>& deref(const gpu_type<Tp*, Sp>& p) {
  const sitem_table_base& layout = member_table<Tp>();
  auto* holder = new gpu_type<Tp>();
  interface::tamrix_4_register_garbage(holder,
                                       [](void* h) { delete static_cast<gpu_type<Tp>*>(h); });
  interface::tamrix_4_sitem_set_memref(&layout, &member_table<gpu_type<Tp>>(), p.handle(), nullptr,
                                       std::uint32_t(sizeof(Tp)), holder);
  return *holder;
}

}  // namespace impl

// An array of count records Tp (a scalar other than bool, or a structure S<tamrix::host>) in
// threadgroup memory (shared by a work-group's threads) or private memory (each
// thread its own), for the rest of the program function.
template <class Tp, ::tamrix::memory::scope Sp>
class kernel_array {
  static_assert(Sp != ::tamrix::memory::global, "kernel arrays are local or private");
  static_assert(!std::is_same_v<Tp, bool>, "memory holds no bool elements");
  using Up = impl::memory_element_t<Tp>;

 public:
  explicit kernel_array(unsigned int count) {
    impl::require_recording(Sp == ::tamrix::memory::threadgroup ? "local_array" : "private_array");
    impl::check(impl::interface::tamrix_4E_lds_create_fromsizescope(
        &res.handle, (unsigned long)(count) * (sizeof(Tp) / sizeof(Up)), Sp,
        impl::type_index_v<Up>));
    res.owns = true;
  }

  // The record at index, bound to memory, valid until the block in which it was taken closes.
  impl::holder_of_t<Tp>& operator[](const gpu_type<unsigned int>& index) const {
    return impl::bind_element<Tp>(res.handle, index);
  }
  impl::holder_of_t<Tp>& operator[](unsigned int index) const {
    return (*this)[gpu_type<unsigned int>(index)];
  }
  template <class Ip, std::enable_if_t<!std::is_same_v<Ip, unsigned int>, int> = 0>
  TAMRIX_REFUSED(TAMRIX_UNSIGNED_INDEX)
  impl::holder_of_t<Tp>& operator[](const gpu_type<Ip>& index) const TAMRIX_REFUSED_DEF;
  // Number of records.
  unsigned int size() const {
    return impl::interface::tamrix_4_lds_size(res.handle) / (sizeof(Tp) / sizeof(Up));
  }
  // A pointer to the first element (of a scalar array).
  gpu_type<Tp*, Sp> data() const { return impl::address_of<Tp, Sp>(res.handle); }

  impl::resource_impl* handle() const noexcept { return res.handle; }

 private:
  impl::resource_holder res;
};
template <class Tp>
using local_array = kernel_array<Tp, ::tamrix::memory::threadgroup>;
template <class Tp>
using private_array = kernel_array<Tp, ::tamrix::memory::thread>;

// A pointer to the first element of a buffer.
template <class Tp>
gpu_type<Tp*, ::tamrix::memory::global> address_of(const buffer_arg<Tp>& b) {
  return impl::address_of<Tp, ::tamrix::memory::global>(b.handle());
}

// The element a pointer points to, bound to memory.
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp>& operator*(const gpu_type<Tp*, Sp>& p) {
  return impl::deref(p);
}
// Pointer plus or minus a host number of elements.
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp*, Sp> operator+(const gpu_type<Tp*, Sp>& p, int n) {
  return p + gpu_type<int>(n);
}
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp*, Sp> operator-(const gpu_type<Tp*, Sp>& p, int n) {
  return p + gpu_type<int>(-n);
}

// Barriers. Every thread of the work-group waits until all have reached the barrier; the
// accesses to the array (buffer) before it are then seen by all of them.
template <class Tp, ::tamrix::memory::scope Sp>
void barrier(const kernel_array<Tp, Sp>& a) {
  impl::interface::tamrix_4_mem_barrier(a.handle());
}
template <class Tp>
void barrier(const buffer_arg<Tp>& b) {
  impl::interface::tamrix_4_mem_barrier(b.handle());
}
// The same for all memory of the work-group.
inline void barrier() { impl::interface::tamrix_4_mem_global_barrier(local_size()); }
// Every thread of the kernel waits until all have reached it (all its work-groups must be
// resident on the device at once).
inline void global_barrier() { impl::interface::tamrix_4_mem_global_barrier(global_size()); }

}  // namespace tamrix
