#include "bits/il_writer_utils.hpp"

#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/env.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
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

  scope& here = require_current_scope();
  OP_SCOPE_ENTRY* const here_entry = here.entry.get();

  // 3. Same scope, or anchor the earlier value in the home scope.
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

  // 4. The old value.
  const op_ptr old = value.node();

  if (same) {
    // 5. A fresh register.
    value_link_assign(value, make_op_copy(v));
  } else {
    // 6. A copy that writes the old value's register, recorded here.
    const op_ptr c = make_op_copy(v);
    value_link_assign(value, c);
    const std::uint32_t w = c->seq_no;
    replace_link_assign(c->replace, old);
    here.add_op(c);

    // 7. Readers of the old value in the blocks between the variable's block and this one read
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

  // 8. The variable now lives in this block.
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

gpu_writer_base_impl* tamrix_4_gpu_type_new_impl() noexcept { return new gpu_writer_base_impl(); }

gpu_writer_base_impl* tamrix_4_gpu_type_assign(const void* bytes, int type_index) noexcept {
  const gpu_ti_base* d = type_from_index(type_index);
  return record_with(constant_of(d, bytes));
}

gpu_writer_base_impl* tamrix_4_gpu_type_uninit(int type_index, std::int32_t scope) noexcept {
  const gpu_ti_base* d = type_from_index(type_index);
  op_ptr node(new OP_UNINITIALIZED());
  node->checknan_flag = false;
  add_name(node.get(), "uninitialized");
  node->set_type_info(d);
  if (d->is_pointer()) node->pointer_scope = scope;
  return record_with(node);
}

gpu_writer_base_impl* tamrix_4_gpu_type_convert(gpu_writer_base_impl* record, int type_index) noexcept {
  const gpu_ti_base* d = type_from_index(type_index);
  const op_ptr x = record->read();
  return record_with(convert_to(d, x));
}

void tamrix_4_gpu_type_copyassign(gpu_writer_base_impl* destination,
                                  gpu_writer_base_impl* source) noexcept {
  op_ptr v = source->read();
  destination->assign(v);
  destination->copy_loop_from(*source);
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
