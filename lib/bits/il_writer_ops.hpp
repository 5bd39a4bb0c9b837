// Operation node classes.
//
// What is here so far: the node property mix-ins, the constants (scalar and pointer), the copy,
// the uninitialised value, the addition, and the node classes that the type descriptors build:
// conversion, reinterpretation, splitting and combining. These have their shapes (operands,
// types, part positions, the debug mark) but no statement texts, folding or rewrites yet; those
// come with the operation classes, which extend the classes here.
#pragma once

#include <cstdint>
#include <string>

#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_regs.hpp"

namespace tamrix::impl {

// Statement texts not written yet: "Sorry, ..." and EX::integrity.
[[noreturn]] void node_text_missing(const char* node_class);

// ---------------------------------------------------------------------------------------------
// Node property mix-ins. Each has op_base as a virtual base.

// No side effects.
class op_pure : public virtual op_base {
 public:
  bool is_pure() override { return true; }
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

// The op_ce_default hash: the dependency hash sum plus s*s + s (32-bit) per operand numbered s.
std::uint64_t ce_default_hash(const op_base& node);
// The op_ce_default equality of two nodes of the same class.
bool ce_default_equals(const op_base& a, const op_base& b);

// ---------------------------------------------------------------------------------------------
// Constants.

// Base of every constant node: a node is a constant exactly when it converts to op_assignment.
class op_assignment : public op_pure {
 public:
  // The value as a double (bool gives 1.0 or 0.0).
  virtual double to_double() = 0;
  // Integer types: the value as the unsigned type of its width, zero-extended; bool 0 or 1.
  // Floating constants: "to_uint called on type ..." and EX::integrity.
  virtual std::uint64_t to_uint() = 0;
  // The bit pattern in the width of the type, zero-extended.
  virtual std::uint64_t raw_bits() = 0;
  virtual bool is_integer() = 0;

  std::uint64_t hash() override { return raw_bits(); }
  std::int32_t calc_align_bits() override;
  void calc() override;
};

// A scalar constant of type T (one of the twelve scalar types).
template <class T>
class OP_ASSIGN : public op_assignment, public op_no_compute_constant {
 public:
  explicit OP_ASSIGN(T v);

  double to_double() override;
  std::uint64_t to_uint() override;
  std::uint64_t raw_bits() override;
  bool is_integer() override;
  bool equals(op_base& other) override;
  bool differs_from(op_base& other) override;

  const T value;
};

// A pointer constant: 64 bits, memory scope 2 (global).
template <class T>
class OP_ASSIGN<T*> : public op_assignment, public op_no_compute_constant {
 public:
  explicit OP_ASSIGN(std::uint64_t v);

  double to_double() override;
  std::uint64_t to_uint() override { return value; }
  std::uint64_t raw_bits() override { return value; }
  bool is_integer() override { return true; }
  bool equals(op_base& other) override;
  bool differs_from(op_base& other) override;

  const std::uint64_t value;
};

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

  std::int32_t calc_align_bits() override;
  void calc() override;
};

// A new copy of x; the caller's reference is the only one.
op_ptr make_op_copy(const op_ptr& x);

// A value declared without initial value; no operands.
class OP_UNINITIALIZED : public op_pure, public virtual op_no_compute_constant {
 public:
  OP_UNINITIALIZED() = default;

  std::uint64_t hash() override { return 0; }
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
};

// ---------------------------------------------------------------------------------------------
// Arithmetic.

// a + b; typed like a.
class OP_ADD : public virtual op_base {
 public:
  OP_ADD(const op_ptr& a, const op_ptr& b) : op_base(a, b) {}

  bool is_pure() override { return true; }
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override;
  void calc() override;
};

// ---------------------------------------------------------------------------------------------
// Conversion and reinterpretation.

// Base of the numeric conversions. A conversion does not pass the debug mark on.
class op_convert : public op_pure, public op_ce_default {
 public:
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
};

// The one operand converted numerically to T (one of the twelve scalar types).
template <class T>
class OP_CONVERT : public op_convert {
 public:
  explicit OP_CONVERT(const op_ptr& x);
};

// Base of the reinterpretations: the same bits read as another type of the same width.
class op_reinterpret : public op_pure, public op_pass_checknan, public op_ce_default {
 public:
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
};

template <class T>
class OP_REINTERPRET : public op_reinterpret {
 public:
  explicit OP_REINTERPRET(const op_ptr& x);
};

// The bits of x as a pointer: memory scope of x when x is a pointer, else global memory.
template <class T>
class OP_REINTERPRET<T*> : public op_reinterpret {
 public:
  explicit OP_REINTERPRET(const op_ptr& x);
};

// ---------------------------------------------------------------------------------------------
// Splitting and combining.

// Base of the split nodes: part pos of the one operand, part 0 least significant.
class op_split : public op_pure, public op_pass_checknan, public op_per_lane_text {
 public:
  virtual Tuint num_parts() = 0;
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;

  Tuint pos = 0;
};

// Part pos of an operand that is N values of T wide (N = 2 or 4).
template <class T, int N>
class OP_SPLIT : public op_split {
 public:
  static_assert(N == 2 || N == 4);
  OP_SPLIT(const op_ptr& x, Tuint part);
  Tuint num_parts() override { return N; }
};

// Base of the combining nodes: one value joined from its parts, the first least significant.
class op_combine : public op_pure,
                   public op_pass_checknan,
                   public op_ce_default,
                   public op_per_lane_text {
 public:
  explicit op_combine(const op_vector& parts);
  virtual Tuint num_parts() = 0;
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
};

// A T joined from N parts (N = 2 or 4).
template <class T, int N>
class OP_COMBINE : public op_combine {
 public:
  static_assert(N == 2 || N == 4);
  explicit OP_COMBINE(const op_vector& parts);
  Tuint num_parts() override { return N; }
};

#define TAMRIX_DECLARE_SCALAR_NODE_CLASSES(T)        \
  extern template class OP_ASSIGN<T>;                \
  extern template class OP_ASSIGN<T*>;               \
  extern template class OP_ASSIGN<checknan<T>*>;     \
  extern template class OP_CONVERT<T>;               \
  extern template class OP_REINTERPRET<T>;           \
  extern template class OP_REINTERPRET<T*>;          \
  extern template class OP_REINTERPRET<checknan<T>*>; \
  extern template class OP_SPLIT<T, 2>;              \
  extern template class OP_SPLIT<T, 4>;              \
  extern template class OP_COMBINE<T, 2>;            \
  extern template class OP_COMBINE<T, 4>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DECLARE_SCALAR_NODE_CLASSES)
#undef TAMRIX_DECLARE_SCALAR_NODE_CLASSES

}  // namespace tamrix::impl
