// The host record of a kernel variable and the exports that create, assign, convert and delete
// values; the binding of a variable to an element of memory.
//
// Every GPU value object of the header layer owns one gpu_writer_base_impl while a program
// function is recorded. The record holds the node of the variable's current value, or, for a
// variable bound to an element of memory, the reference through which reads and writes become
// memory accesses. Everything here runs on the one thread that builds a kernel, under
// global_mutex (the deletion exports take it themselves).
#pragma once

#include <cstdint>
#include <memory>

#include "bits/debug.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

// The number of a variable record: from a process-wide counter, the first record gets 1.
class gwb_id {
 public:
  gwb_id() noexcept : id(++counter) {}
  gwb_id(const gwb_id&) = delete;
  gwb_id& operator=(const gwb_id&) = delete;

  std::int32_t id;

 private:
  static std::int32_t counter;
};

// A non-owning reference to an open scope that can tell whether the scope is still open: a
// closed scope, or another scope built later at the same address, is never handed out.
class open_scope_ref {
 public:
  open_scope_ref() = default;
  explicit open_scope_ref(scope* s) noexcept;

  // The scope while it is open, else null.
  scope* get() const noexcept;
  void reset() noexcept { *this = open_scope_ref(); }

 private:
  scope* ptr = nullptr;
  std::uint32_t serial = 0;
};

// Membership of a variable record in the list of those not bound to memory, which every block
// opening walks (copy_live_variables): the element references a kernel makes live as long as the
// kernel's recording, and walking them all at each opening made recording quadratic. A record
// leaves the list when the walk finds it bound (a record never loses its binding).
class unbound_record : public varlist<unbound_record> {};

class gpu_writer_base_impl : public varlist<gpu_writer_base_impl>, public gwb_id, public unbound_record {
 public:
  // A record without value, in the current scope.
  gpu_writer_base_impl();
  gpu_writer_base_impl(const gpu_writer_base_impl&) = delete;
  gpu_writer_base_impl& operator=(const gpu_writer_base_impl&) = delete;
  ~gpu_writer_base_impl();

  // The variable's value: the element read through memref when set (a new read each time),
  // else the value node (null for a record that never received a value).
  op_ptr read();

  // Makes v the variable's new value by the assignment rule across nested scopes; v is updated
  // to the newest node that writes its register. A record bound to memory writes the element.
  void assign(op_ptr& v);

  // The loop (a scope) made for this variable: owned by the record, closed when the record dies
  // or another loop replaces it. loop() reads it back while it is open.
  void set_owned_loop(std::unique_ptr<scope> l);
  scope* loop() const noexcept { return loop_.get(); }
  // Copies another record's loop reference (only while that loop is open).
  void copy_loop_from(const gpu_writer_base_impl& other) noexcept { loop_ = other.loop_; }

  value_link value{this};
  weak_intrusive_ptr<OP_SCOPE_ENTRY> scope_entry;
  scope* home_scope = nullptr;
  bool anchored = false;
  std::unique_ptr<scope> owned_loop;
  std::shared_ptr<resource_ref_impl_base> memref;  // once set, kept for the record's life

 private:
  void first_assignment(const op_ptr& v);
  open_scope_ref home_ref;
  open_scope_ref loop_;
};

// Turns the record into a reference to the element of resource at position pos plus offset
// bytes; element_size must be 1, 2, 4 or 8. The record's value type becomes the element type.
void make_resource_ref(gpu_writer_base_impl& record, const op_ptr& pos, std::uint64_t offset,
                       const intrusive_ptr<resource_impl>& resource, std::uint32_t element_size,
                       bool aligned);

// The makeref operation of the type descriptors, for a type of the given width: binds *target to
// the element offset bytes after pos in a record of size bytes. A null resource becomes the
// memory that pointers of pos's kind reach.
void makeref_common(unsigned int width, const op_ptr& pos, std::uint64_t offset,
                    std::uint32_t size, intrusive_ptr<resource_impl>& resource,
                    std::uint32_t elesize, gpu_writer_base_impl** target);

// A new variable of the indexed type whose value is node: a temporary record holds the node and
// the new one is assigned from it, as a program function assigns one value to another.
owned_variable value_from_op(int type_index, const op_ptr& node);
// A new bool record holding the constant.
owned_variable bool_record(bool value);

// The descriptor of a type index from the interface; outside 0-47 an "error: ..." message and
// EX::syntax.
const gpu_ti_base* type_from_index(int index);

// ---------------------------------------------------------------------------------------------
// Conditionals and loops.

// The handle of an if branch: deleting it closes the branch's block.
class gpu_if_impl {
 public:
  std::unique_ptr<scope> block;
};

// A loop block. Break and continue are recorded without jumps: they clear the run flags of the
// blocks they leave, and the rest of each of those blocks goes into an if block on its flag.
class loop_impl : public scope {
 public:
  // Opens the block and makes it the innermost loop; stop is the loop's own run flag, made in the
  // enclosing block (the head tests it once a break was recorded). file may be null.
  loop_impl(const char* file, int line, const intrusive_ptr<OP_SCOPE_ENTRY>& entry,
            const intrusive_ptr<OP_SCOPE_EXIT>& exit, owned_variable stop);
  ~loop_impl() override;

  // Leaves the loop from the current block (the loop's own block or one nested in it).
  void gpu_break();
  // Skips the rest of this iteration; the next one starts.
  void gpu_continue();

  loop_impl* previous_loop = nullptr;
  loop_impl** current_loop_slot = nullptr;

 protected:
  // Clears the loop's run flag: the head fails at the next test whatever the loop variable holds.
  void stop_loop();

 private:
  void make_rest_dead();
  // The current block lies in the dead rest after a break or continue of this loop.
  bool in_dead_rest() const;
  owned_variable stop_flag;
};

// The innermost open loop; null when none is open.
extern loop_impl* current_loop;

// A counted loop: head "for (; " variable comparison bound ";)", increment at the end of the body.
class forloop_impl : public loop_impl {
 public:
  forloop_impl(const intrusive_ptr<OP_SCOPE_ENTRY>& entry, const intrusive_ptr<OP_SCOPE_EXIT>& exit,
               owned_variable stop);
  void on_break() override;
  ~forloop_impl() override;

  gpu_writer_base_impl* loop_var = nullptr;  // not owned
  intrusive_ptr<op_base> bound;               // copy of the bound taken when the loop was made
  intrusive_ptr<op_base> step;                // copy of the step
  std::int32_t cmp = 0;                       // 0 "<", 1 "<=", 2 ">", 3 ">=", 4 "==", 5 "!="
};

// A flag loop: head "while (" flag ")".
class infinite_loop_impl : public loop_impl {
 public:
  infinite_loop_impl(const char* file, int line, const intrusive_ptr<OP_SCOPE_ENTRY>& entry,
                     const intrusive_ptr<OP_SCOPE_EXIT>& exit, owned_variable stop,
                     owned_variable condition);
  void on_break() override;
  ~infinite_loop_impl() override;

  owned_variable loop_condition;
  bool do_continue = true;
};

// The entry of a flag loop: operand 0 is the loop's condition.
class OP_LOOP_ENTRY : public op_loop_entry {
 public:
  void calc() override;
};

// The entry of a counted loop: operand 0 the loop variable, operand 1 the bound.
class OP_FORLOOP_ENTRY : public op_loop_entry {
 public:
  std::uint32_t trip_hint() override;
  void calc() override;

  std::int32_t cmp = 0;
};

namespace interface {
extern "C" {
// Creation, conversion and assignment take no lock (they run inside the build's) and end the
// process on any exception, except that a call while this thread builds no kernel is refused
// (EX::syntax passes to the caller; see require_recording_thread). An empty record
// (tamrix_4_gpu_type_new_impl) records nothing and is refused only on another thread during a
// build.
gpu_writer_base_impl* tamrix_4_gpu_type_new_impl();
// A constant of the indexed type read from the host value's bytes (native order; a bool is a
// byte compared with 0; pointers are 8 bytes). Debug scalar types end in internal_error.
gpu_writer_base_impl* tamrix_4_gpu_type_assign(const void* bytes, int type_index);
// An uninitialised value; scope is the memory scope of a pointer type.
gpu_writer_base_impl* tamrix_4_gpu_type_uninit(int type_index, std::int32_t scope);
// The record's value converted to a plain scalar type (others end in internal_error).
gpu_writer_base_impl* tamrix_4_gpu_type_convert(gpu_writer_base_impl* record, int type_index);
// Assigns the source's value to the destination and copies its loop reference.
void tamrix_4_gpu_type_copyassign(gpu_writer_base_impl* destination,
                                  gpu_writer_base_impl* source);

// Deletion: null does nothing; global_mutex is taken while it exists.

void tamrix_4_delete_gpu_writer_base_impl(gpu_writer_base_impl* record);
void tamrix_4_delete_loop_impl(scope* loop);
void tamrix_4_delete_resource_base(resource_impl* resource);

// Control flow. The creating exports end the process on any exception, except the refusal of a
// block opened while this thread builds no kernel (EX::syntax passes to the caller).
gpu_if_impl* tamrix_4_if_create(const char* file, int line, gpu_writer_base_impl* cond);
gpu_if_impl* tamrix_4_elseif_create(const char* file, int line,
                                    gpu_writer_base_impl* cond);
void tamrix_4_delete_gpu_if_impl(gpu_if_impl* handle);
errno_type tamrix_4E_loop_make(gpu_writer_base_impl* var, gpu_writer_base_impl* bound,
                               gpu_writer_base_impl* step, int cmp) noexcept;
infinite_loop_impl* tamrix_4_infloop_create(const char* file, int line,
                                            gpu_writer_base_impl* init);
bool tamrix_4_infloop_do_continue(infinite_loop_impl* loop) noexcept;
void tamrix_4_infloop_end_body(infinite_loop_impl* loop) noexcept;
void tamrix_4_infloop_set_next(infinite_loop_impl* loop, gpu_writer_base_impl* next) noexcept;
errno_type tamrix_4E_loop_break(gpu_writer_base_impl* var) noexcept;
errno_type tamrix_4E_loop_continue(gpu_writer_base_impl* var) noexcept;
gpu_writer_base_impl* tamrix_4_loop_access() noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
