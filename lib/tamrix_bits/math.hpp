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

// A new value of T holding name(x).
template <class T>
gpu_type<T> math_call(const char* name, const gpu_type<T>& x) {
  static_assert(is_floating_v<T>,
                "math functions take floating values (float, double, half); convert integers "
                "first, e.g. convert<float>(i)");
  gpu_type<T> r(adopt, interface::tamrix_4_gpu_type_new_impl());
  check(interface::tamrix_4E_math(r.handle(), x.handle(), name));
  return r;
}

// A host number as a constant of T (which must hold it exactly, see host_value), or the GPU
// value itself.
template <class T>
const gpu_type<T>& as_gpu(const gpu_type<T>& v) {
  return v;
}
template <class T, class U, if_host_number<U> = 0>
gpu_type<T> as_gpu(U v) {
  return gpu_type<T>(v);
}

}  // namespace impl

#define TAMRIX_MATH1(name)                          \
  template <class T>                                \
  gpu_type<T> name(const gpu_type<T>& x) {          \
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
template <class T>
gpu_type<T> fabs(const gpu_type<T>& x) {
  static_assert(impl::is_floating_v<T>, "fabs takes floating values; abs takes integers");
  return impl::result_of_op<T>(impl::op1::abs, x.handle());
}
// x rounded towards zero.
template <class T>
gpu_type<T> trunc(const gpu_type<T>& x) {
  static_assert(impl::is_floating_v<T>,
                "trunc takes floating values (float, double, half); convert integers first");
  return select(x < gpu_type<T>(T(0)), ceil(x), floor(x));
}

// x to the power y.
template <class T, class Y>
gpu_type<T> pow(const gpu_type<T>& x, const gpu_type<Y>& y) {
  static_assert(impl::is_floating_v<T> && std::is_same_v<T, Y>,
                "pow takes a floating base and an exponent of its type, or a host integer or "
                "fraction as exponent");
  gpu_type<T> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::check(impl::interface::tamrix_4E_math_pow(r.handle(), x.handle(), y.handle()));
  return r;
}
// x to the power n/d (d = 1: an integer power), by roots, a reciprocal and multiplications where
// the reduced denominator is made of twos and threes, so pow(x, 4, 2) of -2 is 4, like
// pow(x, 2). A denominator of 0 is refused when recorded (EX::syntax).
template <class T>
gpu_type<T> pow(const gpu_type<T>& x, std::int32_t n, std::uint32_t d = 1) {
  static_assert(impl::is_floating_v<T>,
                "pow takes floating values (float, double, half); convert integers first");
  if (d == 0) impl::refuse_zero_denominator(n);
  const std::uint32_t g =
      std::gcd(static_cast<std::uint32_t>(n < 0 ? 0u - static_cast<std::uint32_t>(n) : n), d);
  n = static_cast<std::int32_t>(static_cast<std::int64_t>(n) / static_cast<std::int64_t>(g));
  gpu_type<T> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::check(impl::interface::tamrix_4E_math_pow_int_uint_floating_point(r.handle(), x.handle(),
                                                                           n, d / g));
  return r;
}
// x to a floating host power.
template <class T, class Y, std::enable_if_t<std::is_floating_point_v<Y>, int> = 0>
gpu_type<T> pow(const gpu_type<T>& x, Y y) {
  return pow(x, gpu_type<T>(y));
}

// The smaller and the larger value (for floating values: a NaN operand gives the other one),
// a * b + c, and x limited to [lo, hi]; host numbers become constants of T under the rules of
// operators (a floating host number with an integer value does not compile, a host integer T
// cannot hold is refused when recorded).
template <class T>
gpu_type<T> fmin(const gpu_type<T>& a, const gpu_type<T>& b) {
  static_assert(impl::is_floating_v<T>, "fmin takes floating values; min takes any");
  return min(a, b);
}
template <class T>
gpu_type<T> fmax(const gpu_type<T>& a, const gpu_type<T>& b) {
  static_assert(impl::is_floating_v<T>, "fmax takes floating values; max takes any");
  return max(a, b);
}
// Recorded as a product and a sum: each may be rounded.
template <class T, class B, class C>
gpu_type<T> fma(const gpu_type<T>& a, const B& b, const C& c) {
  static_assert(impl::is_floating_v<T>, "fma takes floating values");
  return a * impl::as_gpu<T>(b) + impl::as_gpu<T>(c);
}
template <class T, class U, impl::if_host_number<U> = 0>
gpu_type<T> min(const gpu_type<T>& a, U b) {
  return min(a, impl::as_gpu<T>(b));
}
template <class T, class U, impl::if_host_number<U> = 0>
gpu_type<T> min(U a, const gpu_type<T>& b) {
  return min(impl::as_gpu<T>(a), b);
}
template <class T, class U, impl::if_host_number<U> = 0>
gpu_type<T> max(const gpu_type<T>& a, U b) {
  return max(a, impl::as_gpu<T>(b));
}
template <class T, class U, impl::if_host_number<U> = 0>
gpu_type<T> max(U a, const gpu_type<T>& b) {
  return max(impl::as_gpu<T>(a), b);
}
template <class T, class L, class H,
          std::enable_if_t<!std::is_same_v<L, gpu_type<T>> || !std::is_same_v<H, gpu_type<T>>,
                           int> = 0>
gpu_type<T> clamp(const gpu_type<T>& x, const L& lo, const H& hi) {
  return clamp(x, gpu_type<T>(impl::as_gpu<T>(lo)), gpu_type<T>(impl::as_gpu<T>(hi)));
}

}  // namespace tamrix
