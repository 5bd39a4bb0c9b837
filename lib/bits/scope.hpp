#pragma once
// Blocks of the kernel body while a program function is recorded.
//
// A block is a scope object on the host and a pair of marker nodes in the graph: an
// OP_SCOPE_ENTRY, whose text opens the block ("{"), and an OP_SCOPE_EXIT, whose text closes it
// ("}"). Open scopes form a stack: `current` is the innermost one, each scope knows its parent.
// Shape of a block E/X opened inside block PE/PX:
//
//   X has E as operand; E.exit names X; X.entry holds E; every node attached with add_op is an
//   operand of X and depends on E; PX has X as operand; E has PE as operand, E.parent_entry is
//   PE, E is among PE's children, E and X are recorded in PE; E depends on the block marker
//   that came before it in recording order.
//
// Everything here is used by the one thread that builds a kernel, under global_mutex.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

class OP_SCOPE_ENTRY;
class OP_SCOPE_EXIT;

// An entry's membership in its parent entry's list of children.
struct scope_child_link : varlist_core<scope_child_link> {
  explicit scope_child_link(OP_SCOPE_ENTRY* owner) noexcept : THIS(owner) {}
  static scope_child_link* member(varlist_core<scope_child_link>* n) noexcept {
    return static_cast<scope_child_link*>(n);
  }
  OP_SCOPE_ENTRY* THIS;
};

// The opening marker of a block. Never merged, never vectorised, never folded.
class OP_SCOPE_ENTRY : public virtual op_base, public varlist<OP_SCOPE_ENTRY> {
 public:
  OP_SCOPE_ENTRY();
  ~OP_SCOPE_ENTRY() override;

  bool is_pure() override { return true; }
  virtual std::int32_t hint0() { return 0; }
  virtual std::uint32_t trip_hint() { return 0xFFFFFFFFu; }
  bool is_scope_marker() override { return true; }
  OP_SCOPE_ENTRY* as_scope_entry() noexcept override { return this; }
  bool can_vectorize() override { return false; }
  std::uint64_t hash() override;
  bool equals(op_base&) override { return false; }
  void optimize_self() override {}
  std::int32_t calc_align_bits() override { return 0; }
  // Writes "{". The scheduler has ordered what is still unwritten in the enclosing block after
  // this block's "}" (order_around_block).
  void calc() override;

  std::int32_t depth = 0;
  intrusive_ptr<OP_SCOPE_ENTRY> parent_entry;
  scope_child_link child_link{this};
  weak_intrusive_ptr<OP_SCOPE_EXIT> exit;
  varlist_core<scope_link> placed_members;    // nodes the optimiser placed in this block
  varlist_core<scope_link> recorded_members;  // nodes recorded in this block
  varlist_core<scope_child_link> children;    // entries of the blocks opened directly inside

  // While the kernel records: the memory types (memory_type_bit) written in this block or in a
  // block inside it; per type (memory_type_slot), the newest block opened directly inside this
  // one that writes it, and the one of these that came before this block. Each block that writes
  // a type follows the one before it, so that an access ordered after the newest one is ordered
  // after them all.
  std::uint8_t written_memory = 0;
  std::array<weak_intrusive_ptr<OP_SCOPE_ENTRY>, memory_type_slots> newest_writing_child;
  std::array<weak_intrusive_ptr<OP_SCOPE_ENTRY>, memory_type_slots> writing_sibling_before;
};

// The newest block that writes memory type slot, opened directly inside block and closed by
// now: one that the current block lies inside (path, the child of block on the way to it) is
// still open and does not count. Null when there is none.
OP_SCOPE_ENTRY* closed_writing_child(OP_SCOPE_ENTRY* block, OP_SCOPE_ENTRY* path, int slot);

// The closing marker of a block.
class OP_SCOPE_EXIT : public virtual op_base, public varlist<OP_SCOPE_EXIT> {
 public:
  OP_SCOPE_EXIT();
  ~OP_SCOPE_EXIT() override;

  bool is_pure() override { return true; }
  bool is_scope_marker() override { return true; }
  OP_SCOPE_EXIT* as_scope_exit() noexcept override { return this; }
  bool can_vectorize() override { return false; }
  std::uint64_t hash() override;
  bool equals(op_base&) override { return false; }
  // Drops duplicate operands, then every operand that only computes a value (pure, writing no
  // register of a variable, not a block marker). What stays: the block's entry, the exits of
  // nested blocks, side effects and register writes.
  void optimize_self() override;
  std::int32_t calc_align_bits() override { return 0; }
  // Writes "}".
  void calc() override;

  intrusive_ptr<OP_SCOPE_ENTRY> entry;
  bool open = true;
};

// The entry of an if block: operand 0 is the condition. Head "if (" condition ")" and "{".
class OP_IF_ENTRY : public OP_SCOPE_ENTRY {
 public:
  ~OP_IF_ENTRY() override;
  void calc() override;

  // For an else-if branch: the value telling that no earlier branch of the chain was taken.
  intrusive_ptr<op_base> chain_condition;
};

// The entry of a loop block: the scheduler enters loops as late and leaves them as early as it
// can. The loops give their entries the head texts.
class op_loop_entry : public OP_SCOPE_ENTRY {
 public:
  // Index of the operand holding the loop's run flag once a break has been recorded (the head
  // then also tests it), else -1.
  int stop_flag_operand = -1;
};

// The innermost block that encloses both blocks (null: none, the level outside all blocks); a
// null argument yields the other.
OP_SCOPE_ENTRY* common_scope(OP_SCOPE_ENTRY* a, OP_SCOPE_ENTRY* b);

class scope;
class gpu_writer_base_impl;

// A bool variable record owned by a scope.
struct owned_variable_deleter {
  void operator()(gpu_writer_base_impl* record) const noexcept;
};
using owned_variable = std::unique_ptr<gpu_writer_base_impl, owned_variable_deleter>;

// The innermost open scope; null when none is open.
extern scope* current;
// The most recently opened entry or closed exit: order_marker chains the block markers in
// recording order, last_marker tells else-if which block was closed last.
extern weak_intrusive_ptr<op_base> order_marker;
extern weak_intrusive_ptr<op_base> last_marker;

class scope_breaker {
 public:
  scope_breaker() = default;
  scope_breaker(const scope_breaker&) = delete;
  scope_breaker& operator=(const scope_breaker&) = delete;
  // Re-enters a broken parent: the rest of it goes into an if block on its run flag.
  ~scope_breaker();

  // Set only for the automatic if scope that guards the rest of a broken parent.
  bool is_breaker_if = false;
};

// The graph side of a scope: its two markers and its place in recording order.
class scope_bare : public varlist<scope_bare> {
 public:
  // Opens the block: links its markers to the current scope's (see the shape above) and makes
  // it the latest block marker. Does not change `current`.
  scope_bare(const intrusive_ptr<OP_SCOPE_ENTRY>& entry, const intrusive_ptr<OP_SCOPE_EXIT>& exit);
  // Closes the block: its exit becomes the newest closed exit and the latest block marker.
  ~scope_bare();
  scope_bare(const scope_bare&) = delete;
  scope_bare& operator=(const scope_bare&) = delete;

  intrusive_ptr<OP_SCOPE_ENTRY> entry;
  intrusive_ptr<OP_SCOPE_EXIT> exit;
  weak_intrusive_ptr<op_base> saved_order_marker;
  std::uint32_t scope_serial = 0;  // the generation state's scope_counter after opening
};

class scope : public scope_breaker, public scope_bare {
 public:
  // A plain block with new markers.
  scope();
  // A block with markers the caller built (if and loop blocks).
  scope(const intrusive_ptr<OP_SCOPE_ENTRY>& entry, const intrusive_ptr<OP_SCOPE_EXIT>& exit);
  // Marks the block as left early: its run flag becomes false.
  virtual void on_break();
  // Closes the block; scopes close strictly in reverse order of opening.
  virtual ~scope();

  // Attaches a node to this block: the block's exit follows it, it follows the block's entry,
  // and it is recorded in the block.
  void add_op(const intrusive_ptr<op_base>& op);

  scope* parent = nullptr;
  scope* saved_current = nullptr;
  scope** current_slot = nullptr;
  std::vector<std::shared_ptr<void>> local_allocations;
  // Ranges of local and private arrays whose address was taken: a pointer may reach them until
  // the kernel ends, so they go to the enclosing block and no barrier gives them back.
  std::vector<std::shared_ptr<void>> address_taken;
  // Placeholders carrying the descriptions of the local arrays accessed in this block.
  std::vector<intrusive_ptr<resource_impl>> local_arrays;
  // The global resources accessed in this block.
  std::vector<intrusive_ptr<resource_impl>> global_buffers;
  owned_variable run_flag;    // true; false once a nested block left this one early
  owned_variable false_flag;  // the constant false: condition of a break's dead rest
  bool broken = false;
  // The automatic if block that guards the rest of this block after a break or continue.
  std::unique_ptr<scope> break_if;
  // The block is the rest after a break or continue, which never runs.
  bool dead_rest = false;
  // Objects handed over with their deleters; deleted oldest first when the block closes.
  std::vector<std::pair<void*, void (*)(void*)>> garbage;
};

// Before a block opens: every live variable record whose value is neither an OP_COPY nor read
// through memory gets a copy of its value as its own register.
void copy_live_variables();

// Opens an if block on cond (a bool value) and stores it in holder.
void open_if_scope(std::unique_ptr<scope>& holder, const intrusive_ptr<op_base>& cond);

namespace interface {
extern "C" {
// Hands an object to the current block, which calls deleter(pointer) when it closes. A block must
// be open.
void tamrix_4_register_garbage(void* pointer, void (*deleter)(void*));
}
}  // namespace interface

}  // namespace tamrix::impl
