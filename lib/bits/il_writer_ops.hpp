// Operation node classes.
//
// For now only what the graph edits recognise: the constant base and the addition. Their
// texts, folding, hashing and registries come with the operation classes.
#pragma once

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

// Base of every constant node.
class op_assignment : public virtual op_base {
 public:
  // The value as a double (bool gives 1.0 or 0.0).
  virtual double to_double() = 0;
};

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

}  // namespace tamrix::impl
