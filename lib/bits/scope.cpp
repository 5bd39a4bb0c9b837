#include "bits/scope.hpp"

namespace tamrix::impl {

std::uint64_t OP_SCOPE_ENTRY::hash() { return reinterpret_cast<std::uintptr_t>(this); }
bool OP_SCOPE_ENTRY::equals(op_base&) { return false; }
void OP_SCOPE_ENTRY::calc() { internal_error(); }

}  // namespace tamrix::impl
