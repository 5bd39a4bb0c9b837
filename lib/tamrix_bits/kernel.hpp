#pragma once
// Kernels: a kernel is a class derived from tamrix::kernel<itself> whose program function records
// the kernel's work with GPU values.
//
//   struct scale : tamrix::kernel<scale> {
//     scale() : kernel(1) {}  // one parameter word: the number of values
//     void program() override {
//       tamrix::buffer_arg<float> data;
//       // A kernel has global_size() threads (by default as many as the device runs at once):
//       // each takes every global_size()-th value.
//       for (auto& i :
//            tamrix::range(tamrix::global_id(), tamrix::param(0), tamrix::global_size())) {
//         auto& x = data[i];
//         x = x * 2.0f;
//       }
//     }
//   };
//
// The kernel is built for a device at its first use (compile or a call); the program function then
// runs on the host once per write loop. An exception it throws arrives at the caller of the build.
// Host state the program function reads (members, globals, host loop counts) is captured at the
// first build for those sizes and becomes constants of the kernel: changing it later changes
// nothing until the sizes change and the kernel is built again. Pass what changes from call to
// call as parameter words or buffers. Declare buffer_args inside program(), not as members.
//
//   scale k;
//   tamrix::buffer<float> b(d, 1024);
//   k.run(d, {&b}, {1024}).wait();

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/device.hpp"
#include "tamrix_bits/future.hpp"
#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"

namespace tamrix {

namespace impl {
// What a host value is as a parameter word: an integer of at most 32 bits (an unscoped enum
// counts as its integer), or one of the refused kinds.
enum class word_kind { integer, floating, wide, truth, other };
template <class Tp>
constexpr word_kind word_kind_of() {
  if constexpr (std::is_same_v<Tp, bool>) {
    return word_kind::truth;
  } else if constexpr (is_floating_v<Tp>) {
    return word_kind::floating;
  } else if constexpr (std::is_integral_v<Tp> ||
                       (std::is_enum_v<Tp> && std::is_convertible_v<Tp, long long>)) {
    return sizeof(Tp) <= sizeof(std::uint32_t) ? word_kind::integer : word_kind::wide;
  } else {
    return word_kind::other;
  }
}
template <class Tp, word_kind kind>
using if_word_kind = std::enable_if_t<word_kind_of<Tp>() == kind, int>;
}  // namespace impl

// One parameter word of a call: an unsigned 32-bit integer. Integers of at most 32 bits pass as
// their bits (a signed value as its two's complement, read back in the kernel with
// reinterpret<int>(param(i))); anything else would be narrowed or truncated and does not compile.
class param_word {
 public:
  template <class Tp, impl::if_word_kind<Tp, impl::word_kind::integer> = 0>
  constexpr param_word(Tp value) noexcept : bits_(static_cast<std::uint32_t>(value)) {}

  template <class Tp, impl::if_word_kind<Tp, impl::word_kind::floating> = 0>
  TAMRIX_REFUSED(
      "a parameter word is an unsigned 32-bit integer: pass a float as its bits, std::memcpy'd "
      "into a std::uint32_t here and read with reinterpret<float>(param(i)) in the kernel, or in "
      "a one-element buffer")
  param_word(Tp value) TAMRIX_REFUSED_DEF;
  template <class Tp, impl::if_word_kind<Tp, impl::word_kind::wide> = 0>
  TAMRIX_REFUSED(
      "a parameter word is an unsigned 32-bit integer, and a 64-bit value would be cut: pass "
      "std::uint32_t(n) when the value fits (a signed one is read with reinterpret<int>(param(i)) "
      "in the kernel), or the value in a one-element buffer")
  param_word(Tp value) TAMRIX_REFUSED_DEF;
  template <class Tp, impl::if_word_kind<Tp, impl::word_kind::truth> = 0>
  TAMRIX_REFUSED("a parameter word is an unsigned 32-bit integer: pass a bool as 0u or 1u")
  param_word(Tp value) TAMRIX_REFUSED_DEF;
  template <class Tp, impl::if_word_kind<Tp, impl::word_kind::other> = 0>
  TAMRIX_REFUSED(
      "a parameter word is an unsigned 32-bit integer: pass an unsigned int (or an integer of at "
      "most 32 bits); convert other values with std::uint32_t(x)")
  param_word(Tp value) TAMRIX_REFUSED_DEF;

  constexpr std::uint32_t bits() const noexcept { return bits_; }

 private:
  std::uint32_t bits_;
};

class full_kernel {
 public:
  // Records the kernel (called by the library while it builds the kernel).
  virtual void program() = 0;
  // Waits for the runs of every device before the kernel goes.
  virtual ~full_kernel();
  full_kernel(const full_kernel&) = delete;
  full_kernel& operator=(const full_kernel&) = delete;

  // Builds the kernel for the device now, when it is not built yet.
  void compile(const device& d) {
    impl::check(impl::interface::tamrix_4E_fk_force_compile(k, d.handle()));
  }
  // The sizes the kernel is built with on the device (building it when needed). (Inside the
  // program function, tamrix::local_size() and tamrix::global_size() give the sizes being built.)
  unsigned int local_size_on(const device& d) const { return size(d, 0); }
  unsigned int global_size_on(const device& d) const { return size(d, 1); }
  // Fixes the sizes on the device (0: the device's choice); a change rebuilds at the next use.
  void set_local_size(const device& d, unsigned int n) {
    impl::check(impl::interface::tamrix_4_fk_force_set(k, d.handle(), 0, n));
  }
  void set_global_size(const device& d, unsigned int n) {
    impl::check(impl::interface::tamrix_4_fk_force_set(k, d.handle(), 1, n));
  }
  // Calls the kernel on the device (building it first when needed) with the host buffers in the
  // order of the program function's buffer_args and the kernel's param_words parameter words.
  future run(const device& d, std::initializer_list<const tex_arg_base*> buffers = {},
             std::initializer_list<param_word> params = {});
  // The same with the words in a list of std::uint32_t (a helper passing on its own list).
  template <class Lp,
            std::enable_if_t<std::is_same_v<Lp, std::initializer_list<std::uint32_t>>, int> = 0>
  future run(const device& d, std::initializer_list<const tex_arg_base*> buffers,
             const Lp& params) {
    return run_words(d, buffers, params.begin(), params.size());
  }

  // Runs the program function at least n times per build.
  void require_writeloops(unsigned int n) { impl::interface::tamrix_4_fk_require_writeloops(k, n); }

  // Caller parameter words of every call.
  std::uint32_t param_words() const noexcept { return words; }
  impl::kernel_impl* handle() const noexcept { return k; }

 protected:
  explicit full_kernel(const std::string& name, std::uint32_t param_words = 0,
                       std::uint32_t gather_words = 0);

 private:
  static void trampoline(void* object, std::int32_t* param_word_base);
  future run_words(const device& d, std::initializer_list<const tex_arg_base*> buffers,
                   const std::uint32_t* params, std::size_t count);
  unsigned int size(const device& d, std::int32_t which) const {
    std::uint32_t n = 0;
    impl::check(impl::interface::tamrix_4E_fk_get(k, d.handle(), which, &n));
    return n;
  }

  impl::kernel_impl* k = nullptr;
  std::uint32_t words = 0;
};

// Parameter word i of the call (of the kernel's param_words), inside the program function.
inline gpu_type<unsigned int> param(std::int32_t i) {
  impl::check(impl::interface::tamrix_4E_fk_recording("param()", 1, i));
  gpu_type<unsigned int> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::interface::tamrix_4_fk_read_param(r.handle(), i);
  return r;
}

// Gathered word index of the call := value, inside the program function. Word k of work-group g
// is index k × num_groups() + g (k below the kernel's gather_words); after the call the future's
// gathered() holds them in that order.
inline void gather(const gpu_type<unsigned int>& index, const gpu_type<unsigned int>& value) {
  impl::require_recording("gather()");
  impl::interface::tamrix_4_fk_write_gather(index.handle(), value.handle());
}

namespace impl {
// The readable name of a type.
std::string type_name(const std::type_info& type);
}  // namespace impl

// The base of a kernel class Pp; the kernel is named after Pp.
template <class Pp>
class kernel : public full_kernel {
 protected:
  explicit kernel(std::uint32_t param_words = 0, std::uint32_t gather_words = 0)
      : full_kernel(impl::type_name(typeid(Pp)), param_words, gather_words) {}
};

}  // namespace tamrix
