#pragma once
// GPU values: gpu_type<T> is a value of a kernel, for the twelve scalar types and pointers to them.
// While a program function runs, every operation on GPU values is recorded into the kernel being
// built; a GPU value holds the handle of one kernel variable of the library.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "tamrix_bits/half.hpp"
#include "tamrix_bits/interface.hpp"

// Mistakes in kernel code that C++ would accept, or would refuse with a long list of candidates,
// are overloads declared TAMRIX_REFUSED(text) ... TAMRIX_REFUSED_DEF: choosing one stops the
// compilation at the user's line with the text, which says what to write instead. Compilers
// without the attribute delete the overload (an error without the text).
#if defined(__has_attribute)
#if __has_attribute(unavailable)
#define TAMRIX_REFUSED(text) __attribute__((unavailable(text)))
#define TAMRIX_REFUSED_DEF
#endif
#endif
#ifndef TAMRIX_REFUSED
#define TAMRIX_REFUSED(text)
#define TAMRIX_REFUSED_DEF = delete
#endif
#define TAMRIX_UNSIGNED_INDEX                                                                  \
  "an index of a buffer or an array is an unsigned int: count the loop in unsigned int "     \
  "(range(0u, n)) or index with convert<unsigned int>(i)"

namespace tamrix {

namespace memory {
// Where a pointer points: private memory, threadgroup (local) memory, global memory.
enum scope : int { thread = 0, threadgroup = 1, global = 2 };
}  // namespace memory

namespace impl {

// The type index of a scalar or pointer type: 2e for scalar element e (unsigned long long,
// unsigned int, unsigned short, unsigned char, long long, int, short, signed char, bool, double,
// float, half), 24 + 2e for pointers to it.
template <class Tp>
struct gpu_type_index {};
#define TAMRIX_TYPE_INDEX(Tp, e)                                       \
  template <>                                                          \
  struct gpu_type_index<Tp> : std::integral_constant<int, 2 * (e)> {}; \
  template <>                                                          \
  struct gpu_type_index<Tp*> : std::integral_constant<int, 24 + 2 * (e)> {};
TAMRIX_TYPE_INDEX(unsigned long long, 0)
TAMRIX_TYPE_INDEX(unsigned int, 1)
TAMRIX_TYPE_INDEX(unsigned short, 2)
TAMRIX_TYPE_INDEX(unsigned char, 3)
TAMRIX_TYPE_INDEX(long long, 4)
TAMRIX_TYPE_INDEX(int, 5)
TAMRIX_TYPE_INDEX(short, 6)
TAMRIX_TYPE_INDEX(signed char, 7)
TAMRIX_TYPE_INDEX(bool, 8)
TAMRIX_TYPE_INDEX(double, 9)
TAMRIX_TYPE_INDEX(float, 10)
TAMRIX_TYPE_INDEX(half_float::half, 11)
#undef TAMRIX_TYPE_INDEX
// Whether Tp is one of the types above (no other type has a GPU value).
template <class Tp, class = void>
struct has_type_index : std::false_type {};
template <class Tp>
struct has_type_index<Tp, std::void_t<decltype(gpu_type_index<Tp>::value)>> : std::true_type {};
template <class Tp, class = void>
struct type_index_or_none : std::integral_constant<int, -1> {};
template <class Tp>
struct type_index_or_none<Tp, std::enable_if_t<has_type_index<Tp>::value>> : gpu_type_index<Tp> {};
template <class Tp>
constexpr int type_index_v = type_index_or_none<Tp>::value;

template <class Tp, class = void>
struct is_gpu_scalar : std::false_type {};
template <class Tp>
struct is_gpu_scalar<Tp, std::void_t<decltype(gpu_type_index<Tp>::value)>>
    : std::bool_constant<!std::is_pointer_v<Tp>> {};
template <class Tp>
constexpr bool is_gpu_scalar_v = is_gpu_scalar<Tp>::value;

// Operation codes of the operator exports.
enum class op1 : std::int32_t {
  isfinite, isinf, isnan, isnormal, bitnot, boolnot, abs, floor, ceil, round, clz, popcount
};
enum class op2 : std::int32_t {
  eq, ne, lt, ge, booland, boolor, add, mul, div, bitand_, bitor_, bitxor, shl, shr, mod, min,
  max, rotate, ptrdiff
};
enum class op3 : std::int32_t { select, clamp };

inline void record_op1(op1 code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a) {
  interface::tamrix_4_gpu_type_op1(static_cast<op1_code>(code), dst, a);
}
inline void record_op2(op2 code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                       gpu_writer_base_impl* b) {
  interface::tamrix_4_gpu_type_op2(static_cast<op2_code>(code), dst, a, b);
}
inline void record_op3(op3 code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                       gpu_writer_base_impl* b, gpu_writer_base_impl* c) {
  interface::tamrix_4_gpu_type_op3(static_cast<op3_code>(code), dst, a, b, c);
}

// float, double and half: the types of the floating-only functions.
template <class Tp>
constexpr bool is_floating_v =
    std::is_floating_point_v<Tp> || std::is_same_v<Tp, half_float::half>;
template <class Up>
constexpr bool is_host_number_v = std::is_arithmetic_v<Up> || std::is_same_v<Up, half_float::half>;
template <class Up>
using if_host_number = std::enable_if_t<is_host_number_v<Up>, int>;

// Host numbers as values of a GPU type. A host number becomes a constant of the GPU value's type
// only when that keeps its value: a floating host number with an integer GPU value does not
// compile, and a host integer the type cannot hold exactly (3000000000 or -1 as an int or an
// unsigned int, 300 as an unsigned char, 2^24 + 1 as a float) is refused when recorded.
// Floating host numbers with floating values round as C++ does (0.1 as a float).

// Refuses (EX::syntax) the host integer (-)magnitude as a value of the type with index type.
[[noreturn]] void refuse_inexact_host_number(bool negative, unsigned long long magnitude,
                                             int type);

// Bits of the significand (with the implicit one) of a floating type.
template <class Tp>
constexpr int significand_bits =
    std::is_same_v<Tp, half_float::half> ? 11 : std::is_same_v<Tp, float> ? 24 : 53;

// Whether the integer (-)magnitude is a value of Tp.
template <class Tp>
constexpr bool holds_exactly(bool negative, unsigned long long magnitude) {
  if constexpr (std::is_same_v<Tp, bool>) {
    return !negative && magnitude <= 1;
  } else if constexpr (std::is_integral_v<Tp>) {
    if (!negative)
      return magnitude <= static_cast<unsigned long long>(std::numeric_limits<Tp>::max());
    return std::is_signed_v<Tp> &&
           magnitude <= 0ull - static_cast<unsigned long long>(
                                   static_cast<long long>(std::numeric_limits<Tp>::min()));
  } else {
    if (std::is_same_v<Tp, half_float::half> && magnitude > 65504) return false;  // half's largest
    while (magnitude != 0 && magnitude % 2 == 0) magnitude /= 2;
    return magnitude < (1ull << significand_bits<Tp>);
  }
}

// The host number v as a Tp (see above).
template <class Tp, class Up>
Tp host_value(Up v) {
  static_assert(!is_floating_v<Up> || is_floating_v<Tp>,
                "a floating host number with an integer GPU value would lose its fraction; "
                "convert explicitly: make the GPU value floating (convert<float>(x)) or write an "
                "integer host number");
  if constexpr (std::is_integral_v<Up> && !std::is_same_v<Up, bool>) {
    bool negative = false;
    if constexpr (std::is_signed_v<Up>) negative = v < 0;
    const auto bits = static_cast<unsigned long long>(v);
    const unsigned long long magnitude = negative ? 0ull - bits : bits;
    if (!holds_exactly<Tp>(negative, magnitude))
      refuse_inexact_host_number(negative, magnitude, type_index_v<Tp>);
  }
  return static_cast<Tp>(v);
}

// Tag of the constructor that takes over a handle.
struct adopt_t {};
constexpr adopt_t adopt{};

// While a member table is built (mapframe, struct.hpp), the members of its prototype register
// from their constructors: a member inside the prototype's address range appends its entry. The
// table's bound is checked before an entry is written.
inline void register_member(const void* member, std::uint32_t type,
                            const gpu_struct::sitem_ti_base* ti) {
  const auto a = reinterpret_cast<std::uintptr_t>(member);
  const auto begin = reinterpret_cast<std::uintptr_t>(
      sitem_entry::frame_begin.load(std::memory_order_relaxed));
  const auto end = reinterpret_cast<std::uintptr_t>(
      sitem_entry::frame_end.load(std::memory_order_relaxed));
  if (a < begin || a >= end) return;
  TAMRIX_CHECK(sitem_entry::p < sitem_entry::limit);
  *sitem_entry::p++ = sitem_entry{std::uint32_t(a - begin), type, ti};
}

}  // namespace impl

template <class Tp, ::tamrix::memory::scope Sp = ::tamrix::memory::thread>
class gpu_type;

namespace impl {
// A GPU value where C++ needs a host value: the condition of an if, while, for or ?:, an argument
// of std::sqrt, std::cout << x. The conversion exists only to be refused with what to write.
template <class Tp>
struct no_host_value {
  TAMRIX_REFUSED(
      "a GPU value has no value on the host: call the library's functions unqualified (sqrt(x), "
      "not std::sqrt(x)), print with gpu_cout (not std::cout), compare inside tamrix_if / "
      "tamrix_while (not if / while), change the type with convert<T>(x)")
  operator Tp() const TAMRIX_REFUSED_DEF;
};
template <>
struct no_host_value<bool> {
  TAMRIX_REFUSED(
      "a GPU condition is decided by the kernel, not by C++ control flow: write tamrix_if (c) / "
      "tamrix_while (c) or a range(...) loop instead of if / while / for, select(c, a, b) "
      "instead of c ? a : b; print it with gpu_cout")
  operator bool() const TAMRIX_REFUSED_DEF;
};

// The element a pointer points to, bound to memory (kernel_memory.hpp).
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp>& deref(const gpu_type<Tp*, Sp>& p);
}  // namespace impl

namespace impl::gpu_struct {

// Member descriptors: a plain member prints its host value (small integers as numbers, floating
// values plus zero so that -0 prints as 0); a GPU value has no host value.
template <class Mp>
class sitem_ti final : public sitem_ti_base {
 public:
  constexpr sitem_ti() = default;
  std::ostream& print(std::ostream& os, const void* member) const override {
    Mp v;
    std::memcpy(&v, member, sizeof v);
    if constexpr (std::is_same_v<Mp, half_float::half>)
      return os << float(v) + 0.0f;
    else if constexpr (std::is_floating_point_v<Mp>)
      return os << v + Mp(0);
    else
      return os << +v;
  }
  static const sitem_ti object;
};
template <class Mp>
const sitem_ti<Mp> sitem_ti<Mp>::object{};

template <class Tp, ::tamrix::memory::scope Sp>
class sitem_ti<gpu_type<Tp, Sp>> final : public sitem_ti_base {
 public:
  constexpr sitem_ti() = default;
  std::ostream& print(std::ostream&, const void*) const override { std::abort(); }
  static const sitem_ti object;
};
template <class Tp, ::tamrix::memory::scope Sp>
const sitem_ti<gpu_type<Tp, Sp>> sitem_ti<gpu_type<Tp, Sp>>::object{};

}  // namespace impl::gpu_struct

template <class Tp, ::tamrix::memory::scope Sp>
class gpu_type : public impl::no_host_value<Tp> {
  static_assert(impl::has_type_index<Tp>::value,
                "gpu_type<T> exists for bool, signed char, short, int, long long, unsigned char, "
                "unsigned short, unsigned int, unsigned long long, float, double and "
                "half_float::half, and pointers to them; for size_t or uint64_t write unsigned "
                "long long, for long or int64_t long long");

 public:
  using value_type = Tp;
  static constexpr int type_index = impl::type_index_v<Tp>;

  // A declared value without initial value (a pointer of memory scope Sp).
  gpu_type() : h(impl::interface::tamrix_4_gpu_type_uninit(type_index, Sp)) {
    impl::register_member(this, type_index, &impl::gpu_struct::sitem_ti<gpu_type>::object);
  }
  // A constant: a host value of Tp, or a host number that Tp holds exactly (see host_value).
  gpu_type(Tp host) : h(impl::interface::tamrix_4_gpu_type_assign(&host, type_index)) {}
  template <class Up, class Pp = Tp,
            std::enable_if_t<impl::is_host_number_v<Up> && !std::is_same_v<Up, Pp> &&
                                 !std::is_pointer_v<Pp>,
                             int> = 0>
  gpu_type(Up host) : gpu_type(impl::host_value<Tp>(host)) {}
  // Delegates so that the record is freed when the copy is refused (outside a program function).
  gpu_type(const gpu_type& o) : gpu_type(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl()) {
    impl::interface::tamrix_4_gpu_type_copyassign(h, o.h);
  }
  // Takes over a handle (null: a value that was given away).
  gpu_type(impl::adopt_t, impl::gpu_writer_base_impl* handle) noexcept : h(handle) {}
  ~gpu_type() { impl::interface::tamrix_4_delete_gpu_writer_base_impl(h); }

  // Assignment records a copy of the value; a value bound to memory writes its element.
  gpu_type& operator=(const gpu_type& o) {
    impl::interface::tamrix_4_gpu_type_copyassign(h, o.h);
    return *this;
  }
  gpu_type& operator=(Tp host) { return *this = gpu_type(host); }
  template <class Up, class Pp = Tp,
            std::enable_if_t<impl::is_host_number_v<Up> && !std::is_same_v<Up, Pp> &&
                                 !std::is_pointer_v<Pp>,
                             int> = 0>
  gpu_type& operator=(Up host) {
    return *this = gpu_type(host);
  }

  // Of a pointer: the element n places after the one it points to, bound to memory (reading it
  // loads, assigning to it stores); it stays valid until the block in which it was taken closes.
  template <class Np, class Pp = Tp, std::enable_if_t<std::is_pointer_v<Pp>, int> = 0>
  gpu_type<std::remove_pointer_t<Pp>>& operator[](const gpu_type<Np>& n) const {
    return impl::deref(*this + n);
  }
  template <class Pp = Tp, std::enable_if_t<std::is_pointer_v<Pp>, int> = 0>
  gpu_type<std::remove_pointer_t<Pp>>& operator[](int n) const {
    return impl::deref(*this + gpu_type<int>(n));
  }

  impl::gpu_writer_base_impl* handle() const noexcept { return h; }
  // Gives the handle away; the value is then empty.
  impl::gpu_writer_base_impl* release() noexcept { return std::exchange(h, nullptr); }

 private:
  impl::gpu_writer_base_impl* h;
};

template <class Tp>
using gpu = gpu_type<Tp>;

namespace impl {

// A new value of Tp holding the result of an operator export.
template <class Tp>
gpu_type<Tp> result_of_op(op2 code, const gpu_writer_base_impl* a, const gpu_writer_base_impl* b) {
  gpu_writer_base_impl* r = interface::tamrix_4_gpu_type_new_impl();
  gpu_type<Tp> out(adopt, r);
  record_op2(code, r, const_cast<gpu_writer_base_impl*>(a), const_cast<gpu_writer_base_impl*>(b));
  return out;
}
template <class Tp>
gpu_type<Tp> result_of_op(op1 code, const gpu_writer_base_impl* a) {
  gpu_writer_base_impl* r = interface::tamrix_4_gpu_type_new_impl();
  gpu_type<Tp> out(adopt, r);
  record_op1(code, r, const_cast<gpu_writer_base_impl*>(a));
  return out;
}

template <class Tp>
using if_integral = std::enable_if_t<std::is_integral_v<Tp>, int>;
// Scalars, not pointers (pointers have operators of their own).
template <class Tp>
using if_scalar = std::enable_if_t<!std::is_pointer_v<Tp>, int>;
#define TAMRIX_FLOATING_ONLY(name)                                                       \
  static_assert(impl::is_floating_v<Tp>, #name " takes floating values (float, double, " \
                                              "half); convert integers first, e.g. "    \
                                              "convert<float>(i)")
}  // namespace impl

// ---------------------------------------------------------------------------------------------
// Operators of scalar values. A host number as the other operand becomes a constant of Tp when Tp
// holds it exactly (host_value): x * 0.5 of an integer x does not compile, x < 3000000000u of an
// int x is refused when recorded, and gpu<int>(-1) < 1u compares the values -1 and 1 (true).

#define TAMRIX_BINARY(op, code, result, constraint)                                           \
  template <class Tp, constraint>                                                             \
  gpu_type<result> operator op(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {                \
    return impl::result_of_op<result>(impl::op2::code, a.handle(), b.handle());               \
  }                                                                                           \
  template <class Tp, class Up, constraint, impl::if_host_number<Up> = 0>                     \
  gpu_type<result> operator op(const gpu_type<Tp>& a, Up b) {                                 \
    return a op gpu_type<Tp>(b);                                                              \
  }                                                                                           \
  template <class Tp, class Up, constraint, impl::if_host_number<Up> = 0>                     \
  gpu_type<result> operator op(Up a, const gpu_type<Tp>& b) {                                 \
    return gpu_type<Tp>(a) op b;                                                              \
  }

#define TAMRIX_ANY impl::if_scalar<Tp> = 0
#define TAMRIX_INTEGRAL impl::if_integral<Tp> = 0
TAMRIX_BINARY(+, add, Tp, TAMRIX_ANY)
TAMRIX_BINARY(*, mul, Tp, TAMRIX_ANY)
TAMRIX_BINARY(/, div, Tp, TAMRIX_ANY)
TAMRIX_BINARY(%, mod, Tp, TAMRIX_INTEGRAL)
TAMRIX_BINARY(&, bitand_, Tp, TAMRIX_INTEGRAL)
TAMRIX_BINARY(|, bitor_, Tp, TAMRIX_INTEGRAL)
TAMRIX_BINARY(^, bitxor, Tp, TAMRIX_INTEGRAL)
TAMRIX_BINARY(&&, booland, Tp, TAMRIX_ANY)
TAMRIX_BINARY(||, boolor, Tp, TAMRIX_ANY)
TAMRIX_BINARY(==, eq, bool, TAMRIX_ANY)
TAMRIX_BINARY(!=, ne, bool, TAMRIX_ANY)
TAMRIX_BINARY(<, lt, bool, TAMRIX_ANY)
TAMRIX_BINARY(>=, ge, bool, TAMRIX_ANY)
#undef TAMRIX_BINARY

// Values of two different scalar types meet only after an explicit conversion.
namespace impl {
template <class Tp, class Up, class Rp>
using mixed_scalars =
    std::enable_if_t<is_gpu_scalar_v<Tp> && is_gpu_scalar_v<Up> && !std::is_same_v<Tp, Up>,
                     gpu_type<Rp>>;
}  // namespace impl
#define TAMRIX_MIXED(op, result)                                                               \
  template <class Tp, class Up>                                                                \
  TAMRIX_REFUSED("GPU values of different types: convert one of them first, e.g. "            \
                 "convert<float>(i) * x or x < convert<float>(i)")                             \
  impl::mixed_scalars<Tp, Up, result> operator op(const gpu_type<Tp>& a,                       \
                                                  const gpu_type<Up>& b) TAMRIX_REFUSED_DEF;
TAMRIX_MIXED(+, Tp)
TAMRIX_MIXED(-, Tp)
TAMRIX_MIXED(*, Tp)
TAMRIX_MIXED(/, Tp)
TAMRIX_MIXED(%, Tp)
TAMRIX_MIXED(&, Tp)
TAMRIX_MIXED(|, Tp)
TAMRIX_MIXED(^, Tp)
TAMRIX_MIXED(&&, Tp)
TAMRIX_MIXED(||, Tp)
TAMRIX_MIXED(==, bool)
TAMRIX_MIXED(!=, bool)
TAMRIX_MIXED(<, bool)
TAMRIX_MIXED(>, bool)
TAMRIX_MIXED(<=, bool)
TAMRIX_MIXED(>=, bool)
#undef TAMRIX_MIXED

namespace impl {
// Records op2 code of a and n, with n converted to the number type Np first when it has another.
template <class Rp, class Np, class Tp, class Cp>
gpu_type<Rp> result_of_op_as(op2 code, const gpu_type<Tp>& a, const gpu_type<Cp>& n) {
  if constexpr (std::is_same_v<Np, Cp>) {
    return result_of_op<Rp>(code, a.handle(), n.handle());
  } else {
    const gpu_type<Np> converted(
        adopt, interface::tamrix_4_gpu_type_convert(n.handle(), type_index_v<Np>));
    return result_of_op<Rp>(code, a.handle(), converted.handle());
  }
}
}  // namespace impl

// Shifts: the count, of any integer type, goes to the kernel as an unsigned int; it works modulo
// the width of the shifted value in bits. A host count must be a non-negative integer; a host
// number shifted by a GPU count is a value of the count's type.
#define TAMRIX_SHIFT(op, code)                                                                 \
  template <class Tp, class Np, impl::if_integral<Tp> = 0, impl::if_integral<Np> = 0>         \
  gpu_type<Tp> operator op(const gpu_type<Tp>& a, const gpu_type<Np>& n) {                     \
    return impl::result_of_op_as<Tp, unsigned int>(impl::op2::code, a, n);                      \
  }                                                                                            \
  template <class Tp, class Up, impl::if_integral<Tp> = 0, impl::if_host_number<Up> = 0>      \
  gpu_type<Tp> operator op(const gpu_type<Tp>& a, Up n) {                                      \
    return a op gpu_type<unsigned int>(n);                                                     \
  }                                                                                            \
  template <class Np, class Up, impl::if_integral<Np> = 0, impl::if_host_number<Up> = 0>      \
  gpu_type<Np> operator op(Up a, const gpu_type<Np>& n) {                                      \
    return gpu_type<Np>(a) op n;                                                               \
  }
TAMRIX_SHIFT(<<, shl)
TAMRIX_SHIFT(>>, shr)
#undef TAMRIX_SHIFT

// The operator exports have no subtraction of values: a - b is a + b * (-1), which wraps modulo
// 2^n for unsigned types.
template <class Tp, impl::if_scalar<Tp> = 0>
gpu_type<Tp> operator-(const gpu_type<Tp>& a) {
  return a * gpu_type<Tp>(static_cast<Tp>(-1));
}
template <class Tp, impl::if_scalar<Tp> = 0>
gpu_type<Tp> operator-(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  return a + b * gpu_type<Tp>(static_cast<Tp>(-1));
}
template <class Tp, class Up, impl::if_scalar<Tp> = 0, impl::if_host_number<Up> = 0>
gpu_type<Tp> operator-(const gpu_type<Tp>& a, Up b) {
  return a - gpu_type<Tp>(b);
}
template <class Tp, class Up, impl::if_scalar<Tp> = 0, impl::if_host_number<Up> = 0>
gpu_type<Tp> operator-(Up a, const gpu_type<Tp>& b) {
  return gpu_type<Tp>(a) - b;
}

// a > b is b < a, a <= b is b >= a.
template <class Tp>
gpu_type<bool> operator>(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  return b < a;
}
template <class Tp>
gpu_type<bool> operator<=(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  return b >= a;
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<bool> operator>(const gpu_type<Tp>& a, Up b) {
  return gpu_type<Tp>(b) < a;
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<bool> operator>(Up a, const gpu_type<Tp>& b) {
  return b < gpu_type<Tp>(a);
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<bool> operator<=(const gpu_type<Tp>& a, Up b) {
  return gpu_type<Tp>(b) >= a;
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<bool> operator<=(Up a, const gpu_type<Tp>& b) {
  return b >= gpu_type<Tp>(a);
}

template <class Tp>
gpu_type<Tp> operator!(const gpu_type<Tp>& a) {
  return impl::result_of_op<Tp>(impl::op1::boolnot, a.handle());
}
template <class Tp, impl::if_integral<Tp> = 0>
gpu_type<Tp> operator~(const gpu_type<Tp>& a) {
  return impl::result_of_op<Tp>(impl::op1::bitnot, a.handle());
}

#define TAMRIX_COMPOUND(op)                                                  \
  template <class Tp, class Vp>                                              \
  gpu_type<Tp>& operator op##=(gpu_type<Tp>& a, const Vp& b) {               \
    a = a op b;                                                              \
    return a;                                                                \
  }
TAMRIX_COMPOUND(+)
TAMRIX_COMPOUND(-)
TAMRIX_COMPOUND(*)
TAMRIX_COMPOUND(/)
TAMRIX_COMPOUND(%)
TAMRIX_COMPOUND(&)
TAMRIX_COMPOUND(|)
TAMRIX_COMPOUND(^)
TAMRIX_COMPOUND(<<)
TAMRIX_COMPOUND(>>)
#undef TAMRIX_COMPOUND
#undef TAMRIX_ANY
#undef TAMRIX_INTEGRAL

template <class Tp>
gpu_type<Tp>& operator++(gpu_type<Tp>& a) {
  return a += gpu_type<Tp>(static_cast<Tp>(1));
}
template <class Tp>
gpu_type<Tp>& operator--(gpu_type<Tp>& a) {
  return a -= gpu_type<Tp>(static_cast<Tp>(1));
}

// ---------------------------------------------------------------------------------------------
// Functions of scalar values.

// c ? a : b.
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<Tp, Sp> select(const gpu_type<bool>& c, const gpu_type<Tp, Sp>& a,
                        const gpu_type<Tp, Sp>& b) {
  impl::gpu_writer_base_impl* r = impl::interface::tamrix_4_gpu_type_new_impl();
  gpu_type<Tp, Sp> out(impl::adopt, r);
  impl::record_op3(impl::op3::select, r, c.handle(), a.handle(), b.handle());
  return out;
}
template <class Tp>
gpu_type<Tp> clamp(const gpu_type<Tp>& x, const gpu_type<Tp>& lo, const gpu_type<Tp>& hi) {
  impl::gpu_writer_base_impl* r = impl::interface::tamrix_4_gpu_type_new_impl();
  gpu_type<Tp> out(impl::adopt, r);
  impl::record_op3(impl::op3::clamp, r, x.handle(), lo.handle(), hi.handle());
  return out;
}
template <class Tp>
gpu_type<Tp> min(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  return impl::result_of_op<Tp>(impl::op2::min, a.handle(), b.handle());
}
template <class Tp>
gpu_type<Tp> max(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  return impl::result_of_op<Tp>(impl::op2::max, a.handle(), b.handle());
}
// Rotation of the bits of a to the left by n (of any integer type, taken as an int: a negative
// count rotates right), modulo the width of a in bits.
template <class Tp, class Np, impl::if_integral<Tp> = 0, impl::if_integral<Np> = 0>
gpu_type<Tp> rotate(const gpu_type<Tp>& a, const gpu_type<Np>& n) {
  return impl::result_of_op_as<Tp, int>(impl::op2::rotate, a, n);
}

// |a|: of a signed integer as the unsigned type of its width.
template <class Tp>
auto abs(const gpu_type<Tp>& a) {
  using Rp = std::conditional_t<
      std::is_integral_v<Tp> && std::is_signed_v<Tp>,
      std::make_unsigned_t<std::conditional_t<std::is_integral_v<Tp>, Tp, int>>, Tp>;
  return impl::result_of_op<Rp>(impl::op1::abs, a.handle());
}
template <class Tp>
gpu_type<Tp> floor(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(floor);
  return impl::result_of_op<Tp>(impl::op1::floor, a.handle());
}
template <class Tp>
gpu_type<Tp> ceil(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(ceil);
  return impl::result_of_op<Tp>(impl::op1::ceil, a.handle());
}
template <class Tp>
gpu_type<Tp> round(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(round);
  return impl::result_of_op<Tp>(impl::op1::round, a.handle());
}
template <class Tp>
gpu_type<bool> isfinite(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(isfinite);
  return impl::result_of_op<bool>(impl::op1::isfinite, a.handle());
}
template <class Tp>
gpu_type<bool> isinf(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(isinf);
  return impl::result_of_op<bool>(impl::op1::isinf, a.handle());
}
template <class Tp>
gpu_type<bool> isnan(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(isnan);
  return impl::result_of_op<bool>(impl::op1::isnan, a.handle());
}
template <class Tp>
gpu_type<bool> isnormal(const gpu_type<Tp>& a) {
  TAMRIX_FLOATING_ONLY(isnormal);
  return impl::result_of_op<bool>(impl::op1::isnormal, a.handle());
}
// Leading zero bits and set bits: of a signed value as that type, else as unsigned int.
template <class Tp, impl::if_integral<Tp> = 0>
auto clz(const gpu_type<Tp>& a) {
  using Rp = std::conditional_t<std::is_signed_v<Tp>, Tp, unsigned int>;
  return impl::result_of_op<Rp>(impl::op1::clz, a.handle());
}
template <class Tp, impl::if_integral<Tp> = 0>
auto popcount(const gpu_type<Tp>& a) {
  using Rp = std::conditional_t<std::is_signed_v<Tp>, Tp, unsigned int>;
  return impl::result_of_op<Rp>(impl::op1::popcount, a.handle());
}

#undef TAMRIX_FLOATING_ONLY

// The value converted as a number to Up.
template <class Up, class Tp>
gpu_type<Up> convert(const gpu_type<Tp>& a) {
  return gpu_type<Up>(
      impl::adopt, impl::interface::tamrix_4_gpu_type_convert(a.handle(), impl::type_index_v<Up>));
}

// ---------------------------------------------------------------------------------------------
// Pointers: p + n, p - q (a long long), comparisons and select work on them.

template <class Tp, ::tamrix::memory::scope Sp, class Np>
gpu_type<Tp*, Sp> operator+(const gpu_type<Tp*, Sp>& p, const gpu_type<Np>& n) {
  impl::gpu_writer_base_impl* r = impl::interface::tamrix_4_gpu_type_new_impl();
  gpu_type<Tp*, Sp> out(impl::adopt, r);
  impl::record_op2(impl::op2::add, r, p.handle(), n.handle());
  return out;
}
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<long long> operator-(const gpu_type<Tp*, Sp>& p, const gpu_type<Tp*, Sp>& q) {
  gpu_type<long long> out(0);  // the difference takes the type the destination holds
  impl::record_op2(impl::op2::ptrdiff, out.handle(), p.handle(), q.handle());
  return out;
}
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<bool> operator==(const gpu_type<Tp*, Sp>& p, const gpu_type<Tp*, Sp>& q) {
  return impl::result_of_op<bool>(impl::op2::eq, p.handle(), q.handle());
}
template <class Tp, ::tamrix::memory::scope Sp>
gpu_type<bool> operator!=(const gpu_type<Tp*, Sp>& p, const gpu_type<Tp*, Sp>& q) {
  return impl::result_of_op<bool>(impl::op2::ne, p.handle(), q.handle());
}

}  // namespace tamrix
