// The scope stack, the block markers and their texts.
#include "bits/scope.hpp"

#include <cstdint>
#include <ostream>

#include "bits/debug.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"

namespace tamrix::impl {

// Keeps the chain of open blocks while a kernel is recorded, and writes their braces and if
// headers. Each scope ties an opening and a closing node into the graph: constructing it makes it
// current, and add_op then hangs statements between the two nodes. Closing hands what the block
// collected to its parent and makes the enclosing scope current again, so scopes must be destroyed
// innermost first. After a break, the rest of a block goes into an extra if on its run_flag, held
// in break_if. The pointer current and the two markers are shared by all of this.
scope* current = nullptr;
// The marker the next block to open must follow. last_marker moves along with it, except that
// scope_breaker puts last_marker back after opening a guard.
weak_intrusive_ptr<op_base> order_marker;
weak_intrusive_ptr<op_base> last_marker;

// ---------------------------------------------------------------------------------------------
// Markers

OP_SCOPE_ENTRY::OP_SCOPE_ENTRY() : op_base() { walk_kind |= block_entry_kind; }

// The list heads are part of this object, so whatever is still linked must be taken out first, or
// it would point into freed memory.
OP_SCOPE_ENTRY::~OP_SCOPE_ENTRY() {
  while (children.linked()) children.next->unlink();
  while (recorded_members.linked()) scope_link::member(recorded_members.next)->clear();
  while (placed_members.linked()) scope_link::member(placed_members.next)->clear();
  exit.reset();
  child_link.unlink();
  parent_entry.reset();
}

// Hashing the address keeps two live markers apart even when their operands are the same.
std::uint64_t OP_SCOPE_ENTRY::hash() { return reinterpret_cast<std::uintptr_t>(this); }

void OP_SCOPE_ENTRY::calc() { gen_state().body << "{" << std::endl; }

OP_SCOPE_EXIT::OP_SCOPE_EXIT() : op_base() { walk_kind |= block_exit_kind; }

OP_SCOPE_EXIT::~OP_SCOPE_EXIT() { entry.reset(); }

std::uint64_t OP_SCOPE_EXIT::hash() { return reinterpret_cast<std::uintptr_t>(this); }

void OP_SCOPE_EXIT::calc() { gen_state().body << "}" << std::endl; }

// The operands are the block's recorded statements and nested closings. The first loop drops
// repeats, the last one drops operands that need no statement of their own. After a removal i
// stays put, since another operand has moved into its slot: a, b, a, c becomes a, b, c, and c is
// looked at next.
void OP_SCOPE_EXIT::optimize_self() {
  // Removes operand i: the last operand takes its place.
  auto remove = [this](std::size_t i) {
    // Must come before the assignment below, after which the slot names a different node.
    put_back_to_stage0(ops[i].get());
    if (i + 1 != ops.size()) operand_link_assign(ops[i], ops.back());
    ops.pop_back();
  };

  for (std::size_t i = 0; i < ops.size();) {
    op_base* node = ops[i].get();
    if (node->deps_mark == 1) {
      remove(i);
      continue;
    }
    node->deps_mark = 1;
    ++i;
  }
  // A mark left at 1 would make the next run take the first occurrence for a repeat and remove it.
  for (auto& link : ops) link->deps_mark = 0;

  for (std::size_t i = 0; i < ops.size();) {
    op_base* node = ops[i].get();
    // A pure node matters only through its users, which hold it as their own operand, so the
    // closing need not keep it. Markers stay, or nested blocks would lose their place.
    if (node->is_pure() && !node->replace && !node->is_scope_marker()) {
      remove(i);
      requeue_optimize(this);
      continue;
    }
    ++i;
  }
}

OP_IF_ENTRY::~OP_IF_ENTRY() { chain_condition.reset(); }

void OP_IF_ENTRY::calc() {
  std::ostream& body = gen_state().body;
  body << "if (";
  // The condition is operand 0 because open_if_scope pushes it before the scope's constructor adds
  // the enclosing opening.
  body << ops[0]->load();
  body << ")";
  if (!name_list.empty() && optimize_flag) body << "   // " << names_comment(*this);
  // The line break also ends the names comment; without it the opening brace would be commented
  // out.
  body << std::endl;
  OP_SCOPE_ENTRY::calc();
}

// Returns the innermost block around both, with null standing for no constraint. From depths 3 and
// 1, a first climbs two levels, then both climb in step until they meet.
OP_SCOPE_ENTRY* common_scope(OP_SCOPE_ENTRY* a, OP_SCOPE_ENTRY* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  while (a->depth > b->depth) a = a->parent_entry.get();
  while (b->depth > a->depth) b = b->parent_entry.get();
  while (a != b) {
    a = a->parent_entry.get();
    b = b->parent_entry.get();
  }
  return a;
}

// ---------------------------------------------------------------------------------------------
// Scopes

void owned_variable_deleter::operator()(gpu_writer_base_impl* record) const noexcept {
  delete record;
}


// Gives each live variable's value its own copy node. A value that is already a copy is left
// alone, so a second call with no assignment in between adds nothing.
void copy_live_variables() {
  varlist_core<unbound_record>& head = varlist<unbound_record>::head;
  for (varlist_core<unbound_record>* n = head.prev; n != &head;) {
    auto* record = static_cast<gpu_writer_base_impl*>(varlist<unbound_record>::member(n));
    // Step on before the record may be unlinked, which would invalidate its links.
    n = n->prev;
    if (record->memref) {
      record->unbound_record::unlink();
      continue;
    }
    op_base* v = record->value.node().get();
    // A record that never received a value has nothing to copy.
    if (v == nullptr || dynamic_cast<OP_COPY*>(v) != nullptr) continue;
    const op_ptr c = make_op_copy(record->value.node());
    value_link_assign_op(record->value, c.get());
  }
}

void open_if_scope(std::unique_ptr<scope>& holder, const intrusive_ptr<op_base>& cond) {
  // Runs while the enclosing scope is still current and before the block's nodes exist.
  copy_live_variables();
  intrusive_ptr<OP_SCOPE_ENTRY> entry(new OP_IF_ENTRY);
  push_operand(entry.get(), cond);
  intrusive_ptr<OP_SCOPE_EXIT> exit(new OP_SCOPE_EXIT);
  holder = std::make_unique<scope>(entry, exit);
}

scope_breaker::~scope_breaker() {
  scope* p = current;
  if (p == nullptr || is_breaker_if || !p->broken) return;
  // A scope holds one guard at a time; a second would replace the first in break_if.
  check_assertion(current->break_if.get() == nullptr, "lib/bits/scope", 134,
                  "current->break_if.get() == nullptr",
                  "tamrix::impl::scope_breaker::~scope_breaker()", "lib/bits/scope");
  // Opening the guard moves last_marker to the guard's entry, hence the save and restore.
  const weak_intrusive_ptr<op_base> saved = last_marker;
  std::unique_ptr<scope> guard;
  open_if_scope(guard, p->run_flag->read());
  guard->is_breaker_if = true;
  // The guard is now the current scope, so later statements land inside its if until p closes.
  p->break_if = std::move(guard);
  last_marker = saved;
}

// Operands are written before their users, so the links made here give the order: enclosing
// opening, e, x, enclosing closing. saved_order_marker is taken in the initialiser list, before
// order_marker moves to e.
scope_bare::scope_bare(const intrusive_ptr<OP_SCOPE_ENTRY>& e,
                       const intrusive_ptr<OP_SCOPE_EXIT>& x)
    : entry(e), exit(x), saved_order_marker(order_marker) {
  scope_serial = ++gen_state().scope_counter;
  x->entry = e;
  e->exit = x.get();
  order_marker = e.get();
  last_marker = e.get();
  // Still the enclosing scope here; scope's constructor replaces it only after this one has
  // finished.
  if (scope* p = current) {
    OP_SCOPE_ENTRY* pe = p->entry.get();
    push_operand(p->exit.get(), x);
    push_operand(e.get(), p->entry);
    e->parent_entry = p->entry;
    e->child_link.link_after(pe->children);
    e->depth = pe->depth + 1;
    const weak_intrusive_ptr<OP_SCOPE_ENTRY> parent_entry(pe);
    e->recorded_in.set(parent_entry, pe->recorded_members);
    x->recorded_in.set(parent_entry, pe->recorded_members);
    // Keeps sibling blocks in recorded order: the saved marker is the closing of the block closed
    // just before, or the enclosing opening when there was none.
    add_dependency(e.get(), saved_order_marker.get());
  }
  push_operand(x.get(), e);
}

scope_bare::~scope_bare() {
  // Counted on closing as well as opening: from 4, a block gets serial 5, its closing makes 6, and
  // the next block gets 7.
  ++gen_state().scope_counter;
  static_cast<varlist_core<OP_SCOPE_EXIT>&>(*exit).link_after(varlist<OP_SCOPE_EXIT>::head);
  exit->open = false;
  order_marker = exit.get();
  last_marker = exit.get();
  saved_order_marker.reset();
  exit.reset();
  entry.reset();
}

scope::scope() : scope(intrusive_ptr<OP_SCOPE_ENTRY>(new OP_SCOPE_ENTRY),
                       intrusive_ptr<OP_SCOPE_EXIT>(new OP_SCOPE_EXIT)) {}

scope::scope(const intrusive_ptr<OP_SCOPE_ENTRY>& e, const intrusive_ptr<OP_SCOPE_EXIT>& x)
    : scope_bare(e, x), parent(current), saved_current(current), current_slot(&current) {
  // Set before the flags are made, so that they are created inside this block.
  current = this;
  run_flag = bool_record(true);
  false_flag = bool_record(false);
  check_assertion(current == this, "lib/bits/scope", 166, "current == this",
                  "tamrix::impl::scope::scope(const intrusive_ptr<tamrix::impl::OP_SCOPE_ENTRY> &, "
                  "const intrusive_ptr<tamrix::impl::OP_SCOPE_EXIT> &)",
                  "lib/bits/scope");
}

scope::~scope() {
  // The block that guards the rest of this one after a break or continue closes first: what it
  // collected (accessed arrays and buffers, taken addresses) is this block's and goes on with it.
  if (break_if) {
    // Moved out first, so break_if is already empty while the guard closes. The guard's destructor
    // makes this scope current again, as the assertion below requires.
    std::unique_ptr<scope> guard = std::move(break_if);
    guard.reset();
  }
  if (parent) {
    parent->local_allocations.insert(parent->local_allocations.end(), local_allocations.begin(),
                                     local_allocations.end());
    parent->address_taken.insert(parent->address_taken.end(), address_taken.begin(),
                                 address_taken.end());
    parent->global_buffers.insert(parent->global_buffers.end(), global_buffers.begin(),
                                  global_buffers.end());
    parent->local_arrays.insert(parent->local_arrays.end(), local_arrays.begin(),
                                local_arrays.end());
  }
  // Deleters run in the order of registration, while this scope is still current and its flags
  // exist.
  for (auto& [pointer, deleter] : garbage) deleter(pointer);
  check_assertion(current == this, "lib/bits/scope", 195, "current == this",
                  "virtual tamrix::impl::scope::~scope()", "lib/bits/scope");
  std::vector<std::pair<void*, void (*)(void*)>>().swap(garbage);
  false_flag.reset();
  run_flag.reset();
  global_buffers.clear();
  local_arrays.clear();
  local_allocations.clear();
  address_taken.clear();
  *current_slot = saved_current;
}

// Only clears the flag and notes the break; the guarding if is opened later, by a scope_breaker
// destroyed while this scope is current.
void scope::on_break() {
  owned_variable no = bool_record(false);
  interface::tamrix_4_gpu_type_copyassign(run_flag.get(), no.get());
  no.reset();
  broken = true;
}

namespace {
// A write of the memory types in written is recorded in block: the block and those around it
// learn that they write them, and a block that writes a type for the first time follows the
// block before it (inside the same block) that writes it.
void note_written_memory(OP_SCOPE_ENTRY* block, std::uint8_t written) {
  for (OP_SCOPE_ENTRY* b = block; b != nullptr; b = b->parent_entry.get()) {
    // A block that writes a type already has every block around it writing it.
    written &= std::uint8_t(~b->written_memory);
    // Only first writes go on: with 0b011 written and 0b001 already set, 0b010 remains. A block
    // therefore becomes newest at most once per slot, and the sibling chain cannot loop.
    if (written == 0) return;
    b->written_memory |= written;
    OP_SCOPE_ENTRY* parent = b->parent_entry.get();
    if (parent == nullptr) return;
    for (int slot = 0; slot < memory_type_slots; ++slot) {
      if ((written & (1u << slot)) == 0) continue;
      // If A, B and C write the same slot in turn, B waits for A's closing and C for B's, and C
      // ends up newest.
      weak_intrusive_ptr<OP_SCOPE_ENTRY>& newest = parent->newest_writing_child[slot];
      if (newest.valid()) {
        OP_SCOPE_ENTRY* before = newest.get();
        if (before->exit.valid()) add_dependency(b, before->exit.get());
        b->writing_sibling_before[slot] = before;
      }
      newest = b;
    }
  }
}
}  // namespace

// Gives the newest child that writes the slot, passing over path: with writers A then B, path B
// yields A, any other path yields B. One step back is enough, as a child is never its own
// predecessor.
OP_SCOPE_ENTRY* closed_writing_child(OP_SCOPE_ENTRY* block, OP_SCOPE_ENTRY* path, int slot) {
  const weak_intrusive_ptr<OP_SCOPE_ENTRY>& newest = block->newest_writing_child[slot];
  if (!newest.valid()) return nullptr;
  OP_SCOPE_ENTRY* child = newest.get();
  if (child != path) return child;
  const weak_intrusive_ptr<OP_SCOPE_ENTRY>& before = child->writing_sibling_before[slot];
  return before.valid() ? before.get() : nullptr;
}

void scope::add_op(const intrusive_ptr<op_base>& op) {
  push_operand(exit.get(), op);
  add_dependency(op.get(), entry.get());
  op->recorded_in.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(entry.get()), entry->recorded_members);
  if (op_mem_deporder* m = op->as_op_mem(); m != nullptr && m->written_memory != 0)
    note_written_memory(entry.get(), m->written_memory);
}

namespace interface {
extern "C" {

void tamrix_4_register_garbage(void* pointer, void (*deleter)(void*)) {
  // The list belongs to the current scope, so registering needs an open one.
  if (!current) internal_error();
  current->garbage.emplace_back(pointer, deleter);
}

}  // extern "C"
}  // namespace interface

}  // namespace tamrix::impl
