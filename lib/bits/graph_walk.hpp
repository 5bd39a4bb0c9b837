#pragma once
// Walks over the live graph shared by the optimiser stages, the dependency analysis and the
// scheduler. Every walk goes oldest first, so that what it finds reaches the kernel text in an
// order that does not depend on addresses.

#include <utility>

#include "bits/il_writer_opbase.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

// Calls f on every live node.
template <class F>
void for_each_node(F&& f) {
  varlist<op_base>::for_each_oldest_first(std::forward<F>(f));
}

// Calls f on every node that depends on node.
template <class F>
void for_each_dep_user(op_base* node, F&& f) {
  walk_oldest_first(node->refs_dep, &dep_link::member, [&](dep_link* l) { f(l->THIS); });
}

// The node as the opening marker of a block, or null.
inline OP_SCOPE_ENTRY* as_entry(op_base* node) { return node != nullptr ? node->as_scope_entry() : nullptr; }

}  // namespace tamrix::impl
