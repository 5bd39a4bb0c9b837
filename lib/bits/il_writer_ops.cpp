#include "bits/il_writer_ops.hpp"

#include <cmath>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <typeinfo>

#include "bits/debug.hpp"

namespace tamrix::impl {

void node_text_missing(const char* node_class) {
  message_stream(1) << "Sorry, the statement text of " << node_class << " is not available yet.";
  throw EX::integrity();
}

// ---------------------------------------------------------------------------------------------
// Mix-ins

std::uint64_t ce_default_hash(const op_base& node) {
  std::uint64_t h = node.deps_sum;
  for (const operand_link& e : node.ops) {
    const std::uint32_t s = e->seq_no;
    h += std::uint64_t(std::uint32_t(s * s + s));
  }
  return h;
}

bool ce_default_equals(const op_base& a, const op_base& b) {
  if (a.type_info() != b.type_info()) return false;
  if (a.type_info()->is_pointer() && a.pointer_scope != b.pointer_scope) return false;
  if (a.ops.size() != b.ops.size()) return false;
  for (std::size_t i = 0; i < a.ops.size(); ++i)
    if (a.ops[i].get() != b.ops[i].get()) return false;
  return true;
}

std::uint64_t op_ce_default::hash() { return ce_default_hash(*this); }
bool op_ce_default::equals(op_base& other) { return ce_default_equals(*this, other); }

std::uint64_t op_ce_no::hash() { return reinterpret_cast<std::uintptr_t>(this); }
bool op_ce_no::equals(op_base&) { return false; }

bool op_pass_checknan::calc_checknan() const {
  for (const operand_link& e : ops)
    if (e && e->checknan_flag) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Constants

namespace {

using half = half_float::half;

template <class T>
constexpr bool is_floating_v = std::is_floating_point_v<T> || std::is_same_v<T, half>;

template <unsigned W> struct uint_bits;
template <> struct uint_bits<1> { using type = std::uint8_t; };
template <> struct uint_bits<2> { using type = std::uint16_t; };
template <> struct uint_bits<4> { using type = std::uint32_t; };
template <> struct uint_bits<8> { using type = std::uint64_t; };

template <class T>
std::uint64_t bits_of(const T& v) {
  typename uint_bits<sizeof(T)>::type u;
  std::memcpy(&u, &v, sizeof(T));
  return u;
}

// The value's text for the node's name list.
template <class T>
std::string value_text(const T& v) {
  std::ostringstream out;
  if constexpr (std::is_same_v<T, half>)
    out << float(v);
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, signed char> ||
                     std::is_same_v<T, unsigned char>)
    out << int(v);
  else
    out << v;
  return out.str();
}

// Trailing zero bits of a pattern; 1000000 for 0.
std::int32_t trailing_zeros(std::uint64_t bits) {
  if (bits == 0) return 1000000;
  std::int32_t n = 0;
  while ((bits & 1) == 0) {
    bits >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

std::int32_t op_assignment::calc_align_bits() { return trailing_zeros(to_uint()); }

void op_assignment::calc() { node_text_missing("a constant"); }

template <class T>
OP_ASSIGN<T>::OP_ASSIGN(T v) : op_base(), value(v) {
  set_type_info(&gpu_ti<T>::info);
  add_name(this, value_text(v));
  if constexpr (!is_floating_v<T>) {
    const std::int32_t bits = trailing_zeros(to_uint());
    if (bits != known_zero_bits) {
      known_zero_bits = bits;
      requeue_optimize(this);
    }
  }
}

template <class T>
double OP_ASSIGN<T>::to_double() {
  if constexpr (std::is_same_v<T, half>)
    return double(float(value));
  else
    return double(value);
}

template <class T>
std::uint64_t OP_ASSIGN<T>::to_uint() {
  if constexpr (is_floating_v<T>) {
    message_stream(1) << "to_uint called on type " << type_info()->type_name();
    throw EX::integrity();
  } else {
    return bits_of(value);
  }
}

template <class T>
std::uint64_t OP_ASSIGN<T>::raw_bits() {
  return bits_of(value);
}

template <class T>
bool OP_ASSIGN<T>::is_integer() {
  return !is_floating_v<T>;
}

template <class T>
bool OP_ASSIGN<T>::equals(op_base& other) {
  auto& o = dynamic_cast<OP_ASSIGN&>(other);
  return o.value == value && o.type_info() == type_info() && o.ops.size() == ops.size();
}

template <class T>
bool OP_ASSIGN<T>::differs_from(op_base& other) {
  auto* o = dynamic_cast<OP_ASSIGN*>(&other);
  return o != nullptr && o->value != value;
}

template <class T>
OP_ASSIGN<T*>::OP_ASSIGN(std::uint64_t v) : op_base(), value(v) {
  set_type_info(&gpu_ti<T*>::info);
  pointer_scope = 2;
  add_name(this, value_text(v));
  const std::int32_t bits = trailing_zeros(v);
  if (bits != known_zero_bits) {
    known_zero_bits = bits;
    requeue_optimize(this);
  }
}

template <class T>
double OP_ASSIGN<T*>::to_double() {
  return double(value);
}

template <class T>
bool OP_ASSIGN<T*>::equals(op_base& other) {
  auto& o = dynamic_cast<OP_ASSIGN&>(other);
  return o.value == value && o.type_info() == type_info() && o.pointer_scope == pointer_scope;
}

template <class T>
bool OP_ASSIGN<T*>::differs_from(op_base& other) {
  auto* o = dynamic_cast<OP_ASSIGN*>(&other);
  return o != nullptr && o->value != value;
}

// ---------------------------------------------------------------------------------------------
// Copies and uninitialised values

OP_COPY::OP_COPY(const op_ptr& x) : op_base(x) { pointer_scope = x->pointer_scope; }

std::int32_t OP_COPY::calc_align_bits() { return ops[0]->align_bits(); }

void OP_COPY::calc() { node_text_missing("OP_COPY"); }

op_ptr make_op_copy(const op_ptr& x) { return op_ptr(new OP_COPY(x)); }

bool OP_UNINITIALIZED::equals(op_base& other) { return ce_default_equals(*this, other); }

void OP_UNINITIALIZED::calc() { node_text_missing("OP_UNINITIALIZED"); }

// ---------------------------------------------------------------------------------------------
// Arithmetic: not merged, aligned or written yet.

std::uint64_t OP_ADD::hash() { return reinterpret_cast<std::uintptr_t>(this); }
bool OP_ADD::equals(op_base&) { return false; }
std::int32_t OP_ADD::calc_align_bits() { return 0; }
void OP_ADD::calc() { node_text_missing("OP_ADD"); }

// ---------------------------------------------------------------------------------------------
// Conversion and reinterpretation

void op_convert::calc() { node_text_missing("OP_CONVERT"); }

template <class T>
OP_CONVERT<T>::OP_CONVERT(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T>::info);
}

void op_reinterpret::calc() { node_text_missing("OP_REINTERPRET"); }

template <class T>
OP_REINTERPRET<T>::OP_REINTERPRET(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T>::info);
}

template <class T>
OP_REINTERPRET<T*>::OP_REINTERPRET(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T*>::info);
  pointer_scope = x->type_info()->is_pointer() ? x->pointer_scope : 2;
}

// ---------------------------------------------------------------------------------------------
// Splitting and combining

std::uint64_t op_split::hash() { return ce_default_hash(*this) + pos; }

bool op_split::equals(op_base& other) {
  auto& o = dynamic_cast<op_split&>(other);
  return o.pos == pos && ce_default_equals(*this, other);
}

void op_split::calc() { node_text_missing("OP_SPLIT"); }

template <class T, int N>
OP_SPLIT<T, N>::OP_SPLIT(const op_ptr& x, Tuint part) : op_base(x) {
  pos = part;
  set_type_info(&gpu_ti<T>::info);
}

op_combine::op_combine(const op_vector& parts) {
  ops.reserve(parts.size());
  for (const op_ptr& part : parts) push_operand(this, part);
}

void op_combine::calc() { node_text_missing("OP_COMBINE"); }

template <class T, int N>
OP_COMBINE<T, N>::OP_COMBINE(const op_vector& parts) : op_base(), op_combine(parts) {
  set_type_info(&gpu_ti<T>::info);
}

// ---------------------------------------------------------------------------------------------
// Instances

#define TAMRIX_SCALAR_NODE_CLASSES(T)   \
  template class OP_ASSIGN<T>;          \
  template class OP_ASSIGN<T*>;         \
  template class OP_ASSIGN<checknan<T>*>; \
  template class OP_CONVERT<T>;         \
  template class OP_REINTERPRET<T>;     \
  template class OP_REINTERPRET<T*>;    \
  template class OP_REINTERPRET<checknan<T>*>; \
  template class OP_SPLIT<T, 2>;        \
  template class OP_SPLIT<T, 4>;        \
  template class OP_COMBINE<T, 2>;      \
  template class OP_COMBINE<T, 4>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_SCALAR_NODE_CLASSES)
#undef TAMRIX_SCALAR_NODE_CLASSES

}  // namespace tamrix::impl
