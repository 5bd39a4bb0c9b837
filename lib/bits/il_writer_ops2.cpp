/*
 * Builds, simplifies and prints the expression nodes of a recorded GPU kernel: comparisons, bit
 * and boolean logic, division, min/max, select, bit counts and rotation. The interface functions
 * at the end check that the thread is recording, read their operand nodes, turn an operation code
 * into a new node and store it in the destination. Later the optimize hooks swap a node for a
 * simpler one through move_lists, calc_align_bits works out how many low bits of a result are
 * known to be zero, and calc writes the statement as kernel source text.
 */
#include "bits/il_writer_ops2.hpp"

#include <algorithm>
#include <string>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

// Compares as unsigned, so a negative alignment counts as larger than any non-negative one and the
// other operand decides. Suits operations whose result is only as aligned as the less aligned
// operand.
std::int32_t min_align(op_base* a, op_base* b) {
  return std::int32_t(std::min(std::uint32_t(a->align_bits()), std::uint32_t(b->align_bits())));
}

// Ones in the low 8 * bytes bits: 2 bytes give 0xffff. Eight bytes are handled apart because
// shifting a 64-bit value by 64 is undefined.
std::uint64_t width_mask(unsigned bytes) {
  return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
}

// Type descriptors are compared by address. An empty operand link makes the answer false, so
// callers may read the operands freely once this returns true.
bool all_bool(op_base& node) {
  const gpu_ti_base* b = &gpu_ti<bool>::info;
  if (node.type_info() != b) return false;
  for (const operand_link& e : node.ops)
    if (!e || e->type_info() != b) return false;
  return true;
}

op_ptr bool_constant(bool v) { return op_ptr(new OP_ASSIGN<bool>(v)); }

}  // namespace

namespace fold {

// Rounds the bit pattern of an IEEE half to an integer without converting it. Mode 0 rounds to
// nearest with ties away from zero, mode 1 rounds up, mode 2 rounds down.
std::uint16_t half_round_bits(std::uint16_t h, int mode) {
  const unsigned e = (h >> 10) & 0x1f;
  // With a biased exponent of 25 or more the 10 mantissa bits hold no fraction; infinities and
  // NaNs (exponent 31) also pass through unchanged here.
  if (e >= 25) return h;
  const std::uint16_t sign = h & 0x8000;
  // The magnitude is below 1, so the result is a zero or a one that keeps the sign: rounding -0.25
  // up gives -0.
  if (e <= 14) {
    bool one = false;
    switch (mode) {
      case 0:
        // 0x3800 is 0.5, so a magnitude of exactly one half already goes to 1.
        one = (h & 0x7fff) >= 0x3800;
        break;
      case 1:
        one = sign == 0 && (h & 0x7fff) != 0;
        break;
      default:
        // Above 0x8000 means negative and not -0; that value goes down to -1, while positive ones
        // and both zeros become zero.
        one = h > 0x8000;
        break;
    }
    return std::uint16_t(sign | (one ? 0x3c00 : 0));
  }
  // n is the number of fraction bits, from 10 at exponent 15 down to 1 at exponent 24.
  const unsigned n = 25 - e;
  const std::uint32_t mask = ~((1u << n) - 1);
  // Adding to the whole pattern lets a mantissa carry run into the exponent, which yields the next
  // power of two. For 1.5 (0x3e00) in mode 0, n is 10, 0x200 is added and the result is 0x4000,
  // which is 2.0.
  std::uint32_t v = h;
  if (mode == 0)
    v += 1u << (n - 1);
  else if ((mode == 1 && sign == 0) || (mode == 2 && sign != 0))
    v += (1u << n) - 1;
  return std::uint16_t(v & mask);
}

}  // namespace fold

// ---------------------------------------------------------------------------------------------
// Comparisons

template <class F>
void op_comparison<F>::calc() {
  TAMRIX_CHECK(this->ops.size() == 2);
  const std::string a = operand_text(*this, 0);
  const std::string b = operand_text(*this, 1);
  const std::string dst = this->save();
  write_statement(dst + " = " + a + " " + op_text + " " + b + ";");
}

// calc is defined in this source file, so a comparison functor that is not instantiated here would
// have no definition of it at link time.
template class op_comparison<std::equal_to<void>>;
template class op_comparison<std::not_equal_to<void>>;
template class op_comparison<std::less<void>>;
template class op_comparison<std::greater_equal<void>>;

namespace {

// The rewrites of == (ne false) and != (ne true).
void optimize_equality(op_base& node, bool ne) {
  op_base* a = node.ops[0].get();
  op_base* b = node.ops[1].get();
  const op_ptr self(&node);
  if (all_bool(node)) {
    auto* ca = dynamic_cast<OP_ASSIGN<bool>*>(a);
    auto* cb = dynamic_cast<OP_ASSIGN<bool>*>(b);
    if (ca != nullptr || cb != nullptr) {
      // When both operands are constants the left one is taken as v and the right one stays as x,
      // which still gives the right result.
      const bool v = ca != nullptr ? ca->value : cb->value;
      const op_ptr x = ca != nullptr ? node.ops[1].ptr : node.ops[0].ptr;
      // Comparing with a bool constant leaves either x or its negation: x == true and x != false
      // become a copy of x, x == false and x != true become !x.
      move_lists(self, v != ne ? make_op_copy(x) : op_ptr(new OP_BOOLNOT(x)));
      return;
    }
  }
  if (a == b) {
    move_lists(self, bool_constant(!ne));
    return;
  }
  if (ops_differ(a, b)) move_lists(self, bool_constant(ne));
}

// The rewrites of < (ge false) and >= (ge true).
void optimize_order(op_base& node, bool ge) {
  op_base* a = node.ops[0].get();
  op_base* b = node.ops[1].get();
  const op_ptr self(&node);
  // An unsigned value is never below zero, so x < 0 is false and x >= 0 is true. Only a zero on
  // the right is looked for; 0 < x depends on x and must stay.
  if (!a->type_info()->is_pointer() && a->type_info()->is_unsigned()) {
    op_assignment* c = numeric_constant(b);
    if (c != nullptr && c->to_uint() == 0) {
      move_lists(self, bool_constant(ge));
      return;
    }
  }
  if (a == b) move_lists(self, bool_constant(ge));
}

}  // namespace

OP_EQ::OP_EQ(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_comparison(a, b, "==", "__heq") {}
void OP_EQ::optimize_self() { optimize_equality(*this, false); }

OP_NE::OP_NE(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_comparison(a, b, "!=", "__hne") {}
void OP_NE::optimize_self() { optimize_equality(*this, true); }

OP_LT::OP_LT(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_comparison(a, b, "<", "__hlt") {}
void OP_LT::optimize_self() { optimize_order(*this, false); }

OP_GE::OP_GE(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_comparison(a, b, ">=", "__hge") {}
void OP_GE::optimize_self() { optimize_order(*this, true); }

// ---------------------------------------------------------------------------------------------
// Bitwise and boolean operations

OP_BITAND::OP_BITAND(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_bitwise2("&") {}
OP_BITOR::OP_BITOR(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_bitwise2("|") {}
OP_BITXOR::OP_BITXOR(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_bitwise2("^") {}
OP_BOOLAND::OP_BOOLAND(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_bitwise2("&&") {}
OP_BOOLOR::OP_BOOLOR(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_bitwise2("||") {}

op_ptr OP_BITAND::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_BITAND(a, b)); }
op_ptr OP_BITOR::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_BITOR(a, b)); }
op_ptr OP_BITXOR::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_BITXOR(a, b)); }
op_ptr OP_BOOLAND::make_same(const op_ptr& a, const op_ptr& b) {
  return op_ptr(new OP_BOOLAND(a, b));
}
op_ptr OP_BOOLOR::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_BOOLOR(a, b)); }

// Looks for a constant only as the second operand. Zero absorbs the other operand, so the constant
// itself is the result; a mask with every bit of the type set, such as 0xffff for 2 bytes, leaves
// the first operand.
void OP_BITAND::optimize_self() {
  if (ops.size() != 2) return;
  const op_ptr self(this);
  if (op_assignment* c = numeric_constant(ops[1].get())) {
    const std::uint64_t v = c->to_uint();
    if (v == 0) {
      move_lists(self, make_op_copy(ops[1].ptr));
      return;
    }
    if (v == width_mask(width())) {
      move_lists(self, make_op_copy(ops[0].ptr));
      return;
    }
  }
  if (ops[0].get() == ops[1].get()) move_lists(self, ops[0].ptr);
}

// Mirrors the rewrites of &: here zero leaves the first operand and the all-ones constant absorbs
// it.
void OP_BITOR::optimize_self() {
  if (ops.size() != 2) return;
  const op_ptr self(this);
  if (op_assignment* c = numeric_constant(ops[1].get())) {
    const std::uint64_t v = c->to_uint();
    if (v == 0) {
      move_lists(self, make_op_copy(ops[0].ptr));
      return;
    }
    if (v == width_mask(width())) {
      move_lists(self, make_op_copy(ops[1].ptr));
      return;
    }
  }
  if (ops[0].get() == ops[1].get()) move_lists(self, ops[0].ptr);
}

void OP_BITXOR::optimize_self() {
  if (ops.size() != 2) return;
  const op_ptr self(this);
  if (op_assignment* c = numeric_constant(ops[1].get())) {
    if (c->to_uint() == 0) {
      move_lists(self, make_op_copy(ops[0].ptr));
      return;
    }
  }
  // A value xored with itself has no bits left, so the node becomes a zero of its own type.
  if (ops[0].get() == ops[1].get()) move_lists(self, type_info()->create_constant(0.0));
}

namespace {

// The rewrites of && (absorbing false) and || (absorbing true), for bool operands only.
void optimize_boolean(op_base& node, bool absorbing) {
  // Other operand types are left alone because && and || reduce them to a truth value: 5 && true
  // is true, not 5, so the operand could not stand in for the result.
  if (node.ops.size() != 2 || !all_bool(node)) return;
  const op_ptr self(&node);
  if (auto* c = dynamic_cast<OP_ASSIGN<bool>*>(node.ops[1].get())) {
    // The absorbing constant decides the result whatever the first operand is; the opposite
    // constant is neutral and leaves that operand.
    move_lists(self, c->value == absorbing ? bool_constant(absorbing)
                                           : make_op_copy(node.ops[0].ptr));
    return;
  }
  if (node.ops[0].get() == node.ops[1].get()) move_lists(self, node.ops[0].ptr);
}

}  // namespace

void OP_BOOLAND::optimize_self() { optimize_boolean(*this, false); }
void OP_BOOLOR::optimize_self() { optimize_boolean(*this, true); }

// A bit that is zero in either operand is zero in the result, so the better aligned operand wins:
// 2 and 4 known zero bits give 4. For | and ^ a low bit is sure to be zero only if it is zero in
// both, hence the minimum there.
std::int32_t OP_BITAND::calc_align_bits() {
  return std::int32_t(std::max(std::uint32_t(ops[0]->align_bits()), std::uint32_t(ops[1]->align_bits())));
}
std::int32_t OP_BITOR::calc_align_bits() { return min_align(ops[0].get(), ops[1].get()); }
std::int32_t OP_BITXOR::calc_align_bits() { return min_align(ops[0].get(), ops[1].get()); }

void OP_BITNOT::calc() {
  const std::string a = operand_text(*this, 0);
  write_statement(save() + " = ~" + a + ";");
}

void OP_BOOLNOT::calc() {
  const std::string a = operand_text(*this, 0);
  write_statement(save() + " = !" + a + ";");
}

// ---------------------------------------------------------------------------------------------
// Division and remainder

bool division_may_fault(op_base& node) {
  const gpu_ti_base* t = node.type_info();
  if (node.ops.size() != 2 || t->is_pointer() || !t->is_integral() || t == &gpu_ti<bool>::info)
    return false;
  op_assignment* c = numeric_constant(node.ops[1].get());
  if (c == nullptr || !c->is_integer()) return true;
  // The lowest int or long long divided by -1 doesn't fit the type. Narrower signed types are
  // promoted to int first, so -32768 / -1 gives 32768 without overflow.
  const bool overflows = t == &gpu_ti<int>::info || t == &gpu_ti<long long>::info;
  return c->to_uint() == 0 || (overflows && c->to_int() == -1);
}

OP_DIV::OP_DIV(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_calc_common("/", "__hdiv") {
  // Dividing by one leaves the value unchanged.
  neutral_element = 1.0;
}

// Dividing by 2^i uses up i known zero bits: with 5 of them and a divisor of 8 the quotient keeps
// 2. Any other divisor gives 0, meaning nothing is known.
std::int32_t OP_DIV::calc_align_bits() {
  auto* c = constant_node(ops[1].get());
  if (c == nullptr || !c->is_integer()) return 0;
  const std::uint64_t v = c->to_uint();
  // Zero must be rejected explicitly: it passes the power-of-two test, and the search below would
  // then never find a match.
  if (v == 0 || (v & (v - 1)) != 0) return 0;
  std::uint32_t i = 0;
  while ((std::uint64_t(1) << i) != v) ++i;
  const std::uint32_t k = std::uint32_t(ops[0]->align_bits());
  return i < k ? std::int32_t(k - i) : 0;
}

OP_MOD::OP_MOD(const op_ptr& a, const op_ptr& b) : op_base(a, b), op_calc_common("%") {}

// The remainder is a minus a multiple of b, so a power of two that divides both operands divides
// it too.
std::int32_t OP_MOD::calc_align_bits() { return min_align(ops[0].get(), ops[1].get()); }

// ---------------------------------------------------------------------------------------------
// Minimum, maximum, clamp, select

void op_minmax::optimize_self() {
  if (ops.size() == 2 && ops[0].get() == ops[1].get()) move_lists(op_ptr(this), ops[0].ptr);
}

// The other node plays no part; the answer depends only on the device being built for, and with no
// current device vectorizing is allowed.
bool op_minmax::can_vectorize_with(op_base&) {
  tamrix_device_impl* device = current_build_device();
  return !(device != nullptr && device->vendor_vivante);
}

std::int32_t op_minmax::calc_align_bits() { return min_align(ops[0].get(), ops[1].get()); }

// Metal's min and max don't take pointers, so pointer operands there are written as a comparison
// and a select. Everything else uses the function call of the base class.
void op_minmax::calc() {
  if (!(ops[0]->type_info()->is_pointer() && text_for_metal())) {
    op_calc_function::calc();
    return;
  }
  const std::string a = operand_text(*this, 0);
  const std::string b = operand_text(*this, 1);
  const std::string dst = save();
  write_statement(dst + " = (" + a + " < " + b + ") ? " +
                  (is_max() ? b + " : " + a : a + " : " + b) + ";");
}

// The function name follows the type of the first operand alone; the second isn't consulted.
OP_MAX::OP_MAX(const op_ptr& a, const op_ptr& b)
    : op_base(a, b), op_minmax(a->type_info()->is_float() ? "fmax" : "max") {}
op_ptr OP_MAX::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MAX(a, b)); }

OP_MIN::OP_MIN(const op_ptr& a, const op_ptr& b)
    : op_base(a, b), op_minmax(a->type_info()->is_float() ? "fmin" : "min") {}
op_ptr OP_MIN::make_same(const op_ptr& a, const op_ptr& b) { return op_ptr(new OP_MIN(a, b)); }

OP_CLAMP::OP_CLAMP(const op_ptr& x, const op_ptr& lo, const op_ptr& hi)
    : op_base(x, lo, hi), op_calc_function("clamp") {}

// The result equals one of the three operands, so it is only as aligned as the least aligned of
// them.
std::int32_t OP_CLAMP::calc_align_bits() {
  const std::int32_t m = min_align(ops[0].get(), ops[1].get());
  return std::int32_t(std::min(std::uint32_t(m), std::uint32_t(ops[2]->align_bits())));
}

// The first operand is the condition, so the type and pointer scope of the result are taken from
// the first of the two alternatives.
OP_CND::OP_CND(const op_ptr& c, const op_ptr& a, const op_ptr& b) : op_base(c, a, b) {
  set_type_info(a->type_info());
  pointer_scope = a->pointer_scope;
}

// Only a bool constant chooses; a select on a constant of another type stays as written.
void OP_CND::optimize_self() {
  if (ops.size() != 3) return;
  auto* c = dynamic_cast<OP_ASSIGN<bool>*>(ops[0].get());
  if (c == nullptr) return;
  move_lists(op_ptr(this), make_op_copy(c->value ? ops[1].ptr : ops[2].ptr));
}

void OP_CND::calc() {
  const std::string a = operand_text(*this, 1);
  const std::string b = operand_text(*this, 2);
  const std::string dst = save();
  const std::string c = operand_text(*this, 0);
  write_statement(dst + " = " + c + " ? " + a + " : " + b + ";");
}

// The condition is left out because its value never becomes the result.
std::int32_t OP_CND::calc_align_bits() { return min_align(ops[1].get(), ops[2].get()); }

// ---------------------------------------------------------------------------------------------
// Absolute value, bit counting, rotation

OP_ABS::OP_ABS(const op_ptr& a)
    : op_base(a), op_calc_function(a->type_info()->is_integral() ? "abs" : "fabs") {
  const gpu_ti_base* t = a->type_info();
  // The unsigned type can hold the magnitude of the lowest signed value: for a 32-bit int that is
  // 2147483648, one more than the largest int.
  if (t->is_integral() && t->is_signed()) set_type_info(t->unsigned_type());
}

// Negation keeps the trailing zero bits, as -8 and 8 show.
std::int32_t OP_ABS::calc_align_bits() { return ops[0]->align_bits(); }

OP_CLZ::OP_CLZ(const op_ptr& a) : op_base(a) { set_type_info(&gpu_ti<unsigned int>::info); }

// Metal's clz counts within the operand's own width, while __clz works on 32 bits and __clzll on
// 64, so narrower operands need a correction.
void OP_CLZ::calc() {
  const std::string a = operand_text(*this, 0);
  const std::string dst = save();
  if (text_for_metal()) {
    write_statement(dst + " = clz(" + a + ");");
    return;
  }
  const unsigned w = ops[0]->width();
  if (w == 8)
    write_statement(dst + " = __clzll(" + a + ");");
  else if (w == 4)
    write_statement(dst + " = __clz(" + a + ");");
  else
    write_statement(dst + " = __clz(" + a + ") - " + std::to_string(32 - 8 * w) + ";");
}

OP_POPCOUNT::OP_POPCOUNT(const op_ptr& a) : op_base(a), op_calc_function("popcount") {
  set_type_info(&gpu_ti<unsigned int>::info);
}

// Simplifies rotations using the fact that only the count modulo the width in bits matters. At
// most one rewrite is made per call.
void OP_ROTATE::optimize_align() {
  if (ops.size() != 2) return;
  const op_ptr self(this);
  const std::uint32_t w = 8 * width();
  // A count with at least w low zero bits is a multiple of w, so the value comes back unchanged.
  if (std::uint32_t(ops[1]->align_bits()) >= w) {
    move_lists(self, ops[0].ptr);
    return;
  }
  if (op_assignment* v = numeric_constant(ops[0].get())) {
    const std::int64_t x = v->to_int();
    // All bits are equal, so no rotation can change the value.
    if (x == 0 || x == -1) {
      move_lists(self, ops[0].ptr);
      return;
    }
  }
  if (op_assignment* c = numeric_constant(ops[1].get())) {
    if (!c->is_integer()) return;
    const std::uint32_t n = std::uint32_t(c->to_uint());
    // The width is a power of two, so the mask is a modulo: a 32-bit rotation by 37 becomes one by
    // 5. A count already in range is left alone, otherwise the node would be replaced by an
    // identical one each time.
    const std::uint32_t r = n & (w - 1);
    if (r != n) move_lists(self, op_ptr(new OP_ROTATE(ops[0].ptr, op_ptr(new OP_ASSIGN<int>(int(r))))));
    return;
  }
  // A count of the form k + constant gets the same reduction on its constant, so k + 37 becomes k
  // + 5 for 32 bits. The constant is looked for only as the second term of a two-term sum.
  auto* s = dynamic_cast<OP_ADD*>(ops[1].get());
  if (s == nullptr || s->ops.size() != 2) return;
  op_assignment* c = numeric_constant(s->ops[1].get());
  if (c == nullptr || !c->is_integer()) return;
  const std::uint32_t n = std::uint32_t(c->to_uint());
  const std::uint32_t r = n & (w - 1);
  if (r == n) return;
  const op_ptr count(new OP_ADD(s->ops[0].ptr, op_ptr(new OP_ASSIGN<int>(int(r)))));
  move_lists(self, op_ptr(new OP_ROTATE(ops[0].ptr, count)));
}

void OP_ROTATE::calc() {
  const std::string v = operand_text(*this, 0);
  const std::string c = operand_text(*this, 1);
  const std::string dst = save();
  // Except for 8-byte values on Metal, the count is cast to the type of the value so that both
  // arguments of rotate agree.
  if (text_for_metal() && width() == 8)
    write_statement(dst + " = rotate(" + v + ", " + c + ");");
  else
    write_statement(dst + " = rotate(" + v + ", (" + type_str(*ops[0].get()) + ")" + c + ");");
}

// ---------------------------------------------------------------------------------------------
// Operator exports

namespace {

// Reports the message and then throws EX::syntax; it never returns, so code after a call may rely
// on the refused condition being false.
[[noreturn]] void refuse(const char* what) {
  message_stream(1) << "error: " << what;
  throw EX::syntax();
}

// The count (code 0) or population count (code 1) of a; signed a through its unsigned type.
op_ptr bit_count(const op_ptr& a, bool popcount) {
  const gpu_ti_base* t = a->type_info();
  const auto make = [popcount](const op_ptr& x) {
    return popcount ? op_ptr(new OP_POPCOUNT(x)) : op_ptr(new OP_CLZ(x));
  };
  if (t->is_float() || t->is_pointer())
    refuse(popcount ? "the population count needs an integer operand."
                    : "counting leading zeros needs an integer operand.");
  // Sign extension would distort the counts: a 2-byte -1 widened to 32 bits has 32 set bits, but
  // 16 through the unsigned type. The result is converted back to the type of a.
  if (!t->is_signed()) return make(a);
  const op_ptr u = t->unsigned_type()->create_convert(a);
  return t->create_convert(make(u));
}

}  // namespace

// Fetches the node behind an operand, turning a null object or an empty value into a refusal, so
// the callers never build a node on a null operand.
op_ptr operand_value(gpu_writer_base_impl* v) {
  if (v == nullptr) refuse("an operand of a kernel operation is missing.");
  op_ptr n = v->read();
  if (!n) refuse("an operand of a kernel operation has no value.");
  return n;
}

namespace {

// The operation of the code as the program writes it, for the refusal of a call made while no
// kernel is recorded.
template <std::size_t N>
const char* operation_name(const char* const (&names)[N], std::int32_t code) {
  return code >= 0 && std::size_t(code) < N ? names[code] : "An operation on gpu_type values";
}

// Indexed by operation code: the entries of this table and the two below must stay in the order of
// the switch cases or branches that handle them.
const char* const op1_names[] = {"isfinite()", "isinf()",   "isnan()",    "isnormal()",
                                 "operator ~", "operator !", "abs()",      "floor()",
                                 "ceil()",     "round()",    "clz()",      "popcount()"};
const char* const op2_names[] = {
    "operator ==", "operator !=", "operator < (or >)", "operator >= (or <=)",
    "operator &&", "operator ||", "operator + (or -)", "operator * (or unary -)",
    "operator /",  "operator &",  "operator |",        "operator ^",
    "operator <<", "operator >>", "operator %",        "min()",
    "max()",       "rotate()",    "A pointer difference"};
const char* const op3_names[] = {"select()", "clamp()"};

}  // namespace

namespace interface {

void tamrix_4_gpu_type_op1(op1_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a) {
  require_recording_thread(operation_name(op1_names, code));
  const op_ptr x = operand_value(a);
  // The cast makes negative codes large, so one comparison rejects both ends of the range and the
  // default case below can only be code 11.
  if (std::uint32_t(code) > 11) internal_error();
  if (dst == nullptr) refuse("a kernel operation has no destination.");
  op_ptr r;
  switch (std::int32_t(code)) {
    case 0: r = op_ptr(new OP_ISFINITE(x)); break;
    case 1: r = op_ptr(new OP_ISINF(x)); break;
    case 2: r = op_ptr(new OP_ISNAN(x)); break;
    case 3: r = op_ptr(new OP_ISNORMAL(x)); break;
    case 4: r = op_ptr(new OP_BITNOT(x)); break;
    case 5: r = op_ptr(new OP_BOOLNOT(x)); break;
    case 6:
      // An unsigned value is its own magnitude, so a copy is enough and no abs call is generated.
      r = x->type_info()->is_unsigned() ? make_op_copy(x) : op_ptr(new OP_ABS(x));
      break;
    case 7: r = op_ptr(new OP_FLOOR(x)); break;
    case 8: r = op_ptr(new OP_CEIL(x)); break;
    case 9: r = op_ptr(new OP_ROUND(x)); break;
    case 10: r = bit_count(x, false); break;
    default: r = bit_count(x, true); break;
  }
  value_link_assign(dst->value, r);
}

void tamrix_4_gpu_type_op2(op2_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b) {
  require_recording_thread(operation_name(op2_names, code));
  const op_ptr x = operand_value(a);
  const op_ptr y = operand_value(b);
  if (std::uint32_t(code) > 18) internal_error();
  if (dst == nullptr) refuse("a kernel operation has no destination.");
  op_ptr r;
  bool assign = false;
  switch (std::int32_t(code)) {
    case 0: r = op_ptr(new OP_EQ(x, y)); break;
    case 1: r = op_ptr(new OP_NE(x, y)); break;
    case 2: r = op_ptr(new OP_LT(x, y)); break;
    case 3: r = op_ptr(new OP_GE(x, y)); break;
    case 4: r = op_ptr(new OP_BOOLAND(x, y)); break;
    case 5: r = op_ptr(new OP_BOOLOR(x, y)); break;
    case 6:
      r = op_ptr(new OP_ADD(x, y));
      // A pointer sum is stored through dst->assign instead of value_link_assign, as the pointer
      // difference below is.
      assign = x->type_info()->is_pointer();
      break;
    case 7: r = op_ptr(new OP_MUL(x, y)); break;
    case 8: r = op_ptr(new OP_DIV(x, y)); break;
    case 9: r = op_ptr(new OP_BITAND(x, y)); break;
    case 10: r = op_ptr(new OP_BITOR(x, y)); break;
    case 11: r = op_ptr(new OP_BITXOR(x, y)); break;
    case 12: r = op_ptr(new OP_SHL(x, y)); break;
    case 13: r = op_ptr(new OP_SHR(x, y)); break;
    case 14: r = op_ptr(new OP_MOD(x, y)); break;
    case 15: r = op_ptr(new OP_MIN(x, y)); break;
    case 16: r = op_ptr(new OP_MAX(x, y)); break;
    case 17: {
      const gpu_ti_base* t = x->type_info();
      if (t->is_float() || t->is_pointer()) refuse("a rotation needs an integer value.");
      if (!t->is_signed()) {
        r = op_ptr(new OP_ROTATE(x, y));
      } else {
        // The bits are rotated in the unsigned type and converted back, so the result keeps the
        // signed type of x.
        const op_ptr u = t->unsigned_type()->create_convert(x);
        r = t->create_convert(op_ptr(new OP_ROTATE(u, y)));
      }
      break;
    }
    default: {
      if (!x->type_info()->is_pointer() || !y->type_info()->is_pointer())
        refuse("a pointer difference needs two pointer operands.");
      // The result type of a pointer difference comes from what the destination already holds, not
      // from the operands, so the destination must have a value before the call.
      const op_ptr held = dst->value.node();
      if (!held) refuse("the destination of a pointer difference has no value.");
      r = op_ptr(new OP_SUB(x, y, *held->type_info()));
      assign = true;
      break;
    }
  }
  // A division that may fault runs where the program divides.
  if ((code == 8 || code == 14) && !r->is_pure() && current != nullptr) current->add_op(r);
  if (assign)
    dst->assign(r);
  else
    value_link_assign(dst->value, r);
}

void tamrix_4_gpu_type_op3(op3_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b, gpu_writer_base_impl* c) {
  require_recording_thread(operation_name(op3_names, code));
  const op_ptr x = operand_value(a);
  const op_ptr y = operand_value(b);
  const op_ptr z = operand_value(c);
  if (std::uint32_t(code) > 1) internal_error();
  if (dst == nullptr) refuse("a kernel operation has no destination.");
  // Operand order differs by code: for a select it is condition, value if true, value if false;
  // for a clamp it is value, lower bound, upper bound.
  const op_ptr r = code == 0 ? op_ptr(new OP_CND(x, y, z)) : op_ptr(new OP_CLAMP(x, y, z));
  value_link_assign(dst->value, r);
}

}  // namespace interface

}  // namespace tamrix::impl
