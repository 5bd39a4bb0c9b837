/*
 * Nodes of an expression graph for GPU kernels: how they are compared, simplified, folded and
 * written as statement text. The optimize methods look for a pattern in a node's operands, build a
 * replacement and hand it to move_lists, or requeue the node when only its links changed; they
 * expect a constant to sit in the second operand. The calc methods load the operand texts, ask
 * save() for the destination and then write a line, while constants and hardware parameters just
 * carry a register text. Alignment bits run through the graph as a count of low bits known to be
 * zero.
 */
#include "bits/il_writer_ops.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

// Reports on the message stream and then throws, so control does not come back to the caller.
void node_text_missing(const char* node_class) {
  message_stream(1) << "Sorry, the statement text of " << node_class << " is not available yet.";
  throw EX::integrity();
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// The text is put together in a buffer kept from statement to statement (it only grows), then goes
// straight into the stream's buffer in one piece: formatting does not apply to statement text. A
// short write (no memory) fails the stream, which throws.
void write_pieces(std::initializer_list<std::string_view> pieces, bool line_end) {
  static std::vector<char> buffer;
  std::size_t size = line_end ? 1 : 0;
  for (std::string_view piece : pieces) size += piece.size();
  // Growing to at least twice the old size keeps the number of reallocations low: a buffer of 100
  // bytes asked for 120 becomes 200.
  if (buffer.size() < size) buffer.resize(std::max(size, 2 * buffer.size()));
  char* end = buffer.data();
  for (std::string_view piece : pieces) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(end, piece.data(), piece.size());
    end += piece.size();
  }
  if (line_end) *end++ = '\n';
  const auto length = static_cast<std::streamsize>(end - buffer.data());
  std::ostringstream& body = gen_state().body;
  if (body.rdbuf()->sputn(buffer.data(), length) != length) body.setstate(std::ios::badbit);
}

}  // namespace

// Adds no line end, so several calls can build up one line; write_statement closes the line
// itself.
void write_text(std::initializer_list<std::string_view> pieces) { write_pieces(pieces, false); }

// The braces select the initializer_list overload below; a plain string argument would call this
// function again.
void write_statement(const std::string& text) { write_statement({std::string_view(text)}); }

void write_statement(std::initializer_list<std::string_view> pieces) { write_pieces(pieces, true); }

// Text of operand i as this node reads it. A node without a lane entry for that operand passes
// null to load.
std::string operand_text(op_base& node, std::size_t i) {
  const std::vector<Tuint>* lanes =
      i < operand_lanes.size() ? &operand_lanes[i] : nullptr;
  return node.ops[i]->load(lanes, true);
}

// With no current build device the Metal spelling is used, so statement text can be produced
// before a device is chosen.
bool text_for_metal() {
  tamrix_device_impl* device = current_build_device();
  return device == nullptr || device->backend_id == backend_metal;
}

// ---------------------------------------------------------------------------------------------
// Mix-ins

std::uint64_t ce_default_hash(const op_base& node) {
  // A plain sum of one term per operand does not depend on operand order, which op_commutative
  // relies on. Operands numbered 3 and 5 give 12 + 30 = 42 either way round. The term wraps at 32
  // bits, the sum at 64.
  std::uint64_t h = node.deps_sum;
  for (const operand_link& e : node.ops) {
    const std::uint32_t s = e->seq_no;
    h += std::uint64_t(std::uint32_t(s * s + s));
  }
  return h;
}

// Operands are compared by identity, not by structure, so two equal trees match only once their
// operands are the same nodes. The node classes are not compared here. The scope counts for
// pointer types alone.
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

// The address as hash and an equals that is false even for the node itself keep such a node from
// being merged with another.
std::uint64_t op_ce_no::hash() { return reinterpret_cast<std::uintptr_t>(this); }
bool op_ce_no::equals(op_base&) { return false; }

// The flag is inherited: one flagged operand is enough. Empty operand links are skipped.
bool op_pass_checknan::calc_checknan() const {
  for (const operand_link& e : ops)
    if (e && e->checknan_flag) return true;
  return false;
}

namespace {

bool is_constant(const op_base* node) {
  return constant_node(const_cast<op_base*>(node)) != nullptr;
}

}  // namespace

// Moves a lone constant to the second place, where the other rules look for it: 3 + x becomes x +
// 3. Two constants or two variables stay as they are, so a swapped node does not swap back. A
// pointer constant in front stays too.
void op_commutative::optimize_commutative() {
  TAMRIX_CHECK(ops.size() == 2);
  op_base* a = ops[0].get();
  op_base* b = ops[1].get();
  if (!is_constant(a) || is_constant(b) || a->type_info()->is_pointer()) return;
  // Both operands are held here because reassigning a link drops its reference, and an operand
  // used nowhere else would be destroyed halfway through the swap.
  const op_ptr first = ops[0].ptr;
  const op_ptr second = ops[1].ptr;
  operand_link_assign(ops[0], second);
  put_back_to_stage0(first.get());
  operand_link_assign(ops[1], first);
  put_back_to_stage0(second.get());
  // The rules that test the second operand have to run again on the new order.
  requeue_optimize(this);
}

std::uint64_t op_commutative::hash() { return ce_default_hash(*this); }

// Accepts the operands in either order, so a + b and b + a can be merged; the hash is the same for
// both. Another node class makes the cast throw std::bad_cast.
bool op_commutative::equals(op_base& other) {
  auto& o = dynamic_cast<op_commutative&>(other);
  if (type_info() != o.type_info()) return false;
  if (type_info()->is_pointer() && pointer_scope != o.pointer_scope) return false;
  if (ops.size() != 2 || o.ops.size() != 2) return false;
  op_base* a = ops[0].get();
  op_base* b = ops[1].get();
  return (a == o.ops[0].get() && b == o.ops[1].get()) ||
         (a == o.ops[1].get() && b == o.ops[0].get());
}

// Turns (x op c1) op c2 into x op (c1 op c2), for example (x + 3) + 5 into x + (3 + 5), which
// leaves a constant pair to fold. The inner node must be of exactly the same class and not yet
// emitted.
void op_associative::optimize_associative() {
  TAMRIX_CHECK(ops.size() == 2);
  op_base* x1 = ops[0].get();
  if (x1->emitted || typeid(*x1) != typeid(*this) || x1->ops.size() != 2) return;
  op_base* c2 = ops[1].get();
  op_base* c1 = x1->ops[1].get();
  op_base* x = x1->ops[0].get();
  if (!is_constant(c2) || !is_constant(c1) || is_constant(x)) return;
  // Each class can refuse here when regrouping would change its result.
  if (!regroups_exactly()) return;
  // Constants of different types (a pointer's int offset and the long long offset of an element
  // reference) are not combined: their sum would take the first one's type.
  if (c1->type_info() != c2->type_info()) return;
  const op_ptr r = make_same(x1->ops[1].ptr, ops[1].ptr);
  const op_ptr q = make_same(x1->ops[0].ptr, r);
  move_lists(op_ptr(this), q);
}

// Replaces x + 0 or x * 1 by a copy of x; neutral_element is set by the constructor of the
// operation. Just the second operand is tested, so a constant in front has to be moved by
// optimize_commutative first.
void op_have_nullele::optimize_nullele() {
  if (ops.size() != 2) return;
  op_assignment* c = numeric_constant(ops[1].get());
  if (c == nullptr || c->to_double() != neutral_element) return;
  move_lists(op_ptr(this), make_op_copy(ops[0].ptr));
}

// Turns (a + c1) * c2 into a*c2 + c1*c2, for example (i + 3) * 4 into i*4 + 3*4. This holds for
// integers even when they wrap, and it brings the constant part out where further sums can absorb
// it.
void op_distributive::optimize_other() {
  // Floating products and sums round at each step: a*c2 + c1*c2 is not (a + c1) * c2.
  if (ops.size() != 2 || !is_constant(ops[1].get()) || type_info()->is_float()) return;
  auto* s = dynamic_cast<OP_ADD*>(ops[0].get());
  if (s == nullptr || s->emitted || s->ops.size() != 2 || !is_constant(s->ops[1].get())) return;
  check_assertion(dynamic_cast<OP_MUL*>(this) != nullptr, "lib/bits/il_writer_ops", 1290,
                  "dynamic_cast<OP_MUL*>(this)", __PRETTY_FUNCTION__, "lib/bits/il_writer_ops");
  const op_ptr m1(new OP_MUL(s->ops[0].ptr, ops[1].ptr));
  const op_ptr m2(new OP_MUL(s->ops[1].ptr, ops[1].ptr));
  const op_ptr t(new OP_ADD(m1, m2));
  move_lists(op_ptr(this), t);
}

// ---------------------------------------------------------------------------------------------
// Statement texts

void op_calc_common::calc() {
  // Operands are loaded first and save() comes after them; the other calc methods that write a
  // statement keep the same order.
  TAMRIX_CHECK(ops.size() == 2);
  const std::string a = operand_text(*this, 0);
  const std::string b = operand_text(*this, 1);
  const std::string dst = save();
  // On Metal a long long difference is reinterpreted as uint2 and rebuilt as a tamrix_int64. Other
  // operators and types are written as a plain infix expression.
  if (type_info() == &gpu_ti<long long>::info && op_text == "-" && text_for_metal())
    write_statement({dst, " = tamrix_int64::from_uint2(as_type<uint2>(", a, " ", op_text, " ", b,
                     "));"});
  else
    write_statement({dst, " = ", a, " ", op_text, " ", b, ";"});
}

// The function name goes into the hash and into equals, since min(a, b) and max(a, b) have the
// same type and operands and would otherwise be taken for one value.
std::uint64_t op_calc_function::hash() {
  return ce_default_hash(*this) + std::uint64_t(std::hash<std::string>()(name));
}

bool op_calc_function::equals(op_base& other) {
  auto& o = dynamic_cast<op_calc_function&>(other);
  return o.name == name && ce_default_equals(*this, other);
}

// Lanes of one vector statement share a single call, so the function names must agree before the
// general test is asked.
bool op_calc_function::can_vectorize_with(op_base& other) {
  auto* o = dynamic_cast<op_calc_function*>(&other);
  return o != nullptr && o->funcname() == funcname() && op_pure::can_vectorize_with(other);
}

void op_calc_function::calc() {
  const std::string fname = funcname();
  std::vector<std::string> args;
  for (std::size_t i = 0; i < ops.size(); ++i) args.push_back(operand_text(*this, i));
  const std::string dst = save();
  tamrix_device_impl* device = current_build_device();
  const bool vivante = device != nullptr && device->vendor_vivante;
  // For this vendor a float min or max is spelled as a comparison: min gives (a < b) ? a : b and
  // max gives (a < b) ? b : a. Both use the same test and differ in the order of the branches.
  if (vivante && type_info() == &gpu_ti<float>::info && (fname == "min" || fname == "max")) {
    const bool is_min = fname == "min";
    write_statement(dst + " = " + " ( " + args[0] + " < " + args[1] + ")" + " ? " +
                    (is_min ? args[0] : args[1]) + " : " + (is_min ? args[1] : args[0]) + ";");
    return;
  }
  // The reciprocal is written as a division, not as a call.
  if (fname == "recip") {
    write_statement(dst + " = 1/" + args[0] + ";");
    return;
  }
  std::string text = dst + " = " + fname + "( ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += ", ";
    text += args[i];
  }
  write_statement(text + " );");
}

// ---------------------------------------------------------------------------------------------
// Folding frame

op_ptr fold_result_constant(const op_base& node, const gpu_ti_base& value_type,
                            std::uint64_t bits) {
  // Chooses the type of the folded constant. The absolute value of the int -5 arrives as bits 5
  // with a node type of unsigned int and gives an unsigned constant. A pointer, floating, bool or
  // differently sized node type falls back to the type of the folded value.
  const gpu_ti_base* t = node.type_info();
  if (!t->is_pointer()) t = t->release_type();
  // Integer results of the operand's type: of the node's own type when that is another integer
  // type of the same width (the absolute value of a signed integer is unsigned).
  if (!t->is_integral() || t->width() != value_type.width() || t == &gpu_ti<bool>::info)
    t = &value_type;
// The bits are cut to the width of T through its unsigned type before the sign is applied: 64 one
// bits become -1 for int and 255 for unsigned char.
#define TAMRIX_FOLD_RESULT(T)                                              \
  if (t == &gpu_ti<T>::info)                                              \
    return op_ptr(new OP_ASSIGN<T>(static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits))));
  TAMRIX_FOLD_RESULT(long long)
  TAMRIX_FOLD_RESULT(int)
  TAMRIX_FOLD_RESULT(short)
  TAMRIX_FOLD_RESULT(signed char)
  TAMRIX_FOLD_RESULT(unsigned long long)
  TAMRIX_FOLD_RESULT(unsigned int)
  TAMRIX_FOLD_RESULT(unsigned short)
  TAMRIX_FOLD_RESULT(unsigned char)
#undef TAMRIX_FOLD_RESULT
  internal_error();
}

// ---------------------------------------------------------------------------------------------
// Constants

namespace {

using half = half_float::half;

// The standard trait does not know the library's half type, so it is named separately.
template <class T>
constexpr bool is_floating_v = std::is_floating_point_v<T> || std::is_same_v<T, half>;

template <unsigned W> struct uint_bits;
template <> struct uint_bits<1> { using type = std::uint8_t; };
template <> struct uint_bits<2> { using type = std::uint16_t; };
template <> struct uint_bits<4> { using type = std::uint32_t; };
template <> struct uint_bits<8> { using type = std::uint64_t; };

// The object representation, zero-extended to 64 bits: a signed char of -1 gives 0xFF, not 64 one
// bits. Going through memcpy avoids reading a floating value through an integer pointer.
template <class T>
std::uint64_t bits_of(const T& v) {
  if constexpr (std::is_same_v<T, half>) {
    return v.bits();
  } else {
    typename uint_bits<sizeof(T)>::type u;
    std::memcpy(&u, &v, sizeof(T));
    return u;
  }
}

// The value's text for the node's name list and the digits of an integer literal: decimal, and
// a floating value as "%g" prints it (six significant digits), whatever locale the host set.
template <class T>
std::string value_text(const T& v) {
  // Ample for the longest output, since a 64-bit integer takes at most 20 characters. The result
  // is not null-terminated; its length comes from r.ptr.
  char text[64];
  char* const end = text + sizeof text;
  std::to_chars_result r{};
  if constexpr (std::is_same_v<T, half>)
    r = std::to_chars(text, end, double(float(v)), std::chars_format::general, 6);
  else if constexpr (std::is_floating_point_v<T>)
    r = std::to_chars(text, end, double(v), std::chars_format::general, 6);
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, signed char> ||
                     std::is_same_v<T, unsigned char>)
    r = std::to_chars(text, end, int(v));
  else
    r = std::to_chars(text, end, v);
  return std::string(text, r.ptr);
}

// Unsigned types narrower than int share the "u" of unsigned int, as literals have no shorter
// form: an unsigned char 7 is written 7u, a long long 7 is written 7l.
template <class T>
const char* literal_suffix() {
  if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> ||
                std::is_same_v<T, unsigned int>)
    return "u";
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return "ul";
  else if constexpr (std::is_same_v<T, long long>)
    return "l";
  else
    return "";
}

// Floating literal: NAN and the infinities by name, else 31 significant digits in scientific
// notation, with "f" for float and half.
template <class T>
std::string floating_literal(T v) {
  // Half has no literal form of its own here and is written as a float; widening half to float and
  // float to double is exact, so the digits show the stored value.
  const bool single = !std::is_same_v<T, double>;
  const double x = std::is_same_v<T, half> ? double(float(v)) : double(v);
  const bool metal = text_for_metal();
  // NaN and infinity are handled before the stream, whose text for them is not a valid literal.
  // The sign of an infinity is kept, that of a NaN is not.
  if (std::isnan(x)) return metal ? "NAN" : single ? "CUDART_NAN_F" : "CUDART_NAN";
  if (std::isinf(x)) {
    const std::string inf = metal ? "INFINITY" : single ? "CUDART_INF_F" : "CUDART_INF";
    return x < 0 ? "-" + inf : inf;
  }
  text_stream out;
  out << std::scientific << std::setprecision(30) << x;
  if (single) out << "f";
  return out.str();
}

// Trailing zero bits of a pattern; 1000000 for 0.
std::int32_t trailing_zeros(std::uint64_t bits) {
  // Zero is divisible by every power of two, so it gets a count far above any type's width. In a
  // minimum it then gives way to the other operand: a sum of 0 and 8 yields 3.
  if (bits == 0) return 1000000;
  std::int32_t n = 0;
  while ((bits & 1) == 0) {
    bits >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

// For a constant the known zero bits can be read off directly: 24 is 11000 in binary and gives 3.
std::int32_t op_assignment::calc_align_bits() { return trailing_zeros(to_uint()); }

// A constant in a vector group writes one statement that fills the whole vector. A single constant
// writes no statement: its literal becomes the register text, and users place it straight into
// their expressions.
void op_assignment::calc() {
  const bool metal = text_for_metal();
  if (vec_link) {
    const std::string dst = save();
    std::string text = dst + " = " + (metal ? "make_vec<" : "(") + vec_type_str(*this) +
                       (metal ? ">(" : ")(");
    bool first = true;
    for (std::size_t i = 0; i < lane_mask.size(); ++i) {
      // Lanes not set in the mask contribute no component, so the separator depends on the first
      // written lane, not on index 0.
      if (!lane_mask[i]) continue;
      op_base* member = vec_link->slots[i].get();
      if (!first) text += ", ";
      first = false;
      text += dynamic_cast<op_assignment&>(*member).literal();
    }
    write_statement(text + (metal ? ");" : ");"));
    return;
  }
  check_assertion(regstr().empty(), "lib/bits/il_writer_ops", 887, "regstr() == \"\"",
                  "virtual void tamrix::impl::op_assignment::calc()", "lib/bits/il_writer_ops");
  // On Metal a 64-bit integer is built from two 32-bit halves, the low one first: 4294967298 is
  // 2^32 + 2 and becomes (2u,1u) after the type name.
  if (metal && width() == 8 && is_integer()) {
    const std::uint64_t u = to_uint();
    set_regstr(type_str(*this) + "(" + std::to_string(std::uint32_t(u)) + "u," +
               std::to_string(std::uint32_t(u >> 32)) + "u)");
  } else {
    // The outer parentheses keep the cast and a leading minus together wherever the text is
    // inserted.
    set_regstr("((" + type_str(*this) + ")(" + literal() + "))");
  }
  check_assertion(!regstr().empty(), "lib/bits/il_writer_ops", 937, "regstr() != \"\"",
                  "virtual void tamrix::impl::op_assignment::calc()", "lib/bits/il_writer_ops");
}

template <class T>
OP_ASSIGN<T>::OP_ASSIGN(T v) : op_base(), value(v) {
  set_type_info(&gpu_ti<T>::info);
  add_name(this, value_text(v));
  if constexpr (!is_floating_v<T>) {
    // Requeueing only on a change avoids a needless optimizer round for values such as odd numbers
    // when the count already matches.
    const std::int32_t bits = trailing_zeros(bits_of(value));
    if (bits != known_zero_bits) {
      known_zero_bits = bits;
      requeue_optimize(this);
    }
  }
}

// Above 2^53 a 64-bit integer may be rounded here, so tests that need the exact value use to_uint
// instead.
template <class T>
double OP_ASSIGN<T>::to_double() {
  if constexpr (std::is_same_v<T, half>)
    return double(float(value));
  else
    return double(value);
}

// The value's own bits, zero-extended: an int of -1 gives 0xFFFFFFFF. Floating types throw;
// raw_bits is the variant that accepts them.
template <class T>
std::uint64_t OP_ASSIGN<T>::to_uint() {
  if constexpr (is_floating_v<T>) {
    message_stream(1) << "to_uint called on type " << type_info()->type_name();
    throw EX::integrity();
  } else {
    return bits_of(value);
  }
}

// Reads the value as signed even when T is unsigned, so an unsigned char of 255 gives -1. Callers
// that care must check the signedness of the type. Bool is split off because std::make_signed does
// not accept it.
template <class T>
std::int64_t OP_ASSIGN<T>::to_int() {
  if constexpr (is_floating_v<T>) {
    message_stream(1) << "to_int called on type " << type_info()->type_name();
    throw EX::integrity();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else {
    return static_cast<std::int64_t>(static_cast<std::make_signed_t<T>>(value));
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
std::string OP_ASSIGN<T>::literal() {
  if constexpr (is_floating_v<T>)
    return floating_literal(value);
  else
    return value_text(value) + literal_suffix<T>();
}

// Another node class makes the cast throw std::bad_cast. A NaN compares unequal to itself, so NaN
// constants are not merged.
template <class T>
bool OP_ASSIGN<T>::equals(op_base& other) {
  auto& o = dynamic_cast<OP_ASSIGN&>(other);
  if constexpr (std::is_same_v<T, half>) {
    if (!(float(o.value) == float(value))) return false;
  } else {
    if (!(o.value == value)) return false;
  }
  return o.type_info() == type_info() && o.ops.size() == ops.size();
}

// True means the two constants are known to differ. False may also mean that the other node is not
// a constant of this class, so it must not be read as equality.
template <class T>
bool OP_ASSIGN<T>::differs_from(op_base& other) {
  auto* o = dynamic_cast<OP_ASSIGN*>(&other);
  if (o == nullptr) return false;
  if constexpr (std::is_same_v<T, half>)
    return float(o->value) != float(value);
  else
    return o->value != value;
}

namespace {
std::string pointer_literal(std::uint64_t v) {
  text_stream out;
  out << "0x" << std::hex << v;
  return out.str();
}
}  // namespace

template <class T>
OP_ASSIGN<T*>::OP_ASSIGN(std::uint64_t v) : op_base(), value(v) {
  set_type_info(&gpu_ti<T*>::info);
  pointer_scope = 2;
  add_name(this, pointer_literal(v));
}

// A pointer constant takes no part in numeric rules, so asking for its value as a number is an
// internal error.
template <class T>
double OP_ASSIGN<T*>::to_double() {
  internal_error();
}

template <class T>
std::string OP_ASSIGN<T*>::literal() {
  return pointer_literal(value);
}

// The scope is compared as well, because the same address in two memory spaces is not the same
// pointer.
template <class T>
bool OP_ASSIGN<T*>::equals(op_base& other) {
  auto& o = dynamic_cast<OP_ASSIGN&>(other);
  return o.value == value && o.type_info() == type_info() && o.pointer_scope == pointer_scope &&
         o.ops.size() == ops.size();
}

template <class T>
bool OP_ASSIGN<T*>::differs_from(op_base& other) {
  auto* o = dynamic_cast<OP_ASSIGN*>(&other);
  return o != nullptr && o->value != value;
}

// ---------------------------------------------------------------------------------------------
// Copies and uninitialised values

OP_COPY::OP_COPY(const op_ptr& x) : op_base(x) { pointer_scope = x->pointer_scope; }

void OP_COPY::optimize_self() { eliminate_copy(this, false); }

// A copy has the bits of its operand and so the same known zero bits.
std::int32_t OP_COPY::calc_align_bits() { return ops[0]->align_bits(); }

// Writes an assignment, unless the copy is bound to the register of its own operand, where it
// would assign a register to itself.
void OP_COPY::calc() {
  op_base* x = ops[0].get();
  if (replace && replace.get() == x) {
    // The copy writes the register that holds x already: nothing to write.
    operand_text(*this, 0);
    // The text of the load above is dropped; the copy takes over the operand's register name
    // unless it already has one.
    if (regstr().empty()) set_regstr(x->regstr());
    return;
  }
  const std::string value = operand_text(*this, 0);
  const std::string dst = save();
  write_statement({dst, " = ", value, ";"});
}

op_ptr make_op_copy(const op_ptr& x) { return op_ptr(new OP_COPY(x)); }

// Removes a copy by pointing its users at the operand. A copy bound by replace to its own operand
// is instead released from that binding; one bound to a different node stays. A copy that is
// recorded or does not have exactly one operand is left alone.
void OP_COPY::eliminate_copy(OP_COPY* c, bool) {
  // Keeps the copy alive while its users are taken away, since they may hold the last references.
  const op_ptr hold(c);
  if (c->recorded_in.is_set() || c->ops.size() != 1) return;
  const op_ptr x = c->ops[0].ptr;

  if (c->replace) {
    if (c->replace.get() != x.get()) return;
    // The copy writes into its own operand's register: it is no assignment of its own.
    replace_link_assign_op(c, nullptr);
    // The list and its sum are cleared together: ce_default_hash starts from deps_sum, which must
    // match the dependencies.
    c->deps.clear();
    c->deps_sum = 0;
    requeue_optimize(c);
    // Drops the copy from the operands of scope exits. Erasing an operand unlinks it from the list
    // being walked, so the search starts afresh after each removal and ends when a full pass finds
    // none.
    for (;;) {
      bool removed = false;
      for (varlist_core<operand_link>* n = c->refs_op.prev; n != &c->refs_op && !removed;
           n = n->prev) {
        op_base* user = operand_link::member(n)->THIS;
        if (user->as_scope_exit() == nullptr) continue;
        for (std::size_t i = 0; i < user->ops.size(); ++i) {
          if (user->ops[i].get() != c) continue;
          user->ops.erase(user->ops.begin() + std::ptrdiff_t(i));
          put_back_to_stage0(c);
          removed = true;
          break;
        }
      }
      if (!removed) break;
    }
    return;
  }

  // From here on come the cases in which the copy must stay. Here another node is bound to the
  // copy's register, so that register has to exist.
  if (c->refs_replace.linked()) return;
  // Operand and copy sit in different places, so a user of the copy cannot simply read the
  // operand.
  if (c->placement.get() != x->placement.get()) return;
  std::size_t users = 0;
  for (varlist_core<operand_link>* n = c->refs_op.next; n != &c->refs_op; n = n->next) ++users;
  if (users >= 2 && x->replace) return;
  // Another node writes into the operand's register; the copy may be what preserves the earlier
  // value.
  if (x->refs_replace.linked()) return;
  // A copy inside a vector group can go only if its operand is the split of the very same lane;
  // otherwise the lanes would be reordered. A single copy of a vector member stays.
  if (c->vec_link) {
    auto* part = dynamic_cast<op_split*>(x.get());
    if (part == nullptr || part->pos != c->vec_lane) return;
  } else if (x->vec_link) {
    return;
  }

  // The links are collected first, because operand_link_assign takes a link out of the list that a
  // direct walk would be following.
  std::vector<operand_link*> links;
  walk_oldest_first(c->refs_op, &operand_link::member,
                    [&](operand_link* link) { links.push_back(link); });
  // Holds the users until they are requeued after the loop, when all links already point at the
  // operand.
  std::vector<op_ptr> touched;
  for (operand_link* link : links) {
    op_base* user = link->THIS;
    if (user->replace.get() == c) {
      std::cerr << "TAMRIX: ATTENTION: Removing self-reference." << std::endl
                << "Should not happen!!!" << std::endl;
      internal_error();
    }
    // Names given to the copy move on to the operand, which now stands for the same variable.
    for (const std::string& name : c->name_list) add_name(x.get(), name);
    put_back_to_stage0(c);
    touched.push_back(op_ptr(user));
    operand_link_assign(*link, x);
  }
  // The operand takes over the copy's dependencies, so constraints recorded on the copy are not
  // lost with it.
  for (dep_link* dep : c->deps) add_dependency(x.get(), dep->key);
  for (const op_ptr& user : touched) requeue_optimize(user.get());
}

bool OP_UNINITIALIZED::equals(op_base& other) { return ce_default_equals(*this, other); }

// Writes the destination alone, with no value assigned.
void OP_UNINITIALIZED::calc() { write_statement(save() + ";"); }

// ---------------------------------------------------------------------------------------------
// Addition, subtraction, multiplication, multiply-add

namespace {

// Integer arithmetic modulo 2^width, without undefined signed overflow.
template <class T>
using wide_unsigned_t = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <class T>
T wrap_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  using W = wide_unsigned_t<T>;
  // The sum is formed in unsigned arithmetic and cut back to the width of T: for signed char, 127
  // + 1 is 128 and comes back as -128.
  return static_cast<T>(static_cast<U>(W(U(a)) + W(U(b))));
}

// Widening to W matters for narrow unsigned types, which would be promoted to signed int: 65535 *
// 65535 is above the int range. As a 32-bit unsigned product it is 0xFFFE0001, which is cut to 1
// for unsigned short.
template <class T>
T wrap_mul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  using W = wide_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(W(U(a)) * W(U(b))));
}

// The exact class is required, not a derived one, and rules look only into nodes whose text has
// not been written yet.
bool unemitted(op_base* node, const std::type_info& type) {
  return !node->emitted && typeid(*node) == type && node->ops.size() == 2;
}

}  // namespace

// With the pointer in second place the sum still takes the pointer's type and scope, so i + p is
// typed like p + i.
OP_ADD::OP_ADD(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_calc_common("+", "__hadd") {
  neutral_element = 0.0;
  if (!a->type_info()->is_pointer() && b->type_info()->is_pointer()) {
    set_type_info(b->type_info());
    pointer_scope = b->pointer_scope;
  }
}

// Lets optimize_associative build a node of the same operation without knowing which one it is.
op_ptr OP_ADD::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_ADD(a, b)); }

// Collects equal terms into a product: x + x becomes x * 2, x*3 + x becomes x * (3 + 1), and x*3 +
// x*5 becomes x * (3 + 5). The products then go through the rules of OP_MUL, where a power of two
// turns into a shift.
void OP_ADD::optimize_self() {
  if (ops.size() != 2) return;
  const op_ptr a = ops[0].ptr;
  const op_ptr b = ops[1].ptr;
  const op_ptr self(this);
  if (a == b) {
    // A pointer type has no constant 2: such a sum stays.
    if (type_info()->is_pointer()) return;
    // Doubling is exact in floating arithmetic too, so this rule comes before the test that stops
    // floating sums.
    const op_ptr two = type_info()->create_constant(2.0);
    move_lists(self, op_ptr(new OP_MUL(a, two)));
    return;
  }
  // Factoring x out of x*k + x or x*c1 + x*c2 changes where a floating sum rounds (and x - x
  // would become x*0, which is not NaN for an infinite x): integers only.
  if (type_info()->is_float()) return;
  // Tries the product on either side of the sum. The shared factor must be its first operand and
  // the constant its second, the order optimize_commutative sets up.
  for (int side = 0; side < 2; ++side) {
    const op_ptr& m = side == 0 ? a : b;
    const op_ptr& y = side == 0 ? b : a;
    if (!unemitted(m.get(), typeid(OP_MUL)) || m->ops[0].get() != y.get()) continue;
    op_base* k = m->ops[1].get();
    if (numeric_constant(k) == nullptr) continue;
    // The 1 is made in the constant's own type so that the new sum has operands of one type.
    const op_ptr one = k->type_info()->create_constant(1.0);
    const op_ptr s(new OP_ADD(m->ops[1].ptr, one));
    move_lists(self, op_ptr(new OP_MUL(y, s)));
    return;
  }
  if (unemitted(a.get(), typeid(OP_MUL)) && unemitted(b.get(), typeid(OP_MUL)) &&
      a->ops[0].get() == b->ops[0].get() && is_constant(a->ops[1].get()) &&
      is_constant(b->ops[1].get())) {
    const op_ptr s(new OP_ADD(a->ops[1].ptr, b->ops[1].ptr));
    move_lists(self, op_ptr(new OP_MUL(a->ops[0].ptr, s)));
  }
}

// A sum is sure to keep only the smaller count: 8 has 3 zero bits, 12 has 2, and 20 has 2. It is a
// lower bound, as 8 + 8 has 4.
std::int32_t OP_ADD::calc_align_bits() {
  return std::min(ops[0]->align_bits(), ops[1]->align_bits());
}

// Bool adds as a logical or, half is computed in float and rounded once back to half, and integers
// wrap.
template <class T>
T OP_ADD::fold_value(const std::array<T, 2>& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v[0] || v[1];
  else if constexpr (std::is_same_v<T, half>)
    return half(float(v[0]) + float(v[1]));
  else if constexpr (std::is_floating_point_v<T>)
    return v[0] + v[1];
  else
    return wrap_add(v[0], v[1]);
}

OP_MUL::OP_MUL(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_calc_common("*", "__hmul") {
  neutral_element = 1.0;
}

op_ptr OP_MUL::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MUL(a, b)); }

// Replaces an integer product with 0 by a copy of that 0, and a product with a positive power of
// two by a left shift.
void OP_MUL::optimize_self() {
  if (ops.size() != 2) return;
  op_assignment* c = numeric_constant(ops[1].get());
  if (c == nullptr) return;
  const double v = c->to_double();
  const op_ptr self(this);
  // A floating x*0 is -0 for a negative x and NaN for an infinite one.
  if (v == 0 && !type_info()->is_float()) {
    move_lists(self, make_op_copy(ops[1].ptr));
    return;
  }
  // A positive value also means that u is not zero, without which the search for the exponent
  // would not end.
  if (!type_info()->is_integral() || !(v > 0)) return;
  // The test uses the exact bits, because v may be rounded: 2^60 + 1 becomes 2^60 as a double but
  // is no power of two. For 8, 8 & 7 is 0 and the shift count is 3; for 12, 12 & 11 is 8 and the
  // product stays.
  const std::uint64_t u = c->to_uint();
  if ((u & (u - 1)) != 0) return;
  unsigned k = 0;
  while ((std::uint64_t(1) << k) != u) ++k;
  const op_ptr count(new OP_ASSIGN<unsigned int>(k));
  move_lists(self, op_ptr(new OP_SHL(ops[0].ptr, count)));
}

// Zero bits add up under multiplication: 4 has 2, 8 has 3, and 32 has 5. The addition is done
// unsigned because a signed overflow would be undefined.
std::int32_t OP_MUL::calc_align_bits() {
  return std::int32_t(std::uint32_t(ops[0]->align_bits()) + std::uint32_t(ops[1]->align_bits()));
}

template <class T>
T OP_MUL::fold_value(const std::array<T, 2>& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v[0] && v[1];
  else if constexpr (std::is_same_v<T, half>)
    return half(float(v[0]) * float(v[1]));
  else if constexpr (std::is_floating_point_v<T>)
    return v[0] * v[1];
  else
    return wrap_mul(v[0], v[1]);
}

// Both operands must be pointers. The result is a distance and not a pointer, so its type is
// passed in by the caller.
OP_SUB::OP_SUB(intrusive_ptr<op_base> a, intrusive_ptr<op_base> b, const gpu_ti_base& type)
    : op_base(a, b), op_calc_common("-") {
  check_assertion(a->type_info()->is_pointer(), "lib/bits/il_writer_ops", 1170,
                  "a->type_info()->is_pointer()", __PRETTY_FUNCTION__, "lib/bits/il_writer_ops");
  check_assertion(b->type_info()->is_pointer(), "lib/bits/il_writer_ops", 1171,
                  "b->type_info()->is_pointer()", __PRETTY_FUNCTION__, "lib/bits/il_writer_ops");
  set_type_info(&type);
}

std::int32_t OP_SUB::calc_align_bits() {
  return std::min(ops[0]->align_bits(), ops[1]->align_bits());
}

void OP_MAD::calc() {
  const std::string a = operand_text(*this, 0);
  const std::string b = operand_text(*this, 1);
  const std::string c = operand_text(*this, 2);
  const std::string dst = save();
  write_statement(dst + " = " + a + " * " + b + " + " + c + ";");
}

// The rules of product and sum combined: the counts of the factors are added, then the smaller of
// that and the addend's count is taken.
std::int32_t OP_MAD::calc_align_bits() {
  const std::uint32_t product =
      std::uint32_t(ops[0]->align_bits()) + std::uint32_t(ops[1]->align_bits());
  return std::min(ops[2]->align_bits(), std::int32_t(product));
}

// ---------------------------------------------------------------------------------------------
// Shifts

namespace {

// Armed at load; the first report of a pair disarms it for good.
unsigned char shift_ub_armed[2][8] = {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}};

// Position of an integer type in the folding order.
template <class T> constexpr int fold_element = -1;
// These numbers are the second index into shift_ub_armed and must match the order of the table in
// shift_element; otherwise folding and checking would disarm different entries for one type.
template <> constexpr int fold_element<long long> = 0;
template <> constexpr int fold_element<int> = 1;
template <> constexpr int fold_element<short> = 2;
template <> constexpr int fold_element<signed char> = 3;
template <> constexpr int fold_element<unsigned long long> = 4;
template <> constexpr int fold_element<unsigned int> = 5;
template <> constexpr int fold_element<unsigned short> = 6;
template <> constexpr int fold_element<unsigned char> = 7;

// The element index of an integer type in the folding order, -1 for the other types.
int shift_element(const gpu_ti_base* t) {
  const gpu_ti_base* const order[] = {
      &gpu_ti<long long>::info,          &gpu_ti<int>::info,
      &gpu_ti<short>::info,              &gpu_ti<signed char>::info,
      &gpu_ti<unsigned long long>::info, &gpu_ti<unsigned int>::info,
      &gpu_ti<unsigned short>::info,     &gpu_ti<unsigned char>::info};
  for (int i = 0; i < 8; ++i)
    if (order[i] == t) return i;
  // The -1 makes report_shift_ub return without a report.
  return -1;
}

// The count of a shift whose count is an integer constant of any type: its bits, of which only
// the low ones matter (the count works modulo the width).
bool shift_count_known(op_base& node, std::uint64_t& n) {
  // The output n is written only when the result is true. Pointer and floating constants do not
  // count as known.
  auto* c = constant_node(node.ops[1].get());
  if (c == nullptr || node.ops[1]->type_info()->is_pointer() || !c->is_integer()) return false;
  n = c->to_uint();
  return true;
}

// Yields 0 for an unknown count; the fold methods rely on foldable having been asked before.
std::uint64_t shift_count_of(op_base& node) {
  std::uint64_t n = 0;
  shift_count_known(node, n);
  return n;
}

// Shifts by the count modulo the value's width in bits, as kernels run them; narrow values are
// widened first (with their sign for a signed right shift) and the result cut back.
template <class T>
T shift_left(T v, std::uint64_t n) {
  using U = std::make_unsigned_t<T>;
  // An int 1 shifted by 33 uses 33 % 32 = 1 and gives 2. For unsigned short, 0x8001 shifted by 1
  // is 0x10002 in 32 bits and is cut to 2.
  constexpr unsigned w = 8 * sizeof(T);
  if constexpr (sizeof(T) == 8)
    return static_cast<T>(std::uint64_t(U(v)) << (n % w));
  else
    return static_cast<T>(static_cast<U>(std::uint32_t(U(v)) << (n % w)));
}

// The sign decides what moves in from the top: a signed char of -8 shifted by 1 gives -4, while an
// unsigned char with the same bits, 248, gives 124.
template <class T>
T shift_right(T v, std::uint64_t n) {
  constexpr unsigned w = 8 * sizeof(T);
  if constexpr (sizeof(T) == 8)
    return static_cast<T>(v >> (n % w));
  else if constexpr (std::is_signed_v<T>)
    return static_cast<T>(std::int32_t(v) >> (n % w));
  else
    return static_cast<T>(std::uint32_t(v) >> (n % w));
}

}  // namespace

void report_shift_ub(int shift_class, int element) {
  if (element < 0) return;
  unsigned char& armed = shift_ub_armed[shift_class][element];
  if (!armed) return;
  // Disarmed before the message and the callback, so a report raised from inside the callback for
  // the same pair stays silent.
  armed = 0;
  std::cerr << (shift_class == 0
                    ? "TAMRIX: Undefined behavior detected: left shift exceeds the number of "
                      "integer bits"
                    : "TAMRIX: Undefined behavior detected: right shift exceeds the number of "
                      "integer bits")
            << std::endl;
  if (ub_callback != nullptr) ub_callback();
}

// Takes an element from 0 to 7; unlike report_shift_ub it does not accept -1.
bool shift_ub_report_armed(int shift_class, int element) {
  return shift_ub_armed[shift_class][element] != 0;
}

void op_shift::check_constant_count() {
  std::uint64_t n = 0;
  if (!shift_count_known(*this, n)) return;
  // The limit is the value's width in bits: for an int, 31 passes and 32 is reported. The count is
  // read as unsigned bits, so a negative one is very large and is reported as well.
  if (n >= 8u * std::uint64_t(ops[0]->width()))
    report_shift_ub(dynamic_cast<OP_SHL*>(this) != nullptr ? 0 : 1,
                    shift_element(ops[0]->type_info()));
}

// The count is checked again when the text is written, as it may have become a constant after the
// last optimizer round; the one-time flag prevents a second message.
void op_shift::calc() {
  TAMRIX_CHECK(ops.size() == 2);
  check_constant_count();
  op_calc_common::calc();
}

void op_shift::optimize_align() {
  if (ops.size() != 2) return;
  check_constant_count();
  const op_ptr self(this);
  const op_ptr value = ops[0].ptr;
  // So many zero bits make the count a multiple of the width, and the shift leaves the value as it
  // is. A constant count of 0 gets here through its 1000000 zero bits.
  if (std::int64_t(ops[1]->align_bits()) >= 8 * std::int64_t(width())) {
    move_lists(self, value);
    return;
  }
  if (auto* c = constant_node(value.get())) {
    if (!c->is_integer()) return;
    const std::int64_t v = c->to_int();
    // Zero stays zero under any shift, and a signed -1 stays -1 when shifted right. The signedness
    // test is needed because to_int also gives -1 for an unsigned value with all bits set.
    if (v == 0 || (v == -1 && type_info()->is_signed() && dynamic_cast<OP_SHR*>(this) != nullptr))
      move_lists(self, value);
  }
}

OP_SHL::OP_SHL(intrusive_ptr<op_base> value, intrusive_ptr<op_base> count)
    : op_base(value, count), op_shift("<<") {}

// A left shift adds zero bits at the bottom: 2 known bits shifted by 3 give 5. With an unknown
// count the operand's own bits are still certain.
std::int32_t OP_SHL::calc_align_bits() {
  const std::int32_t a = ops[0]->align_bits();
  std::uint64_t n = 0;
  if (!shift_count_known(*this, n)) return a;
  return std::int32_t(std::uint32_t(a) + std::uint32_t(n % (8u * width())));
}

// The count is not part of the folded array, as its type may differ from the value's; a constant
// value alone is therefore not enough to fold.
template <class T>
bool OP_SHL::foldable(const std::array<T, 1>&) {
  std::uint64_t n = 0;
  return shift_count_known(*this, n);
}

template <class T>
T OP_SHL::fold_value(const std::array<T, 1>& v) {
  const std::uint64_t n = shift_count_of(*this);
  // The full count is tested here, before shift_left reduces it modulo the width.
  if (n >= 8 * sizeof(T)) report_shift_ub(0, fold_element<T>);
  return shift_left(v[0], n);
}

OP_SHR::OP_SHR(intrusive_ptr<op_base> value, intrusive_ptr<op_base> count)
    : op_base(value, count), op_shift(">>") {}

// A right shift uses up known zero bits: 5 of them shifted by 2 leave 3, and a count at or above
// them leaves none. An unknown count may remove them all, so nothing is claimed.
std::int32_t OP_SHR::calc_align_bits() {
  std::uint64_t n = 0;
  if (!shift_count_known(*this, n)) return 0;
  const std::uint64_t a = std::uint32_t(ops[0]->align_bits());
  n %= 8u * width();
  return n < a ? std::int32_t(a - n) : 0;
}

template <class T>
bool OP_SHR::foldable(const std::array<T, 1>&) {
  std::uint64_t n = 0;
  return shift_count_known(*this, n);
}

// Reports with shift class 1, separate from the left shifts, so each direction has its own
// one-time message per type.
template <class T>
T OP_SHR::fold_value(const std::array<T, 1>& v) {
  const std::uint64_t n = shift_count_of(*this);
  if (n >= 8 * sizeof(T)) report_shift_ub(1, fold_element<T>);
  return shift_right(v[0], n);
}

// ---------------------------------------------------------------------------------------------
// Hardware parameters

op_hwparam::op_hwparam(const char* metal_name, const char*, const char*, const char*) {
  // Hardware ids are unsigned int. Their name in the kernel becomes the register text at
  // construction, which is taken from the Metal name; another backend fails the assertion.
  set_type_info(&gpu_ti<unsigned int>::info);
  if (require_build_device().backend_id == backend_metal)
    set_regstr(metal_name);
  else
    check_assertion(false, "lib/bits/il_writer_ops", 2267, "false", __PRETTY_FUNCTION__,
                    "lib/bits/il_writer_ops");
}

// There is no statement to write: users read the parameter by its register text, which must
// already be set.
void op_hwparam::calc() {
  check_assertion(!regstr().empty(), "lib/bits/il_writer_ops", 2250, "regstr() != \"\"",
                  "virtual void tamrix::impl::op_hwparam::calc()", "lib/bits/il_writer_ops");
}

OP_TIDINGRP::OP_TIDINGRP() : op_base(), op_hwparam("local_id", "", "", "") {}

OP_WFID::OP_WFID() : op_base(), op_hwparam("group_id", "", "", "") {}

namespace interface {

namespace {
// Takes a freshly made node, which the link in dst then holds, and names it afterwards through
// that link. As the function is noexcept, an exception in here ends the program.
void hardware_parameter(gpu_writer_base_impl* dst, op_base* node, const char* name) noexcept {
  value_link_assign_op(dst->value, node);
  add_name(dst->value.get(), name);
}
}  // namespace

void tamrix_4_thread_local_id(gpu_writer_base_impl* dst) noexcept {
  hardware_parameter(dst, new OP_TIDINGRP(), "local_id");
}

void tamrix_4_thread_group_id(gpu_writer_base_impl* dst) noexcept {
  hardware_parameter(dst, new OP_WFID(), "group_id");
}

}  // namespace interface

// ---------------------------------------------------------------------------------------------
// Instances

#define TAMRIX_FOLDS(T)                                                  \
  template T OP_ADD::fold_value<T>(const std::array<T, 2>&);             \
  template T OP_MUL::fold_value<T>(const std::array<T, 2>&);
// The folding templates are defined in this source file, so each scalar type used elsewhere needs
// an explicit instance here, or linking fails.
TAMRIX_FOR_EACH_SCALAR(TAMRIX_FOLDS)
#undef TAMRIX_FOLDS

#define TAMRIX_SHIFT_FOLDS(T)                                      \
  template bool OP_SHL::foldable<T>(const std::array<T, 1>&);      \
  template T OP_SHL::fold_value<T>(const std::array<T, 1>&);       \
  template bool OP_SHR::foldable<T>(const std::array<T, 1>&);      \
  template T OP_SHR::fold_value<T>(const std::array<T, 1>&);
TAMRIX_SHIFT_FOLDS(long long)
TAMRIX_SHIFT_FOLDS(int)
TAMRIX_SHIFT_FOLDS(short)
TAMRIX_SHIFT_FOLDS(signed char)
TAMRIX_SHIFT_FOLDS(unsigned long long)
TAMRIX_SHIFT_FOLDS(unsigned int)
TAMRIX_SHIFT_FOLDS(unsigned short)
TAMRIX_SHIFT_FOLDS(unsigned char)
#undef TAMRIX_SHIFT_FOLDS

#define TAMRIX_SCALAR_NODE_CLASSES(T)   \
  template class OP_ASSIGN<T>;          \
  template class OP_ASSIGN<T*>;         \
  template class OP_ASSIGN<checknan<T>*>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_SCALAR_NODE_CLASSES)
#undef TAMRIX_SCALAR_NODE_CLASSES

}  // namespace tamrix::impl
