#include "bits/il_writer_utils.hpp"

#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "bits/debug.hpp"
#include "bits/env.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/kernel.hpp"
#include "bits/struct.hpp"

namespace tamrix::impl {

std::int32_t gwb_id::counter = 0;

// ---------------------------------------------------------------------------------------------
// open_scope_ref

open_scope_ref::open_scope_ref(scope* s) noexcept : ptr(s), serial(s ? s->scope_serial : 0) {}

scope* open_scope_ref::get() const noexcept {
  if (ptr == nullptr) return nullptr;
  // Compare addresses first: the scope may be gone, and only a live one is looked at.
  const scope_bare* wanted = ptr;
  scope_bare* found = nullptr;
  varlist<scope_bare>::for_each_newest_first([&](scope_bare* s) {
    if (s == wanted) found = s;
  });
  if (found == nullptr || found->scope_serial != serial) return nullptr;
  return ptr;
}

// ---------------------------------------------------------------------------------------------
// The record

namespace {

scope& require_current_scope() {
  if (current == nullptr) {
    message_stream(1) << "error: kernel variables can only be used while a kernel is being"
                         " recorded (there is no open block).";
    throw EX::syntax();
  }
  return *current;
}

}  // namespace

gpu_writer_base_impl::gpu_writer_base_impl() {
  if (scope* s = current) {
    scope_entry = s->entry.get();
    home_scope = s;
    home_ref = open_scope_ref(s);
  }
}

gpu_writer_base_impl::~gpu_writer_base_impl() {
  memref.reset();
  owned_loop.reset();
  loop_.reset();
  scope_entry.reset();
  value_link_assign_op(value, nullptr);
}

op_ptr gpu_writer_base_impl::read() {
  if (memref) return memref->read();
  return value.node();
}

void gpu_writer_base_impl::set_owned_loop(std::unique_ptr<scope> l) {
  owned_loop = std::move(l);
  loop_ = open_scope_ref(owned_loop.get());
}

// A record that never had a value takes its first one in the current scope, as if it had been
// created there.
void gpu_writer_base_impl::first_assignment(const op_ptr& v) {
  scope& here = require_current_scope();
  value_link_assign(value, make_op_copy(v));
  home_scope = &here;
  home_ref = open_scope_ref(&here);
  anchored = false;
  scope_entry = here.entry.get();
}

void gpu_writer_base_impl::assign(op_ptr& v) {
  // 1. The newest node that writes v's register.
  while (v->refs_replace.linked()) v = replace_link::member(v->refs_replace.prev)->THIS;

  // 2. A reference to memory writes the element.
  if (memref) {
    memref->write(v);
    return;
  }
  if (!value) {
    first_assignment(v);
    return;
  }
  // 3. A variable assigned its own value keeps it: a copy of a register into itself would have
  // to be written both before and after the block's readers of the old value.
  if (v == value.node()) return;

  scope& here = require_current_scope();
  OP_SCOPE_ENTRY* const here_entry = here.entry.get();

  // 4. Same scope, or anchor the earlier value in the home scope.
  bool same = false;
  if (!anchored) {
    if (scope_entry.get() == here_entry) {
      same = true;
    } else {
      scope* home = home_ref.get();
      if (home == nullptr) {
        message_stream(1) << "error: a kernel variable was assigned after the block it was"
                             " created in had been closed.";
        throw EX::syntax();
      }
      home->add_op(value.node());
      anchored = true;
    }
  }

  // 5. The old value.
  const op_ptr old = value.node();

  if (same) {
    // 6. A fresh register.
    value_link_assign(value, make_op_copy(v));
  } else {
    // 7. A copy that writes the old value's register, recorded here.
    const op_ptr c = make_op_copy(v);
    value_link_assign(value, c);
    const std::uint32_t w = c->seq_no;
    replace_link_assign(c->replace, old);
    here.add_op(c);

    // 8. Readers of the old value in the blocks between the variable's block and this one read
    // a copy placed at the start of their block instead, and are written before the inner
    // block opens.
    if (scope_entry.get() != here_entry) {
      std::vector<scope*> chain;  // innermost first
      for (scope* s = &here; s != nullptr; s = s->parent) chain.push_back(s);
      op_ptr t = old;
      for (std::size_t k = chain.size(); k-- > 0;) {
        scope* s = chain[k];
        const std::uint32_t l = s->entry->seq_no;
        if (l < scope_entry.get()->seq_no) continue;
        const bool innermost = s == &here;
        OP_SCOPE_ENTRY* const inner_entry = innermost ? nullptr : chain[k - 1]->entry.get();
        const std::uint32_t u = innermost ? w : inner_entry->seq_no;

        auto in_range = [&](op_base* x) {
          return l < x->seq_no && x->seq_no < u && !x->is_scope_marker();
        };
        std::vector<operand_link*> readers;
        walk_oldest_first(old->refs_op, &operand_link::member, [&](operand_link* link) {
          if (in_range(link->THIS)) readers.push_back(link);
        });
        const bool holder_condition = innermost && old->refs_holder.linked() &&
                                      l < old->seq_no && old->seq_no < w &&
                                      !old->is_scope_marker() && !old->recorded_in.is_set();
        if (readers.empty() && !holder_condition) continue;

        const op_ptr copy = make_op_copy(t);
        replace_link_assign(copy->replace, t);
        copy->seq_no = l + 1;
        s->add_op(copy);
        replace_link_assign(c->replace, copy);

        for (operand_link* link : readers) {
          op_base* x = link->THIS;
          if (x == copy.get()) continue;
          put_back_to_stage0(old.get());
          operand_link_assign(*link, copy);
          if (!innermost) add_dependency(inner_entry, x);
        }
        if (holder_condition) {
          std::vector<value_link*> holders;
          walk_oldest_first(old->refs_holder, &value_link::member,
                            [&](value_link* link) { holders.push_back(link); });
          for (value_link* link : holders) value_link_assign(*link, copy);
        }
        t = copy;
      }
    }
  }

  // 9. The variable now lives in this block.
  scope_entry = here_entry;
}

// ---------------------------------------------------------------------------------------------
// Memory references

namespace {

void require_element_size(std::uint32_t elesize) {
  if (elesize != 1 && elesize != 2 && elesize != 4 && elesize != 8) {
    message_stream(1) << "error: the elements of memory a variable is bound to must be 1, 2, 4"
                         " or 8 bytes wide, not "
                      << elesize << ".";
    throw EX::syntax();
  }
}

}  // namespace

void make_resource_ref(gpu_writer_base_impl& record, const op_ptr& p, std::uint64_t offset,
                       const intrusive_ptr<resource_impl>& resource, std::uint32_t e,
                       bool aligned) {
  require_element_size(e);

  // The element type: the value's, or, for a record that is already a reference, its type.
  const gpu_ti_base* element_type = nullptr;
  if (record.value)
    element_type = record.value->type_info();
  else if (auto* ref = dynamic_cast<sitem_ti_ref*>(record.memref.get()))
    element_type = ref->type;
  if (element_type == nullptr) {
    message_stream(1) << "error: a kernel variable without a value cannot be bound to memory.";
    throw EX::syntax();
  }

  const gpu_ti_base* index_type = p->type_info();
  if (index_type->is_pointer())
    index_type = p->pointer_scope == 2 ? static_cast<const gpu_ti_base*>(&gpu_ti<long long>::info)
                                       : &gpu_ti<int>::info;
  const op_ptr pos(new OP_ADD(p, index_type->create_constant(std::uint32_t(offset) / e)));
  if (pos->type_info()->width() == 4)
    assert(pos->type_info() == &gpu_ti<uint>::info || sizeof(void*) == 4);

  record.memref = std::make_shared<sitem_ti_ref>(pos, aligned, element_type, resource, e);
  value_link_assign_op(record.value, nullptr);
}

void makeref_common(unsigned int width, const op_ptr& pos, std::uint64_t offset,
                    std::uint32_t size, intrusive_ptr<resource_impl>& resource,
                    std::uint32_t elesize, gpu_writer_base_impl** target) {
  require_element_size(elesize);
  assert(offset % elesize == 0);
  const bool aligned = width == 1 || (offset % width == 0 && size % width == 0);
  if (!resource)
    resource = get_ptr_resource_info(pos->type_info()->pointee_type(), pos->pointer_scope);
  make_resource_ref(**target, pos, offset, resource, elesize, aligned);
}

const gpu_ti_base* type_from_index(int index) {
  if (index < 0 || index >= type_index_count) {
    message_stream(1) << "error: type index " << index << " is not one of 0 to "
                      << type_index_count - 1 << ".";
    throw EX::syntax();
  }
  return type_index_table[index];
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace {

template <class T>
op_ptr constant_from_bytes(const void* bytes) {
  if constexpr (std::is_same_v<T, bool>) {
    // The host byte may hold any value: compared with 0, never read as a bool.
    unsigned char b;
    std::memcpy(&b, bytes, 1);
    return op_ptr(new OP_ASSIGN<bool>(b != 0));
  } else {
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return op_ptr(new OP_ASSIGN<T>(v));
  }
}

template <class T>
op_ptr pointer_constant_from_bytes(const void* bytes) {
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return op_ptr(new OP_ASSIGN<T>(v));
}

op_ptr constant_of(const gpu_ti_base* d, const void* bytes) {
#define TAMRIX_CONSTANT_CASE(T)                                                           \
  if (d == &gpu_ti<T>::info) return constant_from_bytes<T>(bytes);                        \
  if (d == &gpu_ti<T*>::info) return pointer_constant_from_bytes<T*>(bytes);              \
  if (d == &gpu_ti<checknan<T>*>::info) return pointer_constant_from_bytes<checknan<T>*>(bytes);
  TAMRIX_FOR_EACH_SCALAR(TAMRIX_CONSTANT_CASE)
#undef TAMRIX_CONSTANT_CASE
  internal_error();  // the debug scalar types have no constants
}

op_ptr convert_to(const gpu_ti_base* d, const op_ptr& x) {
#define TAMRIX_CONVERT_CASE(T) \
  if (d == &gpu_ti<T>::info) return op_ptr(new OP_CONVERT<T>(x));
  TAMRIX_FOR_EACH_SCALAR(TAMRIX_CONVERT_CASE)
#undef TAMRIX_CONVERT_CASE
  internal_error();  // debug and pointer types
}

gpu_writer_base_impl* record_with(const op_ptr& node) {
  auto* record = new gpu_writer_base_impl();
  value_link_assign(record->value, node);
  return record;
}

}  // namespace

namespace interface {

// The recording exports refuse a call while this thread builds no kernel (an empty record, which
// records nothing, is refused only on another thread during a build); anything else their bodies
// throw ends the process, as before.
gpu_writer_base_impl* tamrix_4_gpu_type_new_impl() {
  refuse_foreign_recording("A kernel value");
  return []() noexcept { return new gpu_writer_base_impl(); }();
}

gpu_writer_base_impl* tamrix_4_gpu_type_assign(const void* bytes, int type_index) {
  require_recording_thread(type_index);
  return [&]() noexcept {
    const gpu_ti_base* d = type_from_index(type_index);
    return record_with(constant_of(d, bytes));
  }();
}

gpu_writer_base_impl* tamrix_4_gpu_type_uninit(int type_index, std::int32_t scope) {
  if (!recording_here()) {
    // The prototype a structure's member table is read from declares its values wherever the
    // table is first needed (a buffer of structures made on the host, say); it records nothing.
    if (sitem_entry::frame_begin.load(std::memory_order_relaxed) != nullptr)
      refuse_foreign_recording("A structure's member table");
    else
      require_recording_thread(type_index);
  }
  return [&]() noexcept {
    const gpu_ti_base* d = type_from_index(type_index);
    op_ptr node(new OP_UNINITIALIZED());
    node->checknan_flag = false;
    add_name(node.get(), "uninitialized");
    node->set_type_info(d);
    if (d->is_pointer()) node->pointer_scope = scope;
    return record_with(node);
  }();
}

gpu_writer_base_impl* tamrix_4_gpu_type_convert(gpu_writer_base_impl* record, int type_index) {
  require_recording_thread("convert()");
  return [&]() noexcept {
    const gpu_ti_base* d = type_from_index(type_index);
    const op_ptr x = record->read();
    return record_with(convert_to(d, x));
  }();
}

void tamrix_4_gpu_type_copyassign(gpu_writer_base_impl* destination,
                                  gpu_writer_base_impl* source) {
  require_recording_thread("An assignment of a gpu_type");
  [&]() noexcept {
    op_ptr v = source->read();
    destination->assign(v);
    destination->copy_loop_from(*source);
  }();
}

void tamrix_4_delete_gpu_writer_base_impl(gpu_writer_base_impl* record) {
  global_lock lock(global_lock::if_alive);
  delete record;
}

void tamrix_4_delete_loop_impl(scope* loop) {
  global_lock lock(global_lock::if_alive);
  delete loop;
}

void tamrix_4_delete_resource_base(resource_impl* resource) {
  global_lock lock;
  if (resource != nullptr) intrusive_ptr_release(resource);
}

}  // namespace interface

}  // namespace tamrix::impl

// ---------------------------------------------------------------------------------------------
// Conditionals and loops

namespace tamrix::impl {

loop_impl* current_loop = nullptr;

owned_variable value_from_op(int type_index, const op_ptr& node) {
  owned_variable r(interface::tamrix_4_gpu_type_uninit(type_index, 0));
  owned_variable t(record_with(node));
  interface::tamrix_4_gpu_type_copyassign(r.get(), t.get());
  return r;
}

constexpr int bool_index = 16;

owned_variable bool_record(bool value) {
  const unsigned char byte = value ? 1 : 0;
  return owned_variable(interface::tamrix_4_gpu_type_assign(&byte, bool_index));
}

namespace {

// A new uninitialised bool record holding a copy of node.
owned_variable bool_record_of(const op_ptr& node) { return value_from_op(bool_index, node); }

// A new uninitialised bool record holding !a.
owned_variable bool_not(gpu_writer_base_impl* a) {
  owned_variable r(interface::tamrix_4_gpu_type_uninit(bool_index, 0));
  interface::tamrix_4_gpu_type_op1(op1_code(5), r.get(), a);
  return r;
}

// A new uninitialised bool record holding a && b.
owned_variable bool_and(gpu_writer_base_impl* a, gpu_writer_base_impl* b) {
  owned_variable r(interface::tamrix_4_gpu_type_uninit(bool_index, 0));
  interface::tamrix_4_gpu_type_op2(op2_code(4), r.get(), a, b);
  return r;
}

std::string location_name(const char* file, int line) {
  return boost::filesystem::path(file).filename().string() + ": " +
         std::to_string(static_cast<std::uint32_t>(line));
}

// Loads operand i once so that its statement comes before the head line.
void preload(op_base& node, std::size_t i) { (void)node.ops[i]->load(); }

void head_end(op_base& entry) {
  std::ostream& body = gen_state().body;
  if (!entry.name_list.empty() && optimize_flag) body << "   // " << names_comment(entry);
  body << std::endl;
}

const char* comparison_text(std::int32_t cmp) {
  static const char* const texts[] = {"<", "<=", ">", ">=", "==", "!="};
  if (cmp < 0 || cmp > 5) internal_error();
  return texts[cmp];
}

// The entry's operand 0 becomes the node the variable holds now.
void retarget_operand0(OP_SCOPE_ENTRY& entry, const op_ptr& node) {
  op_base* before = entry.ops[0].get();
  operand_link_assign(entry.ops[0], node);
  if (before->optimisation_stage != 0) put_back_to_stage0(before);
}

// Ends the process from the non-throwing export: the message is reported first.
[[noreturn]] void elseif_mismatch() {
  message_stream(1) << "TAMRIX: gpu_elseif mismatch!";
  throw EX::syntax();
}

// Minus one in type t. In an unsigned type it is minus one of the signed type converted, i.e.
// all bits set; the conversion is made here (2^64 saturates to all bits set in every width).
op_ptr minus_one_of(const gpu_ti_base& t) {
  if (t.is_float() || t.signed_type() == &t) return t.create_constant(-1.0);
  return t.create_constant(18446744073709551616.0);
}

loop_impl& find_loop(gpu_writer_base_impl* var) {
  scope* s = var != nullptr ? var->loop() : current_loop;
  if (s == nullptr) {
    message_stream(1) << "error: Using gpu_break outside loop!";
    throw EX::syntax();
  }
  return static_cast<loop_impl&>(*s);
}

}  // namespace

// ---- loops

loop_impl::loop_impl(const char* file, int line, const intrusive_ptr<OP_SCOPE_ENTRY>& e,
                     const intrusive_ptr<OP_SCOPE_EXIT>& x, owned_variable stop)
    : scope(e, x), previous_loop(current_loop), current_loop_slot(&current_loop),
      stop_flag(std::move(stop)) {
  current_loop = this;
  if (file != nullptr) add_name(e.get(), location_name(file, line));
}

loop_impl::~loop_impl() = default;

void loop_impl::stop_loop() {
  auto* e = static_cast<op_loop_entry*>(entry.get());
  if (e->stop_flag_operand < 0) {
    e->stop_flag_operand = static_cast<int>(e->ops.size());
    push_operand(e, stop_flag->read());
  }
  owned_variable no = bool_record(false);
  interface::tamrix_4_gpu_type_copyassign(stop_flag.get(), no.get());
}

void loop_impl::make_rest_dead() {
  const weak_intrusive_ptr<op_base> saved = last_marker;
  std::unique_ptr<scope> guard;
  open_if_scope(guard, current->false_flag->read());
  guard->dead_rest = true;
  scope* here = current->parent;
  // Directly in the loop's own block nothing nested was left: closing the dead rest must not
  // put the rest of the loop (its increment) under its run flag.
  if (here == this) guard->is_breaker_if = true;
  here->break_if = std::move(guard);
  last_marker = saved;
}

bool loop_impl::in_dead_rest() const {
  for (const scope* s = current; s != nullptr && s != this; s = s->parent)
    if (s->dead_rest) return true;
  return false;
}

void loop_impl::gpu_break() {
  // After an earlier break or continue nothing runs: a further one changes nothing (and would
  // take the block around the dead rest for one that was left).
  if (in_dead_rest()) return;
  if (current == this) {
    on_break();
  } else {
    scope* s = current;
    do {
      s = s->parent;
      s->on_break();
    } while (s != this);
  }
  check_assertion(current->break_if.get() == nullptr, "lib/bits/il_writer_utils", 78,
                  "current->break_if.get() == nullptr", "void tamrix::impl::loop_impl::gpu_break()",
                  "lib/bits/il_writer_utils");
  make_rest_dead();
}

void loop_impl::gpu_continue() {
  if (in_dead_rest()) return;
  if (current != this) {
    for (scope* s = current->parent; s != this; s = s->parent) s->on_break();
    scope::on_break();
  }
  check_assertion(current->break_if.get() == nullptr, "lib/bits/il_writer_utils", 97,
                  "current->break_if.get() == nullptr",
                  "void tamrix::impl::loop_impl::gpu_continue()", "lib/bits/il_writer_utils");
  make_rest_dead();
}

forloop_impl::forloop_impl(const intrusive_ptr<OP_SCOPE_ENTRY>& e,
                           const intrusive_ptr<OP_SCOPE_EXIT>& x, owned_variable stop)
    : loop_impl(nullptr, 0, e, x, std::move(stop)) {}

void forloop_impl::on_break() {
  if (cmp < 0 || cmp > 5) internal_error();
  if (cmp == 4) {
    message_stream(1) << "Sorry, not supported: for loops with operator ==";
    throw EX::syntax();
  }
  op_ptr v;
  if (cmp == 1 || cmp == 3) {
    v = make_op_copy(bound);
  } else {
    const op_ptr minus_one = minus_one_of(*step->type_info());
    v = op_ptr(new OP_ADD(bound, op_ptr(new OP_MUL(step, minus_one))));
  }
  loop_var->assign(v);
  stop_loop();
  scope::on_break();
}

forloop_impl::~forloop_impl() {
  if (break_if) {
    std::unique_ptr<scope> guard = std::move(break_if);
    guard.reset();
  }
  op_ptr v(new OP_ADD(loop_var->read(), step));
  loop_var->assign(v);
  *current_loop_slot = previous_loop;
}

infinite_loop_impl::infinite_loop_impl(const char* file, int line,
                                       const intrusive_ptr<OP_SCOPE_ENTRY>& e,
                                       const intrusive_ptr<OP_SCOPE_EXIT>& x, owned_variable stop,
                                       owned_variable condition)
    : loop_impl(file, line, e, x, std::move(stop)), loop_condition(std::move(condition)) {}

void infinite_loop_impl::on_break() {
  owned_variable no = bool_record(false);
  interface::tamrix_4_gpu_type_copyassign(loop_condition.get(), no.get());
  no.reset();
  stop_loop();
  scope::on_break();
}

infinite_loop_impl::~infinite_loop_impl() {
  if (break_if) {
    std::unique_ptr<scope> guard = std::move(break_if);
    guard.reset();
  }
  *current_loop_slot = previous_loop;
}

void OP_LOOP_ENTRY::calc() {
  preload(*this, 0);
  std::ostream& body = gen_state().body;
  body << "while (" << ops[0]->load();
  if (stop_flag_operand >= 0) body << " && " << ops[stop_flag_operand]->load();
  body << ")";
  head_end(*this);
  OP_SCOPE_ENTRY::calc();
}

std::uint32_t OP_FORLOOP_ENTRY::trip_hint() {
  op_base* b = ops[1].get();
  if (cmp == 0 && b->type_info()->is_unsigned()) {
    if (auto* c = constant_node(b); c != nullptr && c->to_uint() == 0) return 0;
  }
  return 0xFFFFFFFFu;
}

void OP_FORLOOP_ENTRY::calc() {
  preload(*this, 0);
  preload(*this, 1);
  if (stop_flag_operand >= 0) preload(*this, static_cast<std::size_t>(stop_flag_operand));
  std::ostream& body = gen_state().body;
  body << "for (; " << ops[0]->load() << comparison_text(cmp) << ops[1]->load();
  if (stop_flag_operand >= 0) body << " && " << ops[stop_flag_operand]->load();
  body << ";)";
  head_end(*this);
  OP_SCOPE_ENTRY::calc();
}

// ---- exports

namespace interface {

gpu_if_impl* tamrix_4_if_create(const char* file, int line, gpu_writer_base_impl* cond) {
  require_recording_thread("tamrix_if");
  return [&]() noexcept {
    auto* holder = new gpu_if_impl();
    const op_ptr node = cond->read();
    open_if_scope(holder->block, node);
    add_name(holder->block->entry.get(), location_name(file, line));
    return holder;
  }();
}

gpu_if_impl* tamrix_4_elseif_create(const char* file, int line, gpu_writer_base_impl* cond) {
  require_recording_thread("tamrix_elseif");
  return [&]() noexcept {
    const op_ptr t = cond->read();
    op_base* m = last_marker.get();
    auto* x = m != nullptr ? m->as_scope_exit() : nullptr;
    OP_IF_ENTRY* previous = x != nullptr ? dynamic_cast<OP_IF_ENTRY*>(x->entry.get()) : nullptr;
    if (previous == nullptr) elseif_mismatch();
    // No earlier branch taken: !c for the second branch, !c && k for later ones.
    owned_variable c = bool_record_of(previous->ops[0].ptr);
    owned_variable n = bool_not(c.get());
    c.reset();
    if (previous->chain_condition) {
      owned_variable k = bool_record_of(previous->chain_condition);
      owned_variable nk = bool_and(n.get(), k.get());
      interface::tamrix_4_gpu_type_copyassign(n.get(), nk.get());
    }
    owned_variable tr = bool_record_of(t);
    owned_variable r = bool_and(n.get(), tr.get());
    tr.reset();
    op_ptr chain = n->read();
    n.reset();

    auto* holder = new gpu_if_impl();
    open_if_scope(holder->block, r->read());
    add_name(holder->block->entry.get(), location_name(file, line));
    r.reset();
    static_cast<OP_IF_ENTRY*>(holder->block->entry.get())->chain_condition = chain;
    chain.reset();
    return holder;
  }();
}

void tamrix_4_delete_gpu_if_impl(gpu_if_impl* handle) {
  global_lock lock(global_lock::if_alive);
  delete handle;
}

errno_type tamrix_4E_loop_make(gpu_writer_base_impl* var, gpu_writer_base_impl* bound,
                               gpu_writer_base_impl* step, int cmp) noexcept {
  return export_frame([&] {
    const op_ptr bound_value = bound->read();
    const op_ptr bound_node = make_op_copy(bound_value);
    const op_ptr step_node = make_op_copy(step->read());
    owned_variable stop = bool_record(true);
    intrusive_ptr<OP_FORLOOP_ENTRY> e(new OP_FORLOOP_ENTRY);
    const op_ptr var_before = var->read();
    copy_live_variables();
    e->cmp = cmp;
    push_operand(e.get(), var_before);
    push_operand(e.get(), bound_value);
    intrusive_ptr<OP_SCOPE_EXIT> x(new OP_SCOPE_EXIT);
    auto loop = std::make_unique<forloop_impl>(intrusive_ptr<OP_SCOPE_ENTRY>(e.get()), x,
                                               std::move(stop));
    loop->loop_var = var;
    loop->bound = bound_node;
    loop->step = step_node;
    loop->cmp = cmp;
    retarget_operand0(*e, var->read());
    var->set_owned_loop(std::move(loop));
  });
}

infinite_loop_impl* tamrix_4_infloop_create(const char* file, int line,
                                            gpu_writer_base_impl* init) {
  require_recording_thread("tamrix_while");
  return [&]() noexcept {
    owned_variable first = bool_record_of(init->read());
    owned_variable condition = bool_record_of(first->read());
    owned_variable stop = bool_record(true);
    intrusive_ptr<OP_LOOP_ENTRY> e(new OP_LOOP_ENTRY);
    copy_live_variables();
    push_operand(e.get(), e);
    intrusive_ptr<OP_SCOPE_EXIT> x(new OP_SCOPE_EXIT);
    auto* loop = new infinite_loop_impl(file, line, intrusive_ptr<OP_SCOPE_ENTRY>(e.get()), x,
                                        std::move(stop), std::move(condition));
    loop->do_continue = true;
    retarget_operand0(*e, loop->loop_condition->read());
    first.reset();
    return loop;
  }();
}

bool tamrix_4_infloop_do_continue(infinite_loop_impl* loop) noexcept { return loop->do_continue; }

void tamrix_4_infloop_end_body(infinite_loop_impl* loop) noexcept {
  // The next condition is taken in every iteration that reaches the end of the body, also after a
  // continue: the rest of the body that a continue skips ends here, with every block that guards
  // a part of that rest (closing the outermost closes the ones nested in it). After a break the
  // loop's own flag ends the loop whatever the condition holds. The condition is recorded after
  // this, in the loop's own block: an operation that stays where it is recorded (a division that
  // may fault) would otherwise be declared inside the rest's block and read outside it.
  if (loop->break_if) {
    std::unique_ptr<scope> guard = std::move(loop->break_if);
    guard.reset();
  }
}

void tamrix_4_infloop_set_next(infinite_loop_impl* loop, gpu_writer_base_impl* next) noexcept {
  tamrix_4_infloop_end_body(loop);
  tamrix_4_gpu_type_copyassign(loop->loop_condition.get(), next);
  loop->do_continue = false;
}

errno_type tamrix_4E_loop_break(gpu_writer_base_impl* var) noexcept {
  return export_frame([&] { find_loop(var).gpu_break(); });
}

errno_type tamrix_4E_loop_continue(gpu_writer_base_impl* var) noexcept {
  return export_frame([&] { find_loop(var).gpu_continue(); });
}

gpu_writer_base_impl* tamrix_4_loop_access() noexcept {
  gpu_writer_base_impl* newest = nullptr;
  varlist<gpu_writer_base_impl>::for_each_newest_first([&](gpu_writer_base_impl* r) {
    if (newest == nullptr) newest = r;
  });
  return newest;
}

}  // namespace interface

}  // namespace tamrix::impl
