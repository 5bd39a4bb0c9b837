// Scopes of the recorded program: the entry node of a block.
//
// For now only what a node's scope links need: the entry's two member lists. The block texts,
// the scope stack and the block markers come with the scope work.
#pragma once

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

class OP_SCOPE_ENTRY : public op_base {
 public:
  OP_SCOPE_ENTRY() = default;

  bool is_pure() override { return true; }
  bool is_scope_marker() override { return true; }
  bool can_vectorize() override { return false; }
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;

  varlist_core<scope_link> recorded_members;  // nodes recorded in this block
  varlist_core<scope_link> placed_members;    // nodes the optimiser placed in this block
};

}  // namespace tamrix::impl
