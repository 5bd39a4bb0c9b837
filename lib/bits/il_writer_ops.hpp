// Operation node classes.
//
// A node class states its algebra by its list of bases: the property mix-ins below (side
// effects, merging of equal nodes, commutativity, associativity, neutral elements, the debug
// mark, vector lanes), one of the two statement-text bases (infix operator or function call) and
// one folding base (op_compute_constant and its restricted variants), which replaces a node whose
// operands are all constants by the constant of the result computed on the host.
//
// Here: the mix-ins, the text and folding bases, the constants (scalar and pointer), the copy and
// the uninitialised value, addition, pointer difference, multiplication and multiply-add, the
// shifts, the hardware parameters, and the node classes that the type descriptors build
// (conversion and reinterpretation; splitting and combining, whose code is in
// il_writer_ops_split.cpp).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_regs.hpp"
#include "tamrix_bits/sitem.hpp"

namespace tamrix::impl {

// Statement texts not written yet: "Sorry, ..." and EX::integrity.
[[noreturn]] void node_text_missing(const char* node_class);

// Appends text given in pieces to the statement stream, without a line end.
void write_text(std::initializer_list<std::string_view> pieces);
// Appends one statement and a line end to the statement stream.
void write_statement(const std::string& text);
// The same for a statement given in pieces, written one after the other without joining them
// first: most statements are a few short names and signs.
void write_statement(std::initializer_list<std::string_view> pieces);
// The text by which node's statement reads operand i, with the operand's lane selection of the
// vector statement being written, if any.
std::string operand_text(op_base& node, std::size_t i);
// Whether the build device (Metal when there is none) is the Metal backend.
bool text_for_metal();

// ---------------------------------------------------------------------------------------------
// Node property mix-ins. Each has op_base as a virtual base.

// No side effects.
class op_pure : public virtual op_base {
 public:
  bool is_pure() override { return true; }
};

// Side effects: never dropped, never merged by value.
class op_nopure : public virtual op_base {
 public:
  bool is_pure() override { return false; }
};

// Never folded: the op_base answers (false) stay. A tag without operations.
class op_no_compute_constant : public virtual op_base {};

// Merged with a node of the same class, the same type (and memory scope for pointers) and the
// same operands in order.
class op_ce_default : public virtual op_base {
 public:
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
};

// Never merged.
class op_ce_no : public virtual op_base {
 public:
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
};

// Two operands whose order does not matter: a lone constant goes second; merged with a node of
// the same class over the same operands in either order.
class op_commutative : public virtual op_base {
 public:
  void optimize_commutative() override;
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
};

// (x op c1) op c2 becomes x op (c1 op c2) where that gives the same value.
class op_associative : public virtual op_base {
 public:
  void optimize_associative() override;
  // Whether regrouping keeps every value: floating sums and products round at each step.
  virtual bool regroups_exactly() { return true; }
  // A new node of the same class over (a, b).
  virtual op_ptr make_same(const op_ptr& a, const op_ptr& b) = 0;
};

// x op e becomes a copy of x for the neutral element e as second operand.
class op_have_nullele : public virtual op_base {
 public:
  void optimize_nullele() override;
  double neutral_element = 0.0;
};

// (a + c1) * c2 becomes a*c2 + c1*c2.
class op_distributive : public virtual op_base {
 public:
  void optimize_other() override;
};

// The value carries the debug mark when an operand does.
class op_pass_checknan : public virtual op_base {
 public:
  bool calc_checknan() const override;
};

// Never a vector lane.
class op_no_vectorize : public virtual op_base {
 public:
  bool can_vectorize() override { return false; }
};

// A classification result: no low bit is known.
class op_floatinfo : public virtual op_base {
 public:
  std::int32_t calc_align_bits() override { return 0; }
};

// The op_ce_default hash: the dependency hash sum plus s*s + s (32-bit) per operand numbered s.
std::uint64_t ce_default_hash(const op_base& node);
// The op_ce_default equality of two nodes of the same class.
bool ce_default_equals(const op_base& a, const op_base& b);

// ---------------------------------------------------------------------------------------------
// Statement texts.

// "dst = a <op> b;" (a pointer difference into a long long on Metal goes through a uint2).
class op_calc_common : public op_pure {
 public:
  explicit op_calc_common(std::string op_text, const char* half_name = nullptr)
      : op_text(std::move(op_text)), half_name(half_name) {}
  void calc() override;

  const std::string op_text;
  const char* const half_name;  // the half-precision function of other backends, or null
};

// "dst = name( a, b, ... );", with the forms of min, max (on Vivante devices) and recip.
class op_calc_function : public op_pure {
 public:
  explicit op_calc_function(std::string name) : name(std::move(name)) {}
  virtual std::string funcname() { return name; }
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  // Only calls of the same function share a statement.
  bool can_vectorize_with(op_base& other) override;
  void calc() override;

  const std::string name;
};

// ---------------------------------------------------------------------------------------------
// Constant folding.

// The element types a folding base folds; nodes of the others are never folded: they stay in the
// kernel and run.
enum class fold_types { all, int_uint, floating, boolean, all_but_bool };

template <class T>
constexpr bool is_fold_floating_v =
    std::is_floating_point_v<T> || std::is_same_v<T, half_float::half>;

template <class T>
constexpr bool fold_accepts(fold_types s) {
  switch (s) {
    case fold_types::all:
      return true;
    case fold_types::int_uint:
      return std::is_integral_v<T> && !std::is_same_v<T, bool>;
    case fold_types::floating:
      return is_fold_floating_v<T>;
    case fold_types::boolean:
      return std::is_same_v<T, bool>;
    case fold_types::all_but_bool:
      return !std::is_same_v<T, bool>;
  }
  return false;
}

// The constant that replaces a folded node: of type R, or, for a result of the operand's own
// type, of the node's type when that is another integer type of the same width.
op_ptr fold_result_constant(const op_base& node, const gpu_ti_base& value_type,
                            std::uint64_t bits);

// The host value of a folded result of type R: a pointer result is its 64 bits.
template <class R>
using fold_value_t = std::conditional_t<std::is_pointer_v<R>, std::uint64_t, R>;

template <class R>
op_ptr make_fold_constant(const op_base& node, fold_value_t<R> value, bool node_type);

// Folding base of the node class OP: the first K operands are read as constants of the element
// type T of the first operand, and OP::fold_value<T>(values) computes the result, of type Tout
// (void: the operand's element type, the constant taking the node's own type). A fold the host
// cannot do as the kernel would run it is declined and the node stays: an element type the class
// does not fold, constants of another type among the K, or values that OP::foldable<T>(values)
// turns down (a division that faults when it runs, a function without a host value).
template <class OP, int K, class Tout = void, fold_types S = fold_types::all>
class op_compute_constant : public virtual op_base {
 public:
  template <class T>
  bool foldable(const std::array<T, K>&) {
    return true;
  }

  bool compute_constant(long long v) override { return fold(v); }
  bool compute_constant(int v) override { return fold(v); }
  bool compute_constant(short v) override { return fold(v); }
  bool compute_constant(signed char v) override { return fold(v); }
  bool compute_constant(unsigned long long v) override { return fold(v); }
  bool compute_constant(unsigned int v) override { return fold(v); }
  bool compute_constant(unsigned short v) override { return fold(v); }
  bool compute_constant(unsigned char v) override { return fold(v); }
  bool compute_constant(half_float::half v) override { return fold(v); }
  bool compute_constant(float v) override { return fold(v); }
  bool compute_constant(double v) override { return fold(v); }
  bool compute_constant(bool v) override { return fold(v); }

 private:
  template <class T>
  bool fold(T);
};

template <class OP, int K, class Tout = void>
class op_compute_constant_int_uint : public op_compute_constant<OP, K, Tout, fold_types::int_uint> {};
template <class OP, int K, class Tout = void>
class op_compute_constant_float : public op_compute_constant<OP, K, Tout, fold_types::floating> {};
template <class OP, int K>
class op_compute_constant_bool : public op_compute_constant<OP, K, bool, fold_types::boolean> {};
template <class OP, int K, class Tout = void>
class op_compute_constant_all_but_bool
    : public op_compute_constant<OP, K, Tout, fold_types::all_but_bool> {};

// ---------------------------------------------------------------------------------------------
// Constants.

// Base of every constant node: a node is a constant exactly when it converts to op_assignment.
// A constant writes no statement: its register name is its literal expression.
class op_assignment : public op_pure {
 public:
  op_assignment* as_constant() noexcept override { return this; }
  // The value as a double (bool gives 1.0 or 0.0); pointer constants: internal_error.
  virtual double to_double() = 0;
  // Integer types: the value as the unsigned type of its width, zero-extended; bool 0 or 1.
  // Floating constants: "to_uint called on type ..." and EX::integrity.
  virtual std::uint64_t to_uint() = 0;
  // Integer types: the value as the signed type of its width, sign-extended; bool 0 or 1.
  // Floating constants: "to_int called on type ..." and EX::integrity.
  virtual std::int64_t to_int() = 0;
  // The bit pattern in the width of the type, zero-extended.
  virtual std::uint64_t raw_bits() = 0;
  virtual bool is_integer() = 0;
  // The value's source text ("5u", "-1l", "1.000...e+00f", "NAN", "0x1000").
  virtual std::string literal() = 0;

  std::uint64_t hash() override { return raw_bits(); }
  std::int32_t calc_align_bits() override;
  void calc() override;
};

// A scalar constant of type T (one of the twelve scalar types).
template <class T>
class OP_ASSIGN : public op_assignment, public virtual op_no_compute_constant {
 public:
  explicit OP_ASSIGN(T v);

  double to_double() override;
  std::uint64_t to_uint() override;
  std::int64_t to_int() override;
  std::uint64_t raw_bits() override;
  bool is_integer() override;
  std::string literal() override;
  bool equals(op_base& other) override;
  bool differs_from(op_base& other) override;

  const T value;
};

// A pointer constant: 64 bits, memory scope 2 (global). Never folded, never read as a double.
template <class T>
class OP_ASSIGN<T*> : public op_assignment, public virtual op_no_compute_constant {
 public:
  explicit OP_ASSIGN(std::uint64_t v);

  double to_double() override;
  std::uint64_t to_uint() override { return value; }
  std::int64_t to_int() override { return static_cast<std::int64_t>(value); }
  std::uint64_t raw_bits() override { return value; }
  bool is_integer() override { return false; }
  std::string literal() override;
  bool equals(op_base& other) override;
  bool differs_from(op_base& other) override;

  const std::uint64_t value;
};

// The value of a scalar constant node of type T, or null when node is not one.
template <class T>
const T* constant_value_of(op_base* node) {
  auto* c = dynamic_cast<OP_ASSIGN<T>*>(node);
  return c ? &c->value : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Copies and uninitialised values.

// A copy of one value into a register of its own; type and memory scope of the operand. Every
// live copy is in varlist<OP_COPY>.
class OP_COPY : public op_pure,
                public virtual op_no_compute_constant,
                public op_pass_checknan,
                public varlist<OP_COPY>,
                public op_ce_default {
 public:
  explicit OP_COPY(const op_ptr& x);

  void optimize_self() override;
  std::int32_t calc_align_bits() override;
  void calc() override;

  // Removes the copy when its users can read its operand directly (from_optimizer: the
  // optimiser's final walk rather than the copy's own optimisation; it changes nothing).
  static void eliminate_copy(OP_COPY* copy, bool from_optimizer);
};

// A new copy of x; the caller's reference is the only one.
op_ptr make_op_copy(const op_ptr& x);

// A value declared without initial value; no operands.
class OP_UNINITIALIZED : public op_pure, public virtual op_no_compute_constant {
 public:
  OP_UNINITIALIZED() = default;

  std::uint64_t hash() override { return 0; }
  bool equals(op_base& other) override;
  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }
};

// ---------------------------------------------------------------------------------------------
// Addition, subtraction, multiplication, multiply-add.

// a + b; typed like a, or like b when b is a pointer and a is not.
class OP_ADD : public op_commutative,
               public op_associative,
               public op_have_nullele,
               public op_calc_common,
               public op_compute_constant<OP_ADD, 2>,
               public varlist<OP_ADD> {
 public:
  OP_ADD(const op_ptr& a, const op_ptr& b);

  OP_ADD* as_add() noexcept override { return this; }
  void optimize_self() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  bool regroups_exactly() override { return !type_info()->is_float(); }
  std::int32_t calc_align_bits() override;

  template <class T>
  T fold_value(const std::array<T, 2>& v);
};

// a * b; typed like a.
class OP_MUL : public op_commutative,
               public op_associative,
               public op_have_nullele,
               public op_distributive,
               public op_calc_common,
               public op_compute_constant<OP_MUL, 2> {
 public:
  OP_MUL(const op_ptr& a, const op_ptr& b);

  OP_MUL* as_mul() noexcept override { return this; }
  void optimize_self() override;
  std::int32_t calc_align_bits() override;
  op_ptr make_same(const op_ptr& a, const op_ptr& b) override;
  bool regroups_exactly() override { return !type_info()->is_float(); }

  template <class T>
  T fold_value(const std::array<T, 2>& v);
};

// The difference of two pointers, of the given type (the destination's).
class OP_SUB : public op_calc_common, public virtual op_no_compute_constant, public op_ce_default {
 public:
  OP_SUB(intrusive_ptr<op_base> a, intrusive_ptr<op_base> b, const gpu_ti_base& type);

  std::int32_t calc_align_bits() override;
};

// a * b + c, built by the optimiser's multiply-add fusion; never merged.
class OP_MAD : public op_pure, public virtual op_no_compute_constant, public op_ce_no {
 public:
  OP_MAD(const op_ptr& a, const op_ptr& b, const op_ptr& c) : op_base(a, b, c) {}

  void calc() override;
  std::int32_t calc_align_bits() override;
};

// ---------------------------------------------------------------------------------------------
// Shifts: value first, count second (an unsigned int from the header layer; folds take an
// integer constant of any type). The count works modulo the value's width in bits, in folds and
// in kernels alike.

class op_shift : public op_calc_common, public op_ce_default {
 public:
  explicit op_shift(const char* op_text) : op_calc_common(op_text) {}

  // Reports a constant count of at least the value's width in bits (report_shift_ub), then writes
  // the infix statement.
  void calc() override;
  // The count report, then: a count with all value bits known zero, a zero value, and -1 shifted
  // right arithmetically leave the value operand.
  void optimize_align() override;

 protected:
  void check_constant_count();
};

class OP_SHL : public virtual op_shift,
               public virtual op_compute_constant_int_uint<OP_SHL, 1> {
 public:
  OP_SHL(intrusive_ptr<op_base> value, intrusive_ptr<op_base> count);

  std::int32_t calc_align_bits() override;

  // Only an integer constant count folds.
  template <class T>
  bool foldable(const std::array<T, 1>& v);
  template <class T>
  T fold_value(const std::array<T, 1>& v);
};

class OP_SHR : public virtual op_shift,
               public virtual op_compute_constant_int_uint<OP_SHR, 1> {
 public:
  OP_SHR(intrusive_ptr<op_base> value, intrusive_ptr<op_base> count);

  std::int32_t calc_align_bits() override;

  template <class T>
  bool foldable(const std::array<T, 1>& v);
  template <class T>
  T fold_value(const std::array<T, 1>& v);
};

// Reports a constant shift count of at least the width of the shifted type (met in a fold, in
// the text or by the optimiser): once per shift class (0 left, 1 right) and integer element type
// (0-7 in the folding order, -1 reports nothing) for the life of the process, on standard error,
// followed by a call of ub_callback when one is set. The shift itself goes on modulo the width.
void report_shift_ub(int shift_class, int element);
// Whether that report is still to come.
bool shift_ub_report_armed(int shift_class, int element);

// ---------------------------------------------------------------------------------------------
// Hardware parameters: kernel parameters read in place, never written as statements.

class op_hwparam : public op_pure,
                   public virtual op_no_compute_constant,
                   public virtual op_no_vectorize,
                   public op_ce_default {
 public:
  // The parameter's register names by backend, the Metal name first.
  op_hwparam(const char* metal_name, const char* name1, const char* name2, const char* name3);

  void calc() override;
  std::int32_t calc_align_bits() override { return 0; }
};

// The index of the thread within its work-group ("local_id").
class OP_TIDINGRP : public virtual op_hwparam {
 public:
  OP_TIDINGRP();
};

// The index of the work-group within the grid ("group_id").
class OP_WFID : public virtual op_hwparam {
 public:
  OP_WFID();
};

namespace interface {
extern "C" {
// Make a new local id (group id) node the value of dst. No exception leaves them.
void tamrix_4_thread_local_id(gpu_writer_base_impl* dst) noexcept;
void tamrix_4_thread_group_id(gpu_writer_base_impl* dst) noexcept;
}
}  // namespace interface

// ---------------------------------------------------------------------------------------------
// The folding frame.

template <class R>
op_ptr make_fold_constant(const op_base& node, fold_value_t<R> value, bool node_type) {
  if constexpr (std::is_integral_v<R> && !std::is_same_v<R, bool>) {
    if (node_type) {
      std::make_unsigned_t<R> bits = static_cast<std::make_unsigned_t<R>>(value);
      return fold_result_constant(node, gpu_ti<R>::info, bits);
    }
  }
  return op_ptr(new OP_ASSIGN<R>(value));
}

template <class OP, int K, class Tout, fold_types S>
template <class T>
bool op_compute_constant<OP, K, Tout, S>::fold(T) {
  for (const operand_link& e : ops)
    if (!e || constant_node(e.get()) == nullptr) return false;
  if constexpr (!fold_accepts<T>(S)) {
    return false;
  } else {
    std::array<T, K> values{};
    for (int i = 0; i < K; ++i) {
      auto* c = dynamic_cast<OP_ASSIGN<T>*>(ops[i].get());
      if (c == nullptr) return false;
      values[i] = c->value;
    }
    OP& self = dynamic_cast<OP&>(*this);
    if (!self.template foldable<T>(values)) return false;
    using R = std::conditional_t<std::is_void_v<Tout>, T, Tout>;
    const fold_value_t<R> result = self.template fold_value<T>(values);
    const op_ptr constant = make_fold_constant<R>(*this, result, std::is_void_v<Tout>);
    move_lists(op_ptr(this), constant);
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Conversion and reinterpretation (implemented in il_writer_ops_reinterpret.cpp).

// v truncated toward zero to the integer type I, saturating at its limits; a NaN gives 0.
template <class I>
I truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // double(max) is max + 1 for the 64-bit types: every t below it converts exactly.
  if (t >= double(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return I(t);
}

// A double converted to the scalar type T as kernels convert floating values: integers truncate
// and saturate (the narrow ones keep the low bits of the saturated 32-bit signed value), half
// rounds through float, bool is the truth of the value.
template <class T>
T value_from_double(double v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0.0;  // a NaN gives true
  } else if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return float(v);
  } else if constexpr (std::is_same_v<T, half_float::half>) {
    return half_float::half(float(v));
  } else if constexpr (sizeof(T) >= 4) {
    return truncate_saturating<T>(v);
  } else {
    using U = std::make_unsigned_t<T>;
    return T(U(std::uint32_t(truncate_saturating<std::int32_t>(v))));
  }
}

// The numeric conversion of a scalar s to T, as the kernel text "(T)(s)" computes it.
template <class T, class S>
T converted_value(S s) {
  using half = half_float::half;
  if constexpr (std::is_same_v<T, S>) {
    return s;
  } else if constexpr (std::is_same_v<S, half>) {
    return converted_value<T>(float(s));  // widening a half is exact
  } else if constexpr (std::is_floating_point_v<S>) {
    return value_from_double<T>(double(s));
  } else if constexpr (std::is_same_v<T, bool>) {
    return s != S(0);
  } else if constexpr (std::is_same_v<T, half>) {
    return half(float(s));  // integers reach half through float, rounding twice
  } else {
    return static_cast<T>(s);  // integers wrap; integer to floating rounds to nearest
  }
}

// The bits of s read as T; both have the same width.
template <class T, class S>
T reinterpreted_value(S s) {
  static_assert(sizeof(T) == sizeof(S));
  T t;
  std::memcpy(static_cast<void*>(&t), static_cast<const void*>(&s), sizeof(T));
  return t;
}

// Base of the numeric conversions. A conversion does not pass the debug mark on.
class op_convert : public op_pure, public op_ce_default {
 public:
  // "dst = (T)(x);"; Metal only.
  void calc() override;
};

// The one operand converted numerically to T (one of the twelve scalar types).
template <class T>
class OP_CONVERT : public op_convert, public op_compute_constant<OP_CONVERT<T>, 1, T> {
 public:
  explicit OP_CONVERT(const op_ptr& x);

  // Between int and unsigned int a conversion keeps the bits: it becomes a reinterpretation.
  void optimize_other() override;
  // The operand's known zero low bits when both types are integral, else 0.
  std::int32_t calc_align_bits() override;

  template <class S>
  T fold_value(const std::array<S, 1>& v) {
    return converted_value<T>(v[0]);
  }
};

// Base of the reinterpretations: the same bits read as another type of the same width.
class op_reinterpret : public op_pure, public op_pass_checknan, public op_ce_default {
 public:
  // A reinterpretation of a reinterpretation not written yet reads the inner one's operand; one
  // of an integer sum not written yet becomes the sum of the reinterpreted summands (unless its
  // type text is its operand's).
  void optimize_other() override;
  // The operand's known zero low bits.
  std::int32_t calc_align_bits() override;
  // A plain copy for the same type; casts where a pointer takes part (on Metal through the two
  // 32-bit halves of a 64-bit integer); else the prelude's reinterpret<T>, Metal only.
  void calc() override;
};

// The bits of the one operand as T, one of the eleven scalar types other than bool (a bool is
// converted, never reinterpreted).
template <class T>
class OP_REINTERPRET : public op_reinterpret, public op_compute_constant<OP_REINTERPRET<T>, 1, T> {
 public:
  static_assert(!std::is_same_v<T, bool>, "a bool is converted, not reinterpreted");
  explicit OP_REINTERPRET(const op_ptr& x);

  // A reinterpretation of a combine becomes a combine of T of the same parts.
  void optimize_self() override;

  // Only a constant of T's width folds: its bits unchanged.
  template <class S>
  bool foldable(const std::array<S, 1>&) {
    return sizeof(S) == sizeof(T);
  }
  template <class S>
  T fold_value(const std::array<S, 1>& v) {
    if constexpr (sizeof(S) != sizeof(T))
      return T{};  // declined by foldable
    else
      return reinterpreted_value<T>(v[0]);
  }
};

// The bits of x as a pointer: memory scope of x when x is a pointer, else global memory. Never
// rebuilt as a combine; a constant of 8 bytes folds into the pointer constant of its bits.
template <class T>
class OP_REINTERPRET<T*> : public op_reinterpret,
                           public op_compute_constant<OP_REINTERPRET<T*>, 1, T*> {
 public:
  explicit OP_REINTERPRET(const op_ptr& x);

  template <class S>
  bool foldable(const std::array<S, 1>&) {
    return sizeof(S) == 8;
  }
  template <class S>
  std::uint64_t fold_value(const std::array<S, 1>& v) {
    if constexpr (sizeof(S) != 8)
      return 0;  // declined by foldable
    else
      return reinterpreted_value<std::uint64_t>(v[0]);
  }
};

// The eleven scalar types other than bool.
#define TAMRIX_FOR_EACH_VALUE_TYPE(X)                                                      \
  X(unsigned long long) X(unsigned int) X(unsigned short) X(unsigned char) X(long long)   \
  X(int) X(short) X(signed char) X(double) X(float) X(half_float::half)

#define TAMRIX_DECLARE_CONVERSION_CLASSES(T)           \
  extern template class OP_CONVERT<T>;                 \
  extern template class OP_REINTERPRET<T*>;            \
  extern template class OP_REINTERPRET<checknan<T>*>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DECLARE_CONVERSION_CLASSES)
#undef TAMRIX_DECLARE_CONVERSION_CLASSES
#define TAMRIX_DECLARE_VALUE_REINTERPRETATION(T) extern template class OP_REINTERPRET<T>;
TAMRIX_FOR_EACH_VALUE_TYPE(TAMRIX_DECLARE_VALUE_REINTERPRETATION)
#undef TAMRIX_DECLARE_VALUE_REINTERPRETATION

namespace interface {
extern "C" {
// The bits of count source values as the destinations' type: one to one for equal widths, the
// parts of every source (least significant first) for a narrower destination, groups of sources
// joined (the first least significant) for a wider one. The destinations take the results
// directly, all or none of them.
errno_type tamrix_4E_reinterpret_gpuvec(gpu_writer_base_impl** dst, gpu_writer_base_impl** src,
                                        std::uint64_t count) noexcept;
// The bytes of one structure read as another: gpu mode (non-zero) over the handles of kernel
// values, host mode (zero) over host values with their initialisation states. No exception
// leaves it.
void tamrix_4_reinterpret_struct(const sitem_table_base* src_members,
                                 const sitem_table_base* src_layout,
                                 const sitem_table_base* dst_members,
                                 const sitem_table_base* dst_layout, const void* src, void* dst,
                                 std::uint32_t gpu_mode) noexcept;
}
}  // namespace interface

// ---------------------------------------------------------------------------------------------
// Splitting and combining.
//
// A split takes part pos of a value read as N consecutive values of its part type; a combine
// joins N parts into one value. Part 0 is the lowest-addressed bytes, the least significant
// part, and parts keep their bits. Both fold on the raw bits of their constant operands.

template <class T, int N>
class OP_SPLIT;
template <class T, int N>
class OP_COMBINE;

// Folding frame of the splits and combines: the first K operands, all constants of the element
// type X of the first operand, are taken as their stored bits (zero-extended); OP::folds<X>()
// says whether the class joins or cuts parts of that width (the others are not folded), and
// OP::fold_bits<X>(bits) gives the bits of the result, a constant of type Tout.
template <class OP, int K, class Tout>
class op_compute_constant_bits : public virtual op_base {
 public:
  bool compute_constant(long long) override { return fold<long long>(); }
  bool compute_constant(int) override { return fold<int>(); }
  bool compute_constant(short) override { return fold<short>(); }
  bool compute_constant(signed char) override { return fold<signed char>(); }
  bool compute_constant(unsigned long long) override { return fold<unsigned long long>(); }
  bool compute_constant(unsigned int) override { return fold<unsigned int>(); }
  bool compute_constant(unsigned short) override { return fold<unsigned short>(); }
  bool compute_constant(unsigned char) override { return fold<unsigned char>(); }
  bool compute_constant(half_float::half) override { return fold<half_float::half>(); }
  bool compute_constant(float) override { return fold<float>(); }
  bool compute_constant(double) override { return fold<double>(); }
  bool compute_constant(bool) override { return fold<bool>(); }

 private:
  template <class X>
  bool fold();
};

template <class T, int N, int K, class Tout, fold_types S>
class op_compute_constant<OP_SPLIT<T, N>, K, Tout, S>
    : public op_compute_constant_bits<OP_SPLIT<T, N>, K, Tout> {};
template <class T, int N, int K, class Tout, fold_types S>
class op_compute_constant<OP_COMBINE<T, N>, K, Tout, S>
    : public op_compute_constant_bits<OP_COMBINE<T, N>, K, Tout> {};

// Base of the split nodes: part pos of the one operand.
class op_split : public op_pure, public op_pass_checknan, public op_per_lane_text {
 public:
  virtual Tuint num_parts() = 0;
  // The node that stands for this part and the next together (pos even for four parts, 0 for
  // two): a split of the same operand into half as many unsigned parts, or a copy of the operand.
  virtual op_ptr make_div2_help() = 0;
  std::uint64_t hash() override;
  std::int32_t calc_align_bits() override { return 0; }
  // Metal: "dst = reinterpret<T4>(x).z;"; other backends "dst = reinterpret<array<T, 4>>(x)[2];".
  void calc() override;

  Tuint pos = 0;
};

// Part pos of an operand that is N values of T wide (N = 2 or 4).
template <class T, int N>
class OP_SPLIT : public op_split, public op_compute_constant<OP_SPLIT<T, N>, 1, T> {
 public:
  static_assert(N == 2 || N == 4);
  OP_SPLIT(const op_ptr& x, Tuint part);
  Tuint num_parts() override { return N; }
  op_ptr make_div2_help() override;
  // Another node of this class: the same part, type, memory scope (pointers) and operand.
  bool equals(op_base& other) override;

  template <class X>
  static constexpr bool folds() {
    return sizeof(X) == N * sizeof(T);
  }
  // Part pos of the input's bits.
  template <class X>
  std::uint64_t fold_bits(const std::array<std::uint64_t, 1>& v) const {
    constexpr unsigned w = 8 * sizeof(T);
    static_assert(w < 64, "no part of eight bytes folds");
    return (v[0] >> (pos * w)) & ((std::uint64_t(1) << w) - 1);
  }
};

// Base of the combining nodes: one value joined from its parts, the first least significant.
// The parts are read through copies of their own, the lanes 0 to N - 1 of one vector group.
class op_combine : public op_pure,
                   public op_pass_checknan,
                   public op_ce_default,
                   public op_per_lane_text {
 public:
  explicit op_combine(const op_vector& parts);
  virtual Tuint num_parts() = 0;
  // The node that joins the given N / 2 parts into the same value: a combine of half as many
  // parts, or the reinterpretation of the one part.
  virtual op_ptr clone_with_parts(const op_vector& parts) = 0;
  // Pairs of neighbouring parts of one split value become single parts of twice the width,
  // when every pair of the combine is such a pair.
  void optimize_self() override;
  std::int32_t calc_align_bits() override { return 0; }
  // Metal: "dst = reinterpret<T>(make_vec<U4>(a, b, c, d));"; other backends: a union.
  void calc() override;
};

// A T joined from N parts (N = 2 or 4).
template <class T, int N>
class OP_COMBINE : public op_combine, public op_compute_constant<OP_COMBINE<T, N>, N, T> {
 public:
  static_assert(N == 2 || N == 4);
  explicit OP_COMBINE(const op_vector& parts);
  Tuint num_parts() override { return N; }
  op_ptr clone_with_parts(const op_vector& parts) override;

  template <class X>
  static constexpr bool folds() {
    return N * sizeof(X) == sizeof(T);
  }
  // The parts' bits side by side, part 0 lowest.
  template <class X>
  std::uint64_t fold_bits(const std::array<std::uint64_t, N>& v) const {
    constexpr unsigned w = 8 * sizeof(X);
    static_assert(w * (N - 1) < 64, "the parts fit the result");
    std::uint64_t bits = 0;
    for (int i = 0; i < N; ++i) bits |= v[i] << (unsigned(i) * w);
    return bits;
  }
};

// The constant of type T holding the given bits (the low bytes for types narrower than 8).
template <class T>
op_ptr constant_from_bits(std::uint64_t bits) {
  if constexpr (std::is_pointer_v<T>) {
    return op_ptr(new OP_ASSIGN<T>(bits));
  } else if constexpr (std::is_same_v<T, bool>) {
    return op_ptr(new OP_ASSIGN<bool>((bits & 0xff) != 0));
  } else {
    T value;
    std::memcpy(static_cast<void*>(&value), &bits, sizeof(T));
    return op_ptr(new OP_ASSIGN<T>(value));
  }
}

template <class OP, int K, class Tout>
template <class X>
bool op_compute_constant_bits<OP, K, Tout>::fold() {
  for (const operand_link& e : ops)
    if (!e || constant_node(e.get()) == nullptr) return false;
  if constexpr (!OP::template folds<X>()) {
    return false;
  } else {
    std::array<std::uint64_t, K> bits{};
    for (int i = 0; i < K; ++i) {
      auto* c = dynamic_cast<OP_ASSIGN<X>*>(ops[i].get());
      if (c == nullptr) return false;
      bits[i] = c->raw_bits();
    }
    OP& self = dynamic_cast<OP&>(*this);
    const op_ptr constant = constant_from_bits<Tout>(self.template fold_bits<X>(bits));
    move_lists(op_ptr(this), constant);
    return true;
  }
}

#define TAMRIX_DECLARE_PART_NODE_CLASSES(T) \
  extern template class OP_SPLIT<T*, 2>;           \
  extern template class OP_SPLIT<T*, 4>;           \
  extern template class OP_SPLIT<checknan<T>*, 2>; \
  extern template class OP_SPLIT<checknan<T>*, 4>; \
  extern template class OP_COMBINE<T*, 2>;         \
  extern template class OP_COMBINE<T*, 4>;         \
  extern template class OP_COMBINE<checknan<T>*, 2>; \
  extern template class OP_COMBINE<checknan<T>*, 4>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DECLARE_PART_NODE_CLASSES)
#undef TAMRIX_DECLARE_PART_NODE_CLASSES

#define TAMRIX_DECLARE_SCALAR_NODE_CLASSES(T)        \
  extern template class OP_ASSIGN<T>;                \
  extern template class OP_ASSIGN<T*>;               \
  extern template class OP_ASSIGN<checknan<T>*>;     \
  extern template class OP_SPLIT<T, 2>;              \
  extern template class OP_SPLIT<T, 4>;              \
  extern template class OP_COMBINE<T, 2>;            \
  extern template class OP_COMBINE<T, 4>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DECLARE_SCALAR_NODE_CLASSES)
#undef TAMRIX_DECLARE_SCALAR_NODE_CLASSES

}  // namespace tamrix::impl
