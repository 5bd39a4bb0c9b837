#include "bits/il_writer_ops.hpp"

namespace tamrix::impl {

// Not merged, aligned or written yet: these come with the operation classes.
std::uint64_t OP_ADD::hash() { return reinterpret_cast<std::uintptr_t>(this); }
bool OP_ADD::equals(op_base&) { return false; }
std::int32_t OP_ADD::calc_align_bits() { return 0; }
void OP_ADD::calc() { internal_error(); }

}  // namespace tamrix::impl
