#pragma once
// Defines the fusion stages: a product and the sum that uses it become one multiply-add.

namespace tamrix::impl {

class op_base;

// Stages 6 (pass 0) and 7 (pass 1) of an optimised build, run once after the stages that repeat:
// one multiply-add is one instruction where a product and a sum are two. An addition whose
// operand is a product used nowhere else becomes a multiply-add of the product's operands and the
// other operand (pass 0); an addition of two products waits for pass 1, which fuses the first
// product used nowhere else.
// Invariant: a product that another node still reads is never fused away, nor an addition of
// pointers, nor an addition that writes a variable's register (the register is declared for it).
// The fused node computes in the addition's block.
void fuse_multiply_add(op_base* x, unsigned int pass);
// Lives for the length of one fusion stage, which fusion can break off by an exception.
class fusion_stage {
 public:
  fusion_stage() noexcept = default;
  ~fusion_stage();  // forgets the stage's fusions
  fusion_stage(const fusion_stage&) = delete;
  fusion_stage& operator=(const fusion_stage&) = delete;
  // At the stage's end: when its fusions close a dependency cycle (a product reads a variable's
  // value that an assignment before the addition overwrites), those that can close one are
  // undone.
  void undo_cyclic_fusions();
};

}  // namespace tamrix::impl
