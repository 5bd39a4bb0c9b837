#pragma once
// Kernel memory: the buffers a kernel is called with, their elements, and atomic operations on
// elements.

#include <cstdint>
#include <typeinfo>

#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix {

namespace impl {
// Refuses (EX::syntax) a kernel argument of the kind (e.g. "buffer_arg") with elements of the
// type made while no program function is being recorded, as a member of a kernel class is.
void require_recording(const char* kind, const std::type_info& element);
}  // namespace impl

// A buffer the kernel is called with. Declare them in the program function in the order in which
// the call passes the host buffers. Tp is a scalar type or a structure S<tamrix::host>. One made
// outside a program function (a member of the kernel class) is refused (EX::syntax).
template <class Tp>
class buffer_arg {
 public:
  buffer_arg() {
    impl::require_recording("buffer_arg", typeid(Tp));
    impl::check(impl::interface::tamrix_4E_uav_create(
        &resource, impl::type_index_v<impl::memory_element_t<Tp>>, 1));
  }
  buffer_arg(const buffer_arg&) = delete;
  buffer_arg& operator=(const buffer_arg&) = delete;
  ~buffer_arg() { impl::interface::tamrix_4_delete_resource_base(resource); }

  // The element at index, bound to memory: reading it loads, assigning to it stores. It stays
  // valid until the block in which it was taken closes.
  impl::holder_of_t<Tp>& operator[](const gpu_type<unsigned int>& index) const {
    return impl::bind_element<Tp>(resource, index);
  }
  impl::holder_of_t<Tp>& operator[](unsigned int index) const {
    return (*this)[gpu_type<unsigned int>(index)];
  }
  template <class Ip, std::enable_if_t<!std::is_same_v<Ip, unsigned int>, int> = 0>
  TAMRIX_REFUSED(TAMRIX_UNSIGNED_INDEX)
  impl::holder_of_t<Tp>& operator[](const gpu_type<Ip>& index) const TAMRIX_REFUSED_DEF;

  impl::resource_impl* handle() const noexcept { return resource; }

 private:
  impl::resource_impl* resource = nullptr;
};

// Atomic operations on an element of global or threadgroup memory (4-byte integer types); each
// returns the element's value before the operation.
namespace impl {
enum class atomic_op : std::int32_t { add, bitand_, bitor_, bitxor, min, max, exchange };
template <class Tp>
gpu_type<Tp> atomic(atomic_op op, gpu_type<Tp>& element, const gpu_type<Tp>& value) {
  gpu_type<Tp> old(adopt, interface::tamrix_4_gpu_type_new_impl());
  check(interface::tamrix_41E_atomic_func(element.handle(), value.handle(), old.handle(),
                                          static_cast<std::int32_t>(op)));
  return old;
}
}  // namespace impl

#define TAMRIX_ATOMIC(name, op)                                                  \
  template <class Tp, class Vp>                                                  \
  gpu_type<Tp> name(gpu_type<Tp>& element, const Vp& value) {                    \
    return impl::atomic(impl::atomic_op::op, element, gpu_type<Tp>(value));      \
  }
TAMRIX_ATOMIC(atomic_add, add)
TAMRIX_ATOMIC(atomic_and, bitand_)
TAMRIX_ATOMIC(atomic_or, bitor_)
TAMRIX_ATOMIC(atomic_xor, bitxor)
TAMRIX_ATOMIC(atomic_min, min)
TAMRIX_ATOMIC(atomic_max, max)
TAMRIX_ATOMIC(atomic_exchange, exchange)
#undef TAMRIX_ATOMIC

// Stores desired into the element when it holds expected; returns the element's old value.
template <class Tp, class Ep, class Dp>
gpu_type<Tp> atomic_compare_exchange(gpu_type<Tp>& element, const Ep& expected, const Dp& desired) {
  const gpu_type<Tp> cmp(expected);
  gpu_type<Tp> ret(desired);
  impl::check(
      impl::interface::tamrix_4E_atomic_cmpxchg(element.handle(), cmp.handle(), ret.handle()));
  return ret;
}

}  // namespace tamrix
