// Named math functions and powers.
//
// A math function is one node, OP_FUNCTION, that carries the function's name and is written as a
// call of it; a power with a general exponent is OP_POW, a call of "pow". Both fold on the host
// (half, float and double) when their operands are constants and the function has a host value;
// the others (integer and bool constants, functions of two arguments, names outside the table)
// stay in the kernel and run. A power whose exponent is a fraction with a small denominator of
// twos and threes is built from square and cube roots, one reciprocal and a tree of
// multiplications instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

// The host value of the named one-argument function, computed as a kernel constant of the type
// is folded: double in double precision; float with sqrt, recip and rsqrt in single precision and
// every other name in double, rounded to float; half through float as those, the other names in
// double rounded to float and then to half. Only names with a host value (has_host_value).
bool has_host_value(const std::string& name);
double fold_math_function(const std::string& name, double x);
float fold_math_function(const std::string& name, float x);
half_float::half fold_math_function(const std::string& name, half_float::half x);

// The power as folded: double and float by the power function of their precision, half through
// the single-precision one.
double fold_pow(double x, double y);
float fold_pow(float x, float y);
half_float::half fold_pow(half_float::half x, half_float::half y);

// The function of the given name of one operand or two (in call order); typed like the first.
// Equal to a node of the same name over the same operands.
class OP_FUNCTION : public op_calc_function, public op_compute_constant_float<OP_FUNCTION, 1> {
 public:
  OP_FUNCTION(const op_ptr& x, std::string name);
  OP_FUNCTION(const op_ptr& a, const op_ptr& b, std::string name);

  std::int32_t calc_align_bits() override;

  // Functions of one argument with a host value.
  template <class T>
  bool foldable(const std::array<T, 1>&) {
    return ops.size() == 1 && has_host_value(name);
  }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    return fold_math_function(name, v[0]);
  }
};

// base to the power exponent, typed like the base.
class OP_POW : public op_calc_function, public op_compute_constant_float<OP_POW, 2> {
 public:
  OP_POW(const op_ptr& base, const op_ptr& exponent);

  std::int32_t calc_align_bits() override;

  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    return fold_pow(v[0], v[1]);
  }
};

// The largest integer power that the fractional-power export expands into multiplications.
constexpr std::uint32_t max_expanded_power = 65536;

// x to the power m as a tree of m - 1 multiplications (no node for m = 1, the constant 1 of x's
// type for m = 0). The two halves of an even power are separate, equal subtrees.
op_ptr expand_int_power(const op_ptr& x, std::uint32_t m);

// x to the power n/d: roots, a reciprocal and multiplications for the denominators 2^i * 3^j
// with i + 5j < 9, a call of pow with a constant exponent for the others; d = 0 is the integer
// power n. Exponents that would expand into more than max_expanded_power factors are refused
// ("Sorry, ..." and EX::syntax) before anything is recorded.
op_ptr fractional_power(gpu_writer_base_impl& base, std::int32_t n, std::uint32_t d);

namespace interface {
extern "C" {
// result := name(x). On Metal the "pi" forms of the trigonometric functions become the plain
// functions with a product by pi or 1/pi, and erf, erfc and tgamma are refused (code 3, result
// unchanged).
errno_type tamrix_4E_math(gpu_writer_base_impl* result, gpu_writer_base_impl* x,
                          const char* name) noexcept;
// result := name(a, b), on every backend as given.
errno_type tamrix_4E_math2(gpu_writer_base_impl* result, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b, const char* name) noexcept;
// result := pow(base, exponent).
errno_type tamrix_4E_math_pow(gpu_writer_base_impl* result, gpu_writer_base_impl* base,
                              gpu_writer_base_impl* exponent) noexcept;
// result := base to the power n/d (see fractional_power).
errno_type tamrix_4E_math_pow_int_uint_floating_point(gpu_writer_base_impl* result,
                                                      gpu_writer_base_impl* base, std::int32_t n,
                                                      std::uint32_t d) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
