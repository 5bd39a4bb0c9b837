// Operation node classes, second part: comparisons, bitwise and boolean operations, division and
// remainder, minimum, maximum, clamp and select, rounding and absolute value, bit counting,
// floating-point classification and rotation; and the operator exports that record them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

namespace fold {

using half = half_float::half;

template <class T>
constexpr bool is_half_v = std::is_same_v<T, half>;

// The bit pattern of an integer in the unsigned type of its width.
template <class T>
std::make_unsigned_t<T> ubits(T v) {
  return static_cast<std::make_unsigned_t<T>>(v);
}

template <class T>
T from_ubits(std::make_unsigned_t<T> u) {
  return static_cast<T>(u);
}

inline half half_from_bits(std::uint16_t b) {
  half h;
  h.setBits(b);
  return h;
}

// The host's less-than of the element type: IEEE for the floating types (false with a NaN,
// -0 equal to +0); false < true for bool.
template <class T>
bool less(const T& a, const T& b) {
  if constexpr (is_half_v<T>)
    return float(a) < float(b);
  else
    return a < b;
}

// fmax/fmin as executed: the operand that is not a NaN wins.
template <class T>
T fmax_value(const T& a, const T& b) {
  if constexpr (is_half_v<T>) {
    const float x = float(a), y = float(b);
    if (x != x) return b;
    if (y != y) return a;
    return x < y ? b : a;
  } else {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
  }
}

template <class T>
T fmin_value(const T& a, const T& b) {
  if constexpr (is_half_v<T>) {
    const float x = float(a), y = float(b);
    if (x != x) return b;
    if (y != y) return a;
    return y < x ? b : a;
  } else {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
  }
}

template <class T>
constexpr bool is_floating_v = std::is_floating_point_v<T> || is_half_v<T>;

// Rounding of a half pattern to an integral value: mode 0 round (ties away from zero), 1 ceiling,
// 2 floor.
std::uint16_t half_round_bits(std::uint16_t h, int mode);

}  // namespace fold

// ---------------------------------------------------------------------------------------------
// Comparisons: a bool result of the operands' element type.

template <class F>
class op_comparison : public op_pure,
                      public op_ce_default,
                      public virtual op_compute_constant<op_comparison<F>, 2, bool> {
 public:
  op_comparison(const op_ptr& a, const op_ptr& b, const char* op_text, const char* half_name)
      : op_base(a, b), op_text(op_text), half_name(half_name) {
    this->set_type_info(&gpu_ti<bool>::info);
  }

  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }

  template <class T>
  bool fold_value(const std::array<T, 2>& v) {
    if constexpr (fold::is_half_v<T>)
      return F()(float(v[0]), float(v[1]));
    else
      return F()(v[0], v[1]);
  }

  const char* const op_text;
  const char* const half_name;  // the half-precision function of other backends
};

class OP_EQ : public op_comparison<std::equal_to<void>>, public virtual op_commutative {
 public:
  OP_EQ(const op_ptr& a, const op_ptr& b);
  std::uint64_t hash() override { return op_commutative::hash(); }
  bool equals(op_base& other) override { return op_commutative::equals(other); }
  void optimize_self() override;
};

class OP_NE : public op_comparison<std::not_equal_to<void>>, public virtual op_commutative {
 public:
  OP_NE(const op_ptr& a, const op_ptr& b);
  std::uint64_t hash() override { return op_commutative::hash(); }
  bool equals(op_base& other) override { return op_commutative::equals(other); }
  void optimize_self() override;
};

class OP_LT : public op_comparison<std::less<void>> {
 public:
  OP_LT(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
};

class OP_GE : public op_comparison<std::greater_equal<void>> {
 public:
  OP_GE(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
};

// ---------------------------------------------------------------------------------------------
// Bitwise and boolean operations.

class op_bitwise2 : public op_commutative, public op_associative, public op_calc_common {
 public:
  explicit op_bitwise2(const char* text) : op_calc_common(text) {}
};

class OP_BITAND : public op_bitwise2, public virtual op_compute_constant_int_uint<OP_BITAND, 2> {
 public:
  OP_BITAND(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  std::int32_t calc_align_bits() override;
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    return fold::from_ubits<T>(fold::ubits(v[0]) & fold::ubits(v[1]));
  }
};

class OP_BITOR : public op_bitwise2, public virtual op_compute_constant_int_uint<OP_BITOR, 2> {
 public:
  OP_BITOR(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  std::int32_t calc_align_bits() override;
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    return fold::from_ubits<T>(fold::ubits(v[0]) | fold::ubits(v[1]));
  }
};

class OP_BITXOR : public op_bitwise2, public virtual op_compute_constant_int_uint<OP_BITXOR, 2> {
 public:
  OP_BITXOR(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  std::int32_t calc_align_bits() override;
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    return fold::from_ubits<T>(fold::ubits(v[0]) ^ fold::ubits(v[1]));
  }
};

class OP_BOOLAND : public op_bitwise2, public op_compute_constant_bool<OP_BOOLAND, 2> {
 public:
  OP_BOOLAND(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  bool fold_value(const std::array<T, 2>& v) { return v[0] && v[1]; }
};

class OP_BOOLOR : public op_bitwise2, public op_compute_constant_bool<OP_BOOLOR, 2> {
 public:
  OP_BOOLOR(const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  bool fold_value(const std::array<T, 2>& v) { return v[0] || v[1]; }
};

class OP_BITNOT : public op_pure,
                  public virtual op_compute_constant_int_uint<OP_BITNOT, 1>,
                  public op_ce_default {
 public:
  explicit OP_BITNOT(const op_ptr& a) : op_base(a) {}
  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    return fold::from_ubits<T>(static_cast<std::make_unsigned_t<T>>(~fold::ubits(v[0])));
  }
};

class OP_BOOLNOT : public op_pure, public op_compute_constant_bool<OP_BOOLNOT, 1>, public op_ce_default {
 public:
  explicit OP_BOOLNOT(const op_ptr& a) : op_base(a) {}
  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  bool fold_value(const std::array<T, 1>& v) { return !v[0]; }
};

// ---------------------------------------------------------------------------------------------
// Division and remainder. An integer division or remainder by zero, and the most negative int or
// long long divided by -1, end the run with a division fault; such constants are not folded, so
// the kernel faults with optimisation as without. (The narrow types divide in int, where the most
// negative value divided by -1 gives itself.) An integer
// division that may fault is a statement of the block it was recorded in, run where the program
// runs it: never moved out of a block that guards it, never dropped.

namespace fold {
template <class T>
bool division_runs(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (b == 0) return false;
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>)
      if (b == -1 && a == std::numeric_limits<T>::min()) return false;
  }
  return true;
}
}  // namespace fold

// Whether the integer division or remainder node may fault: its divisor is not a constant, or
// is 0, or is -1 for an int or a long long.
bool division_may_fault(op_base& node);

class OP_DIV : public op_ce_default,
               public virtual op_have_nullele,
               public op_calc_common,
               public virtual op_compute_constant<OP_DIV, 2> {
 public:
  OP_DIV(const op_ptr& a, const op_ptr& b);
  bool is_pure() override { return !division_may_fault(*this); }
  std::int32_t calc_align_bits() override;
  template <class T>
  bool foldable(const std::array<T, 2>& v) {
    return fold::division_runs(v[0], v[1]);
  }
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    const T a = v[0], b = v[1];
    if constexpr (std::is_same_v<T, bool>) {
      return a;
    } else if constexpr (fold::is_half_v<T>) {
      return T(float(a) / float(b));
    } else if constexpr (std::is_floating_point_v<T>) {
      return a / b;
    } else {
      if constexpr (std::is_signed_v<T>)
        if (b == T(-1)) return fold::from_ubits<T>(std::make_unsigned_t<T>(0u - fold::ubits(a)));
      return static_cast<T>(a / b);
    }
  }
};

class OP_MOD : public op_ce_default,
               public op_calc_common,
               public virtual op_compute_constant_int_uint<OP_MOD, 2> {
 public:
  OP_MOD(const op_ptr& a, const op_ptr& b);
  bool is_pure() override { return !division_may_fault(*this); }
  std::int32_t calc_align_bits() override;
  template <class T>
  bool foldable(const std::array<T, 2>& v) {
    return fold::division_runs(v[0], v[1]);
  }
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    const T a = v[0], b = v[1];
    if constexpr (std::is_signed_v<T>)
      if (b == T(-1)) return 0;
    return static_cast<T>(a % b);
  }
};

// ---------------------------------------------------------------------------------------------
// Minimum, maximum, clamp and select. Floating folds behave as the executed fmin, fmax and clamp:
// the operand that is not a NaN wins, and clamp is fmin(fmax(x, lo), hi); other clamps are
// min(max(x, lo), hi), so lo above hi gives hi.

class op_minmax : public op_commutative, public op_associative, public op_calc_function {
 public:
  explicit op_minmax(const char* name) : op_calc_function(name) {}
  std::uint64_t hash() override { return op_commutative::hash(); }
  bool equals(op_base& other) override { return op_commutative::equals(other); }
  void optimize_self() override;
  bool can_vectorize_with(op_base& other) override;
  std::int32_t calc_align_bits() override;
  void calc() override;

 protected:
  virtual bool is_max() const = 0;
};

class OP_MAX : public op_minmax, public virtual op_compute_constant<OP_MAX, 2> {
 public:
  OP_MAX(const op_ptr& a, const op_ptr& b);
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    if constexpr (fold::is_floating_v<T>)
      return fold::fmax_value(v[0], v[1]);
    else
      return v[0] < v[1] ? v[1] : v[0];
  }

 protected:
  bool is_max() const override { return true; }
};

class OP_MIN : public op_minmax, public virtual op_compute_constant<OP_MIN, 2> {
 public:
  OP_MIN(const op_ptr& a, const op_ptr& b);
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  template <class T>
  T fold_value(const std::array<T, 2>& v) {
    if constexpr (fold::is_floating_v<T>)
      return fold::fmin_value(v[0], v[1]);
    else
      return v[1] < v[0] ? v[1] : v[0];
  }

 protected:
  bool is_max() const override { return false; }
};

class OP_CLAMP : public op_calc_function, public virtual op_compute_constant<OP_CLAMP, 3> {
 public:
  OP_CLAMP(const op_ptr& x, const op_ptr& lo, const op_ptr& hi);
  std::int32_t calc_align_bits() override;
  template <class T>
  T fold_value(const std::array<T, 3>& v) {
    if constexpr (fold::is_floating_v<T>) {
      return fold::fmin_value(fold::fmax_value(v[0], v[1]), v[2]);
    } else {
      const T m = v[0] < v[1] ? v[1] : v[0];
      return v[2] < m ? v[2] : m;
    }
  }
};

// c ? a : b, typed like a.
class OP_CND : public op_pure,
               public op_ce_default,
               public virtual op_no_compute_constant,
               public virtual op_pass_checknan {
 public:
  OP_CND(const op_ptr& c, const op_ptr& a, const op_ptr& b);
  void optimize_self() override;
  void calc() override;
  std::int32_t calc_align_bits() override;
};

// ---------------------------------------------------------------------------------------------
// Rounding and absolute value.

class OP_ROUND : public op_calc_function, public op_compute_constant_float<OP_ROUND, 1> {
 public:
  explicit OP_ROUND(const op_ptr& a) : op_base(a), op_calc_function("round") {}
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return fold::half_from_bits(fold::half_round_bits(v[0].bits(), 0));
    else
      return std::round(v[0]);
  }
};

class OP_CEIL : public op_calc_function, public op_compute_constant_float<OP_CEIL, 1> {
 public:
  explicit OP_CEIL(const op_ptr& a) : op_base(a), op_calc_function("ceil") {}
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return fold::half_from_bits(fold::half_round_bits(v[0].bits(), 1));
    else
      return std::ceil(v[0]);
  }
};

class OP_FLOOR : public op_calc_function, public op_compute_constant_float<OP_FLOOR, 1> {
 public:
  explicit OP_FLOOR(const op_ptr& a) : op_base(a), op_calc_function("floor") {}
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return fold::half_from_bits(fold::half_round_bits(v[0].bits(), 2));
    else
      return std::floor(v[0]);
  }
};

// |a|: "abs" of an integer (typed as the unsigned type of its width), "fabs" of a floating value.
class OP_ABS : public virtual op_calc_function,
               public virtual op_compute_constant_all_but_bool<OP_ABS, 1> {
 public:
  explicit OP_ABS(const op_ptr& a);
  std::int32_t calc_align_bits() override;
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>) {
      return fold::half_from_bits(std::uint16_t(v[0].bits() & 0x7fff));
    } else if constexpr (std::is_floating_point_v<T>) {
      return std::fabs(v[0]);
    } else if constexpr (std::is_signed_v<T>) {
      const auto u = fold::ubits(v[0]);
      return v[0] < 0 ? fold::from_ubits<T>(std::make_unsigned_t<T>(0u - u)) : v[0];
    } else {
      return v[0];
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Bit counting: an unsigned int count of an integer operand.

template <class T>
unsigned int leading_zeros(T v) {
  auto u = fold::ubits(v);
  unsigned int n = 8 * sizeof(T);
  while (u != 0) {
    u = static_cast<decltype(u)>(u >> 1);
    --n;
  }
  return n;
}

template <class T>
unsigned int set_bits(T v) {
  auto u = fold::ubits(v);
  unsigned int n = 0;
  for (; u != 0; u = static_cast<decltype(u)>(u & (u - 1))) ++n;
  return n;
}

class OP_CLZ : public op_pure,
               public op_compute_constant_int_uint<OP_CLZ, 1, unsigned int>,
               public op_ce_default {
 public:
  explicit OP_CLZ(const op_ptr& a);
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
  template <class T>
  unsigned int fold_value(const std::array<T, 1>& v) {
    return leading_zeros(v[0]);
  }
};

class OP_POPCOUNT : public op_calc_function,
                    public op_compute_constant_int_uint<OP_POPCOUNT, 1, unsigned int> {
 public:
  explicit OP_POPCOUNT(const op_ptr& a);
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  unsigned int fold_value(const std::array<T, 1>& v) {
    return set_bits(v[0]);
  }
};

// ---------------------------------------------------------------------------------------------
// Floating-point classification: a bool result.

template <class OP>
class op_classify : public op_calc_function,
                    public op_compute_constant_float<OP, 1, bool>,
                    public op_floatinfo {
 public:
  op_classify(const op_ptr& a, const char* name) : op_base(a), op_calc_function(name) {
    set_type_info(&gpu_ti<bool>::info);
  }
  std::int32_t calc_align_bits() override { return 0; }
};

class OP_ISFINITE : public op_classify<OP_ISFINITE> {
 public:
  explicit OP_ISFINITE(const op_ptr& a) : op_base(a), op_classify(a, "isfinite") {}
  template <class T>
  bool fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return (v[0].bits() & 0x7c00) != 0x7c00;
    else
      return std::isfinite(v[0]);
  }
};

class OP_ISINF : public op_classify<OP_ISINF> {
 public:
  explicit OP_ISINF(const op_ptr& a) : op_base(a), op_classify(a, "isinf") {}
  template <class T>
  bool fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return (v[0].bits() & 0x7fff) == 0x7c00;
    else
      return std::isinf(v[0]);
  }
};

class OP_ISNAN : public op_classify<OP_ISNAN> {
 public:
  explicit OP_ISNAN(const op_ptr& a) : op_base(a), op_classify(a, "isnan") {}
  template <class T>
  bool fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>)
      return (v[0].bits() & 0x7fff) > 0x7c00;
    else
      return std::isnan(v[0]);
  }
};

class OP_ISNORMAL : public op_classify<OP_ISNORMAL> {
 public:
  explicit OP_ISNORMAL(const op_ptr& a) : op_base(a), op_classify(a, "isnormal") {}
  template <class T>
  bool fold_value(const std::array<T, 1>& v) {
    if constexpr (fold::is_half_v<T>) {
      const unsigned e = v[0].bits() & 0x7c00;
      return e != 0 && e != 0x7c00;
    } else {
      return std::isnormal(v[0]);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Rotation: value first, int count second (folds take an integer constant of any type); left by
// the count modulo the width.

class OP_ROTATE : public op_pure,
                  public virtual op_compute_constant_int_uint<OP_ROTATE, 1>,
                  public op_ce_default {
 public:
  OP_ROTATE(const op_ptr& value, const op_ptr& count) : op_base(value, count) {}
  void optimize_align() override;
  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }
  template <class T>
  bool foldable(const std::array<T, 1>&) {
    auto* c = constant_node(ops[1].get());
    return c != nullptr && !ops[1]->type_info()->is_pointer() && c->is_integer();
  }
  template <class T>
  T fold_value(const std::array<T, 1>& v) {
    const std::uint64_t c = dynamic_cast<op_assignment&>(*ops[1].get()).to_uint();
    constexpr unsigned w = 8 * sizeof(T);
    const unsigned n = static_cast<unsigned>(c & (w - 1));
    const auto u = fold::ubits(v[0]);
    using U = std::conditional_t<(w < 32), unsigned int, decltype(u)>;
    const U x = u;
    const U r = n == 0 ? x : U((x << n) | (x >> (w - n)));
    return fold::from_ubits<T>(static_cast<std::make_unsigned_t<T>>(r));
  }
};

// ---------------------------------------------------------------------------------------------
// Operator exports.

// The value of an operand variable, read through its memory reference when it has one; a missing
// operand or one without a value is refused ("error: ..." and EX::syntax).
op_ptr operand_value(gpu_writer_base_impl* v);

enum op1_code : std::int32_t {};
enum op2_code : std::int32_t {};
enum op3_code : std::int32_t {};

namespace interface {
extern "C" {
// Records dst = op(a) (codes 0-11), dst = a op b (0-18), dst = op(a, b, c) (0-1). Exceptions
// pass to the caller; the destination then keeps its value.
void tamrix_4_gpu_type_op1(op1_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a);
void tamrix_4_gpu_type_op2(op2_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b);
void tamrix_4_gpu_type_op3(op3_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b, gpu_writer_base_impl* c);
}
}  // namespace interface

}  // namespace tamrix::impl
