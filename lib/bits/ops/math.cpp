/*
 * Records math functions of kernel values as nodes and computes the same functions on the host for
 * constants. The host side looks names up in a table of double functions, with some float and half
 * cases handled directly. The recording side takes the operand nodes from variables, replaces some
 * names through a second table on Metal, and links the new node to the result variable. Powers
 * with a rational exponent become roots and multiplications where the denominator allows it, and a
 * pow node otherwise.
 */
#include "bits/ops/math.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"

namespace tamrix::impl {

namespace {

using half = half_float::half;

constexpr double pi = 3.141592653589793;
constexpr double one_over_pi = 0.3183098861837907;

// x reduced to [-1, 1] by whole periods of 2 (halfway cases of x/2 rounded away from zero).
double reduce_period2(double x) { return x - 2.0 * std::round(x / 2.0); }

double tanpi(double x) {
  const double t = x - std::round(x);
  if (t == 0.5) return HUGE_VAL;
  if (t == -0.5) return -HUGE_VAL;
  return std::tan(pi * t);
}

// One function from double to double per name; narrower types are converted around the call by the
// fold functions.
struct host_function {
  const char* name;
  double (*value)(double);
};

// The names with a host value, in the order they are tried.
const host_function host_functions[] = {
    {"sqrt", [](double x) { return std::sqrt(x); }},
    {"recip", [](double x) { return 1.0 / x; }},
    {"rsqrt", [](double x) { return 1.0 / std::sqrt(x); }},
    {"sin", [](double x) { return std::sin(x); }},
    {"sinpi", [](double x) { return std::sin(pi * reduce_period2(x)); }},
    {"cos", [](double x) { return std::cos(x); }},
    {"cospi", [](double x) { return std::cos(pi * reduce_period2(x)); }},
    {"tan", [](double x) { return std::tan(x); }},
    {"tanpi", tanpi},
    {"exp", [](double x) { return std::exp(x); }},
    {"exp2", [](double x) { return std::exp2(x); }},
    {"log", [](double x) { return std::log(x); }},
    {"log2", [](double x) { return std::log2(x); }},
    {"log10", [](double x) { return std::log10(x); }},
    {"cbrt", [](double x) { return std::cbrt(x); }},
    {"rcbrt", [](double x) { return 1.0 / std::cbrt(x); }},
    {"asin", [](double x) { return std::asin(x); }},
    {"asinpi", [](double x) { return std::asin(x) / pi; }},
    {"acos", [](double x) { return std::acos(x); }},
    {"acospi", [](double x) { return std::acos(x) / pi; }},
    {"atan", [](double x) { return std::atan(x); }},
    {"atanpi", [](double x) { return std::atan(x) / pi; }},
    {"sinh", [](double x) { return std::sinh(x); }},
    {"cosh", [](double x) { return std::cosh(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},
    {"asinh", [](double x) { return std::asinh(x); }},
    {"acosh", [](double x) { return std::acosh(x); }},
    {"atanh", [](double x) { return std::atanh(x); }},
    {"erf", [](double x) { return std::erf(x); }},
    {"erfc", [](double x) { return std::erfc(x); }},
    {"tgamma", [](double x) { return std::tgamma(x); }},
};

// Matches the whole name and returns null for an unknown one, which is how has_host_value() gets
// its answer.
const host_function* find_host_function(const std::string& name) {
  for (const host_function& f : host_functions)
    if (name == f.name) return &f;
  return nullptr;
}

double double_function(const std::string& name, double x) {
  const host_function* f = find_host_function(name);
  if (f == nullptr) internal_error();  // folds ask has_host_value first
  return f->value(x);
}

// How tamrix_4E_math records a name on Metal when it is not a plain call: the function called
// instead (null: refused) and the constant factor, applied to the argument (scale_argument) or to
// the function's result.
struct metal_rewrite {
  const char* name;
  const char* function;
  bool scale_argument;
  double factor;
};

// The factor goes where the identity needs it: sinpi(x) is sin(pi * x), while asinpi(x) is asin(x)
// / pi, so asinpi(1) is about 1.5708 * 0.3183 = 0.5. The factor of an entry without a function is
// not used, since such a name is refused first.
const metal_rewrite metal_rewrites[] = {
    {"sinpi", "sin", true, pi},
    {"cospi", "cos", true, pi},
    {"tanpi", "tan", true, pi},
    {"asinpi", "asin", false, one_over_pi},
    {"acospi", "acos", false, one_over_pi},
    {"atanpi", "atan", false, one_over_pi},
    {"erf", nullptr, false, 0.0},
    {"erfc", nullptr, false, 0.0},
    {"tgamma", nullptr, false, 0.0},
};

const metal_rewrite* find_metal_rewrite(const std::string& name) {
  for (const metal_rewrite& r : metal_rewrites)
    if (name == r.name) return &r;
  return nullptr;
}

op_ptr call(const op_ptr& x, const std::string& name) { return op_ptr(new OP_FUNCTION(x, name)); }

// Whether d = 2^i * 3^j with i + 5j < 9 (d not 0).
bool root_denominator(std::uint32_t d) {
  // Callers must rule out 0, as the first loop would not end. For 12 the exponents are i = 2 and j
  // = 1, and 2 + 5 = 7 is accepted; 9 gives 10 and is refused, and 5 fails because a factor other
  // than 2 and 3 remains.
  unsigned i = 0, j = 0;
  for (; d % 2 == 0; d /= 2) ++i;
  for (; d % 3 == 0; d /= 3) ++j;
  return d == 1 && i + 5 * j < 9;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host values

bool has_host_value(const std::string& name) { return find_host_function(name) != nullptr; }

double fold_math_function(const std::string& name, double x) { return double_function(name, x); }

float fold_math_function(const std::string& name, float x) {
  // These three are computed in float throughout; the other names go through double and are
  // rounded to float at the end.
  if (name == "sqrt") return std::sqrt(x);
  if (name == "recip") return 1.0f / x;
  if (name == "rsqrt") return 1.0f / std::sqrt(x);
  return float(double_function(name, double(x)));
}

half fold_math_function(const std::string& name, half x) {
  // Half has no arithmetic of its own here: values are widened to float, computed there or in
  // double, and rounded back.
  const float f = float(x);
  if (name == "sqrt") return half(std::sqrt(f));
  if (name == "recip") return half(1.0f / f);
  // The square root is rounded to half before its reciprocal.
  if (name == "rsqrt") return half(1.0f / float(half(std::sqrt(f))));
  return half(float(double_function(name, double(f))));
}

double fold_pow(double x, double y) { return std::pow(x, y); }
float fold_pow(float x, float y) { return ::powf(x, y); }
half fold_pow(half x, half y) { return half(::powf(float(x), float(y))); }

// ---------------------------------------------------------------------------------------------
// Nodes

OP_FUNCTION::OP_FUNCTION(const op_ptr& x, std::string name)
    : op_base(x), op_calc_function(std::move(name)) {}

OP_FUNCTION::OP_FUNCTION(const op_ptr& a, const op_ptr& b, std::string name)
    : op_base(a, b), op_calc_function(std::move(name)) {}

std::int32_t OP_FUNCTION::calc_align_bits() { return 0; }

OP_POW::OP_POW(const op_ptr& base, const op_ptr& exponent)
    : op_base(base, exponent), op_calc_function("pow") {}

std::int32_t OP_POW::calc_align_bits() { return 0; }

// ---------------------------------------------------------------------------------------------
// Powers

op_ptr expand_int_power(const op_ptr& x, std::uint32_t m) {
  // Any x to the power 0 is the constant 1 in x's own type. This case also guarantees that the
  // search for the highest bit below finds one.
  if (m == 0) return x->type_info()->create_constant(1.0);
  if (m == 1) return x;
  std::uint32_t h = 0x80000000u;
  while ((m & h) == 0) h >>= 1;
  // A power of two is split in halves, another exponent into its highest bit and the rest: x^6
  // becomes x^4 * x^2. Each part is built by its own call, so m factors take m - 1 multiplication
  // nodes, 5 for x^6. This is why the caller limits m.
  if (m == h) return op_ptr(new OP_MUL(expand_int_power(x, m / 2), expand_int_power(x, m / 2)));
  return op_ptr(new OP_MUL(expand_int_power(x, h), expand_int_power(x, m - h)));
}

// Computes base^(n/d) by taking the roots of d first and raising the outcome to |n|. For n = -3
// and d = 4 the steps are rsqrt, sqrt and then a cube, which gives x^(-3/4).
op_ptr fractional_power(gpu_writer_base_impl& base, std::int32_t n, std::uint32_t d) {
  // Zero is tested first because root_denominator() does not end for it. Other denominators fall
  // back to a pow node: 3/5 becomes pow(x, 0.6).
  if (d != 0 && !root_denominator(d)) {
    const op_ptr x = operand_value(&base);
    return op_ptr(new OP_POW(x, x->type_info()->create_constant(double(n) / double(d))));
  }
  // The integer power left after the roots: |n|, or n read as unsigned for d = 0. Each factor
  // costs a multiplication node, so large (or, with d = 0, negative) exponents are refused.
  const std::uint64_t m = d == 0 ? std::uint64_t(std::uint32_t(n))
                                 : std::uint64_t(n < 0 ? -std::int64_t(n) : std::int64_t(n));
  // The magnitude was formed in 64 bits, so even the smallest n, -2^31, is negated without
  // overflow before it is compared.
  if (m > max_expanded_power) {
    message_stream(1) << "Sorry, the power " << n << "/" << d << " of a kernel value needs " << m
                      << " factors; at most " << max_expanded_power << " are supported.";
    throw EX::syntax();
  }
  op_ptr x = operand_value(&base);
  // Roots: square roots first, then cube roots; a negative exponent takes the reciprocal in the
  // first step.
  bool negative = n < 0;
  // Each round removes one prime factor of d, and the same parity test picks both the root and the
  // divisor. For d = 12 that is sqrt, sqrt, cbrt.
  while (d != 1 && d != 0) {
    if (negative) {
      x = call(x, d % 2 == 0 ? "rsqrt" : "rcbrt");
      negative = false;
    } else {
      x = call(x, d % 2 == 0 ? "sqrt" : "cbrt");
    }
    d /= d % 2 == 0 ? 2 : 3;
  }
  // The sign is still pending here only if the loop took no root, that is, for a denominator of 1
  // from the start: n = -2 becomes the reciprocal, squared.
  if (negative && d == 1) x = call(x, "recip");
  // The cast loses nothing, as m is at most 2^31 or came from a 32-bit value.
  return expand_int_power(x, std::uint32_t(m));
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {

// Records one call of a named function. The rewrite table is consulted only on Metal; elsewhere
// the name goes into the node as given.
errno_type tamrix_4E_math(gpu_writer_base_impl* result, gpu_writer_base_impl* x,
                          const char* name) noexcept {
  return export_frame([&] {
    const std::string f(name);
    if (!recording_here()) require_recording_thread((f + "()").c_str());
    const metal_rewrite* rewrite =
        require_build_device().backend_id == backend_metal ? find_metal_rewrite(f) : nullptr;
    // A refused name throws before the operand is taken or the result relinked, so the result
    // variable keeps its value.
    if (rewrite != nullptr && rewrite->function == nullptr) {
      message_stream(1) << "Sorry, function not available for Metal backend: " << f;
      throw EX::syntax();
    }
    const op_ptr v = operand_value(x);
    op_ptr node;
    if (rewrite == nullptr) {
      node = call(v, f);
    } else {
      // The constant is made in the operand's type, so both factors of the multiplication have the
      // same type.
      const op_ptr factor = v->type_info()->create_constant(rewrite->factor);
      if (rewrite->scale_argument)
        node = call(op_ptr(new OP_MUL(v, factor)), rewrite->function);
      else
        node = op_ptr(new OP_MUL(call(v, rewrite->function), factor));
    }
    value_link_assign(result->value, node);
  });
}

// Two-argument names do not pass through the rewrite table, so they are recorded unchanged on
// every backend.
errno_type tamrix_4E_math2(gpu_writer_base_impl* result, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b, const char* name) noexcept {
  return export_frame([&] {
    if (!recording_here()) require_recording_thread((std::string(name) + "()").c_str());
    const op_ptr x = operand_value(a);
    const op_ptr y = operand_value(b);
    value_link_assign(result->value, op_ptr(new OP_FUNCTION(x, y, name)));
  });
}

// The exponent is itself a kernel value, so nothing can be expanded and a pow node is recorded.
errno_type tamrix_4E_math_pow(gpu_writer_base_impl* result, gpu_writer_base_impl* base,
                              gpu_writer_base_impl* exponent) noexcept {
  return export_frame([&] {
    require_recording_thread("pow()");
    const op_ptr x = operand_value(base);
    const op_ptr y = operand_value(exponent);
    value_link_assign(result->value, op_ptr(new OP_POW(x, y)));
  });
}

errno_type tamrix_4E_math_pow_int_uint_floating_point(gpu_writer_base_impl* result,
                                                      gpu_writer_base_impl* base, std::int32_t n,
                                                      std::uint32_t d) noexcept {
  return export_frame([&] {
    require_recording_thread("pow()");
    // The power is built completely before the link changes, so a refused exponent leaves the
    // result variable as it was.
    value_link_assign(result->value, fractional_power(*base, n, d));
  });
}

}  // namespace interface

}  // namespace tamrix::impl
