#include "bits/atomic.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "bits/arguments.hpp"
#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {
bool build_is_metal() { return require_build_device().backend_id == backend_metal; }

std::string demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string("[unknown]");
}

// Places a new atomic node: after every memory node not yet emitted, keeping the not yet emitted
// loads that may see its memory inside the block common to both, in the current block. The node
// follows every earlier memory node and barrier through the program-order chain, which it joined
// when it was made: each of them is the newest one or one that the newest follows, and the chain
// keeps that when it is relaxed or a node on it dies.
template <class MEMTYPE>
void register_atomic(op_atomic_func<MEMTYPE>* node, const op_ptr& held) {
  node->read_scope = current->entry;
  order_earlier_reads(memory_type_slot<MEMTYPE>(), *node->mem_info, false);
  note_recorded_read(memory_type_slot<MEMTYPE>(), node);
  // Barriers are ordering nodes too: the chain above already puts the node after them.
  current->add_op(held);
}

// x as type t: x itself when it has that type already.
op_ptr as_type(const gpu_ti_base* t, const op_ptr& x) {
  return x->type_info() == t ? x : t->create_reinterpret(x);
}
}  // namespace

template <class MEMTYPE>
op_atomic_func<MEMTYPE>::op_atomic_func(const intrusive_ptr<resource_impl>& resource, const char* w,
                                        const std::vector<op_ptr>& operands)
    : op_base(), word(w) {
  this->attach(resource);
  this->set_type_info(operands.back()->type_info());
  this->elem_type = operands.back()->type_info();
  for (const op_ptr& o : operands) push_operand(this, o);
}

template <class MEMTYPE>
void op_atomic_func<MEMTYPE>::calc() {
  resource_info& info = *this->mem_info;
  info.is_written = true;
  info.is_read = true;
  std::ostream& out = gen_state().body;
  const bool metal = build_is_metal();
  const gpu_ti_base* t = this->ops[1]->type_info();
  // Only 4-byte integers have atomic types: no other type may reach the text.
  if (metal && (t->width() != 4 || !t->is_integral() || t->is_float())) {
    message_stream(1) << "Type " << t->type_name()
                      << " not valid for atomic operations with the Metal backend.";
    throw EX::syntax();
  }
  const std::string space = metal ? info.addrspace_metal().second : "__device__";
  const std::string e = t->type_name();
  std::string p = metal ? "(" + space + " atomic_" + e + "*)" : "(" + space + " " + e + "*)";
  const std::string index = this->ops[0]->load(nullptr, true);
  if (info.is_ptr()) {
    p += index;
  } else if (info.type->is_checknan()) {
    p += "&" + info.name() + "[" + index + " * " + std::to_string(t->width() / info.type->width()) +
         "]";
  } else {
    p += "&((" + space + " " + e + "*)" + info.name() + ")[" + index + "]";
  }
  if (metal && word == "cmpxchg") {
    const std::string expected = this->ops[1]->load(nullptr, false);
    const std::string desired = this->ops[2]->load(nullptr, false);
    const std::string r = this->save();
    out << r << " = " << expected << ";\n";
    if (this->stored.valid()) out << this->stored.get()->save() << " = ";
    out << "atomic_compare_exchange_weak_explicit(" << p << ", &" << r << ", " << desired
        << ", memory_order_relaxed, memory_order_relaxed);\n";
    return;
  }
  std::string f;
  if (metal) {
    gen_state().includes.insert("metal_atomic");
    f = word == "xchg" ? "atomic_exchange_explicit" : "atomic_fetch_" + word + "_explicit";
  } else {
    f = "atomic_" + word;
  }
  std::vector<std::string> args;
  for (std::size_t i = 1; i < this->ops.size(); ++i)
    args.push_back(this->ops[i]->load(nullptr, false));
  const std::string r = this->save();
  out << r << " = " << f << "(" << p;
  for (const std::string& a : args) out << ", " << a;
  if (metal) out << ", memory_order_relaxed";
  out << ");\n";
}

namespace {
// The index of the element of type ti an atomic addresses: the reference's position in units of
// ti, plus the start of the array in its pool (the arrays of one memory space and element type
// share one declared array; loads and stores add the start as well).
op_ptr atomic_index(gpu_writer_base_impl& ref, resource_impl& resource, const gpu_ti_base* ti) {
  const op_ptr index = getpos(*ref.memref, ti);
  const std::uint32_t start = resource.lds_offset();
  if (start == 0) return index;
  const std::uint32_t ratio = ti->width() / resource.mem_info->type->width();
  if (ratio == 0 || start % ratio != 0) {
    message_stream(1) << "error: an atomic operation on a " << ti->width()
                      << "-byte element of an array of " << resource.mem_info->type->width()
                      << "-byte elements that does not start at a multiple of " << ti->width()
                      << " bytes in threadgroup memory.";
    throw EX::syntax();
  }
  return op_ptr(new OP_ADD(index, index->type_info()->create_constant(start / ratio)));
}
}  // namespace

template <template <class> class OP, class MEMTYPE>
op_ptr atomic_func(gpu_writer_base_impl& ref, const std::vector<op_ptr>& operands,
                   const gpu_ti_base* ti) {
  const intrusive_ptr<resource_impl> resource = ref.memref->get_resource();
  const op_ptr index = atomic_index(ref, *resource, ti);
  std::vector<op_ptr> all{index};
  all.insert(all.end(), operands.begin(), operands.end());
  try {
    auto* node = new OP<MEMTYPE>(resource, all);
    op_ptr held(node);
    node->barrier_epoch = 0;
    register_atomic<MEMTYPE>(node, held);
    return held;
  } catch (...) {
    std::cerr << (std::string(OP<MEMTYPE>::op_word) == "cmpxchg"
                      ? "TAMRIX: Got exception in atomic function "
                      : "TAMRIX: Got exception in atomic_function ")
              << demangled(typeid(OP<MEMTYPE>)) << "\n";
    throw;
  }
}

OP_ATOMIC_STORED::OP_ATOMIC_STORED(const op_ptr& exchange) : op_base(exchange) {
  set_type_info(&gpu_ti<bool>::info);
  dynamic_cast<op_atomic&>(*exchange).stored = this;
}

void OP_ATOMIC_STORED::calc() {
  op_base& exchange = *ops[0].get();
  const std::string old = exchange.load();
  if (!regstr().empty()) return;  // the exchange's statement assigned the register
  // An exchange call that returns only the old value stored exactly when it found the expected.
  const std::string expected = exchange.ops[1]->load();
  const std::string dst = save();
  gen_state().body << dst << " = " << old << " == " << expected << ";\n";
}

namespace {

// The memory space of the element ref refers to: 2 global, 1 threadgroup; other memory is
// refused.
int atomic_space(gpu_writer_base_impl& ref) {
  const intrusive_ptr<resource_impl> r = ref.memref->get_resource();
  if (dynamic_cast<global_buffer_type_base<buffer_resource_info_global>*>(r.get())) return 2;
  if (dynamic_cast<global_buffer_type_base<buffer_resource_info_scope<1>>*>(r.get())) return 1;
  std::cerr << "TAMRIX: Atomic operations not implemented on this memory type!\n";
  throw EX::syntax();
}

// Closes a loop block made through the recording exports, also when an exception passes.
struct loop_closer {
  void operator()(infinite_loop_impl* loop) const { interface::tamrix_4_delete_loop_impl(loop); }
};

// What the compare-exchange loop computes from the element's value x (of the same-width unsigned
// type): the minimum or maximum of the bits, or the floating sum, minimum or maximum.
enum class cas_step { minmax_bits, floating_add, floating_minmax };

// Records a loop that updates the element through compare-exchange until the exchange stores the
// value computed from the one it replaced (or the update would change nothing). The result is the
// element's value before this thread's update, of type t.
template <class MEMTYPE>
op_ptr atomic_cas_loop(gpu_writer_base_impl& ref, const op_ptr& v, const gpu_ti_base* t,
                       std::int32_t op, cas_step kind) {
  const gpu_ti_base* w = t->same_width_uint_type();
  const int word_index = type_index_of(w);
  const int bool_index = type_index_of(&gpu_ti<bool>::info);
  owned_variable operand = value_from_op(type_index_of(t), v);
  const auto step = [&](const op_ptr& x) -> op_ptr {
    const op_ptr y = operand->read();
    if (kind == cas_step::minmax_bits)
      return op == atomic_min ? op_ptr(new OP_MIN(x, y)) : op_ptr(new OP_MAX(x, y));
    const op_ptr f = t->create_reinterpret(x);
    const op_ptr r = kind == cas_step::floating_add ? op_ptr(new OP_ADD(f, y))
                     : op == atomic_min               ? op_ptr(new OP_MIN(f, y))
                                                      : op_ptr(new OP_MAX(f, y));
    return w->create_reinterpret(r);
  };
  const std::uint64_t zero = 0;
  owned_variable seen(interface::tamrix_4_gpu_type_assign(&zero, word_index));
  {
    op_ptr read = atomic_func<OP_ATOMIC_ADD, MEMTYPE>(ref, {seen->read()}, w);
    seen->assign(read);
  }
  owned_variable wanted = value_from_op(word_index, step(seen->read()));
  owned_variable again = value_from_op(bool_index, op_ptr(new OP_NE(seen->read(), wanted->read())));
  {
    std::unique_ptr<infinite_loop_impl, loop_closer> loop(
        interface::tamrix_4_infloop_create("lib/tamrix_bits/atomic", 101, again.get()));
    owned_variable found = value_from_op(word_index, wanted->read());
    op_ptr stored;
    op_ptr old = atomic_compare_exchange(ref, seen->read(), found->read(), &stored);
    found->assign(old);
    owned_variable done = value_from_op(bool_index, stored);
    op_ptr next(new OP_CND(done->read(), found->read(), step(found->read())));
    wanted->assign(next);
    interface::tamrix_4_gpu_type_copyassign(seen.get(), found.get());
    owned_variable more =
        value_from_op(bool_index, op_ptr(new OP_NE(seen->read(), wanted->read())));
    interface::tamrix_4_infloop_set_next(loop.get(), more.get());
  }
  const op_ptr result = seen->read();
  return kind == cas_step::minmax_bits ? result : t->create_reinterpret(result);
}

template <class MEMTYPE>
op_ptr atomic_factory(gpu_writer_base_impl& ref, const op_ptr& v, const gpu_ti_base* t,
                      std::int32_t op) {
  tamrix_device_impl& dev = require_build_device();
  const bool metal = dev.backend_id == backend_metal;
  const gpu_ti_base* u = t->same_width_uint_type();
  const gpu_ti_base* m = t->is_integral() ? t : u;
  const bool minmax = op == atomic_min || op == atomic_max;
  if (metal && minmax && t == &gpu_ti<unsigned int>::info && dev.minmax_bug)
    return atomic_cas_loop<MEMTYPE>(ref, v, t, op, cas_step::minmax_bits);
  // Floating values without native atomics: the bit patterns of negative values do not order as
  // their values, so minimum and maximum compare the values in the loop as well.
  const bool float_or_double = t == &gpu_ti<float>::info || t == &gpu_ti<double>::info;
  if (float_or_double && !dev.supports_native_atomics(*t)) {
    if (op == atomic_add) return atomic_cas_loop<MEMTYPE>(ref, v, t, op, cas_step::floating_add);
    if (minmax) return atomic_cas_loop<MEMTYPE>(ref, v, t, op, cas_step::floating_minmax);
  }
  const op_ptr vu = as_type(u, v);
  const op_ptr vm = as_type(m, v);
  op_ptr node;
  switch (op) {
    case atomic_add:
      node = t->is_float() ? atomic_func<OP_ATOMIC_ADD, MEMTYPE>(ref, {v}, t)
                           : atomic_func<OP_ATOMIC_ADD, MEMTYPE>(ref, {vu}, u);
      break;
    case atomic_and:
      node = atomic_func<OP_ATOMIC_AND, MEMTYPE>(ref, {vu}, u);
      break;
    case atomic_or:
      node = atomic_func<OP_ATOMIC_OR, MEMTYPE>(ref, {vu}, u);
      break;
    case atomic_xor:
      node = atomic_func<OP_ATOMIC_XOR, MEMTYPE>(ref, {vu}, u);
      break;
    case atomic_xchg:
      node = atomic_func<OP_ATOMIC_XCHG, MEMTYPE>(ref, {vu}, u);
      break;
    case atomic_min:
      node = atomic_func<OP_ATOMIC_MIN, MEMTYPE>(ref, {vm}, m);
      break;
    case atomic_max:
      node = atomic_func<OP_ATOMIC_MAX, MEMTYPE>(ref, {vm}, m);
      break;
    default:
      message_stream(1) << "error: invalid atomic operation code " << op;
      throw EX::syntax();
  }
  return as_type(t, node);
}

// No atomic type wider than 4 bytes exists on Metal.
void check_width(const gpu_ti_base* t) {
  if (t->width() > 4 && build_is_metal()) {
    message_stream(1)
        << "Sorry, only 32 bit atomic operations are supported with the metal mackend.";
    throw EX::syntax();
  }
}

const gpu_ti_base* value_type_of(gpu_writer_base_impl& h) {
  const op_ptr v = h.value.node();
  return v ? v->type_info() : nullptr;
}
}  // namespace

op_ptr atomic_compare_exchange(gpu_writer_base_impl& ref, const op_ptr& expected,
                               const op_ptr& desired, op_ptr* stored) {
  const gpu_ti_base* w = desired->type_info();
  const std::vector<op_ptr> operands{expected, desired};
  const op_ptr node =
      atomic_space(ref) == 2
          ? atomic_func<OP_ATOMIC_CMPXCHG, buffer_resource_info_global>(ref, operands, w)
          : atomic_func<OP_ATOMIC_CMPXCHG, buffer_resource_info_scope<1>>(ref, operands, w);
  if (stored) *stored = op_ptr(new OP_ATOMIC_STORED(node));
  return node;
}

op_ptr atomic_factory_global(gpu_writer_base_impl& ref, const op_ptr& value, const gpu_ti_base* t,
                             std::int32_t op) {
  return atomic_factory<buffer_resource_info_global>(ref, value, t, op);
}

op_ptr atomic_factory_local(gpu_writer_base_impl& ref, const op_ptr& value, const gpu_ti_base* t,
                            std::int32_t op) {
  return atomic_factory<buffer_resource_info_scope<1>>(ref, value, t, op);
}

#define TAMRIX_ATOMIC_INST(M)                        \
  template class op_atomic_func<M>;                  \
  template op_ptr atomic_func<OP_ATOMIC_CMPXCHG, M>( \
      gpu_writer_base_impl&, const std::vector<op_ptr>&, const gpu_ti_base*);
TAMRIX_ATOMIC_INST(buffer_resource_info_global)
TAMRIX_ATOMIC_INST(buffer_resource_info_scope<1>)
#undef TAMRIX_ATOMIC_INST

namespace interface {

errno_type tamrix_41E_atomic_func(gpu_writer_base_impl* ref, gpu_writer_base_impl* value,
                                  gpu_writer_base_impl* result, std::int32_t op) noexcept {
  return export_frame([&] {
    require_recording_thread("An atomic operation");
    const op_ptr v = value->read();
    const gpu_ti_base* t = value_type_of(*result);
    if (t == nullptr) t = v->type_info();
    check_width(t);
    if (!ref->memref) {
      message_stream(1) << "error: using atomic function on non-reference of type "
                        << type_str(*ref->read());
      throw EX::syntax();
    }
    const op_ptr node = atomic_space(*ref) == 2 ? atomic_factory_global(*ref, v, t, op)
                                                : atomic_factory_local(*ref, v, t, op);
    value_link_assign(result->value, node);
  });
}

errno_type tamrix_4E_atomic_func(gpu_writer_base_impl* ref, gpu_writer_base_impl* value,
                                 std::int32_t op) noexcept {
  return tamrix_41E_atomic_func(ref, value, value, op);
}

errno_type tamrix_4E_atomic_cmpxchg(gpu_writer_base_impl* ref, gpu_writer_base_impl* cmp,
                                    gpu_writer_base_impl* ret) noexcept {
  return export_frame([&] {
    require_recording_thread("atomic_compare_exchange()");
    if (!ref->memref) {
      message_stream(1) << "error: using atomic_cmpxchg on non-reference of type "
                        << type_str(*ref->read());
      throw EX::syntax();
    }
    const op_ptr c = cmp->read();
    const op_ptr n = ret->read();
    if (c->type_info() != n->type_info()) {
      message_stream(1) << "error: atomic_cmpxchg: the expected value is of type "
                        << host_type_name(c->type_info()) << ", the new value of type "
                        << host_type_name(n->type_info()) << "; both must be of one type.";
      throw EX::syntax();
    }
    const gpu_ti_base* t = n->type_info();
    // The same refusal as the read-modify-write operations: no 8-byte atomic type on Metal.
    check_width(t);
    const gpu_ti_base* w = t->same_width_uint_type();
    const op_ptr node = atomic_compare_exchange(*ref, as_type(w, c), as_type(w, n));
    value_link_assign(ret->value, as_type(t, node));
  });
}

}  // namespace interface

}  // namespace tamrix::impl
