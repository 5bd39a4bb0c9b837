#pragma once
// Math of floating GPU values (float, double, half), recorded as calls of the device's math
// functions:
//
//   gpu_type<float> r = sqrt(x * x + y * y);
//   gpu_type<float> s = pow(x, 3);       // x * x * x
//   gpu_type<float> t = pow(x, 3, 2);    // x to the power 3/2: sqrt(x) cubed
//   gpu_type<float> u = clamp(v, 0.0f, 1.0f);
//
// The floating-only functions refuse integer values at compile time: convert them first
// (convert<float>(i)). Calls of constants are folded on the host where it has the function, and
// otherwise computed by the kernel.

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <type_traits>

#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"

namespace tamrix {

namespace impl {

// Refuses (EX::syntax) the power n/0.
[[noreturn]] void refuse_zero_denominator(std::int32_t n);

// A new value of Tp holding name(x).
template <class Tp>
gpu_type<Tp> math_call(const char* name, const gpu_type<Tp>& x) {
  static_assert(is_floating_v<Tp>,
                "math functions take floating values (float, double, half); convert integers "
                "first, e.g. convert<float>(i)");
  gpu_type<Tp> r(adopt, interface::tamrix_4_gpu_type_new_impl());
  check(interface::tamrix_4E_math(r.handle(), x.handle(), name));
  return r;
}

// A host number as a constant of Tp (which must hold it exactly, see host_value), or the GPU
// value itself.
template <class Tp>
const gpu_type<Tp>& as_gpu(const gpu_type<Tp>& v) {
  return v;
}
template <class Tp, class Up, if_host_number<Up> = 0>
gpu_type<Tp> as_gpu(Up v) {
  return gpu_type<Tp>(v);
}

}  // namespace impl

#define TAMRIX_MATH1(name)                          \
  template <class Tp>                               \
  gpu_type<Tp> name(const gpu_type<Tp>& x) {        \
    return impl::math_call(#name, x);               \
  }
TAMRIX_MATH1(sqrt)
TAMRIX_MATH1(rsqrt)
TAMRIX_MATH1(exp)
TAMRIX_MATH1(exp2)
TAMRIX_MATH1(log)
TAMRIX_MATH1(log2)
TAMRIX_MATH1(log10)
TAMRIX_MATH1(sin)
TAMRIX_MATH1(cos)
TAMRIX_MATH1(tan)
TAMRIX_MATH1(asin)
TAMRIX_MATH1(acos)
TAMRIX_MATH1(atan)
TAMRIX_MATH1(sinh)
TAMRIX_MATH1(cosh)
TAMRIX_MATH1(tanh)
#undef TAMRIX_MATH1

// |x|.
template <class Tp>
gpu_type<Tp> fabs(const gpu_type<Tp>& x) {
  static_assert(impl::is_floating_v<Tp>, "fabs takes floating values; abs takes integers");
  return impl::result_of_op<Tp>(impl::op1::abs, x.handle());
}
// x rounded towards zero.
template <class Tp>
gpu_type<Tp> trunc(const gpu_type<Tp>& x) {
  static_assert(impl::is_floating_v<Tp>,
                "trunc takes floating values (float, double, half); convert integers first");
  return select(x < gpu_type<Tp>(Tp(0)), ceil(x), floor(x));
}

// x to the power y.
template <class Tp, class Yp>
gpu_type<Tp> pow(const gpu_type<Tp>& x, const gpu_type<Yp>& y) {
  static_assert(impl::is_floating_v<Tp> && std::is_same_v<Tp, Yp>,
                "pow takes a floating base and an exponent of its type, or a host integer or "
                "fraction as exponent");
  gpu_type<Tp> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::check(impl::interface::tamrix_4E_math_pow(r.handle(), x.handle(), y.handle()));
  return r;
}
// x to the power n/d (d = 1: an integer power), by roots, a reciprocal and multiplications where
// the reduced denominator is made of twos and threes, so pow(x, 4, 2) of -2 is 4, like
// pow(x, 2). A denominator of 0 is refused when recorded (EX::syntax).
template <class Tp>
gpu_type<Tp> pow(const gpu_type<Tp>& x, std::int32_t n, std::uint32_t d = 1) {
  static_assert(impl::is_floating_v<Tp>,
                "pow takes floating values (float, double, half); convert integers first");
  if (d == 0) impl::refuse_zero_denominator(n);
  const std::uint32_t g =
      std::gcd(static_cast<std::uint32_t>(n < 0 ? 0u - static_cast<std::uint32_t>(n) : n), d);
  n = static_cast<std::int32_t>(static_cast<std::int64_t>(n) / static_cast<std::int64_t>(g));
  gpu_type<Tp> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::check(impl::interface::tamrix_4E_math_pow_int_uint_floating_point(r.handle(), x.handle(),
                                                                           n, d / g));
  return r;
}
// x to a floating host power.
template <class Tp, class Yp, std::enable_if_t<std::is_floating_point_v<Yp>, int> = 0>
gpu_type<Tp> pow(const gpu_type<Tp>& x, Yp y) {
  return pow(x, gpu_type<Tp>(y));
}

// The smaller and the larger value (for floating values: a NaN operand gives the other one),
// a * b + c, and x limited to [lo, hi]; host numbers become constants of Tp under the rules of
// operators (a floating host number with an integer value does not compile, a host integer Tp
// cannot hold is refused when recorded).
template <class Tp>
gpu_type<Tp> fmin(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  static_assert(impl::is_floating_v<Tp>, "fmin takes floating values; min takes any");
  return min(a, b);
}
template <class Tp>
gpu_type<Tp> fmax(const gpu_type<Tp>& a, const gpu_type<Tp>& b) {
  static_assert(impl::is_floating_v<Tp>, "fmax takes floating values; max takes any");
  return max(a, b);
}
// Recorded as a product and a sum: each may be rounded.
template <class Tp, class Bp, class Cp>
gpu_type<Tp> fma(const gpu_type<Tp>& a, const Bp& b, const Cp& c) {
  static_assert(impl::is_floating_v<Tp>, "fma takes floating values");
  return a * impl::as_gpu<Tp>(b) + impl::as_gpu<Tp>(c);
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<Tp> min(const gpu_type<Tp>& a, Up b) {
  return min(a, impl::as_gpu<Tp>(b));
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<Tp> min(Up a, const gpu_type<Tp>& b) {
  return min(impl::as_gpu<Tp>(a), b);
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<Tp> max(const gpu_type<Tp>& a, Up b) {
  return max(a, impl::as_gpu<Tp>(b));
}
template <class Tp, class Up, impl::if_host_number<Up> = 0>
gpu_type<Tp> max(Up a, const gpu_type<Tp>& b) {
  return max(impl::as_gpu<Tp>(a), b);
}
template <class Tp, class Lp, class Hp,
          std::enable_if_t<!std::is_same_v<Lp, gpu_type<Tp>> || !std::is_same_v<Hp, gpu_type<Tp>>,
                           int> = 0>
gpu_type<Tp> clamp(const gpu_type<Tp>& x, const Lp& lo, const Hp& hi) {
  return clamp(x, gpu_type<Tp>(impl::as_gpu<Tp>(lo)), gpu_type<Tp>(impl::as_gpu<Tp>(hi)));
}

}  // namespace tamrix
