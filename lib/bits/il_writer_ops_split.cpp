// Splitting and combining: the split and combine nodes, their texts and the merging of split
// pairs inside combines. (Their folding frame is in il_writer_ops.hpp.)
#include <string>
#include <type_traits>

#include "bits/debug.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"

namespace tamrix::impl {

namespace {

// The unsigned type of twice the width of T, at most eight bytes wide.
template <class T>
using merged_part_t =
    std::conditional_t<sizeof(T) == 1, unsigned short,
                       std::conditional_t<sizeof(T) == 2, unsigned int, unsigned long long>>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Splits

std::uint64_t op_split::hash() { return ce_default_hash(*this) + pos; }

void op_split::calc() {
  const std::string type = type_str(*this);
  const std::string n = std::to_string(num_parts());
  const std::string x = operand_text(*this, 0);
  if (text_for_metal()) {
    // The part as a component of the vector type of the parts. A lane of a vector register is
    // written one lane at a time; its component is that of the split in the lane.
    Tuint part = pos;
    if (vec_link) {
      for (std::size_t i = 0; i < lane_mask.size(); ++i)
        if (lane_mask[i]) part = dynamic_cast<op_split&>(*vec_link->slots[i].get()).pos;
    }
    const std::string dst = save();
    write_statement(dst + " = reinterpret<" + type + n + ">(" + x + ")." + "xyzw"[part & 3] + ";");
  } else {
    // A value of a debug type names the debug type (which only the CPU backend has).
    const std::string element =
        checknan_flag ? type_info()->checknan_type()->type_name() : type;
    const std::string dst = save();
    write_statement(dst + " = reinterpret<array<" + element + ", " + n + ">>(" + x + ")[" +
                    std::to_string(pos) + "];");
  }
}

template <class T, int N>
OP_SPLIT<T, N>::OP_SPLIT(const op_ptr& x, Tuint part) : op_base(x) {
  pos = part;
  set_type_info(&gpu_ti<T>::info);
}

template <class T, int N>
op_ptr OP_SPLIT<T, N>::make_div2_help() {
  const op_ptr x = ops[0].ptr;
  if constexpr (N == 4) {
    check_assertion(pos % 2 == 0, "lib/bits/il_writer_ops", 2302, "pos % 2 == 0",
                    __PRETTY_FUNCTION__, "lib/bits/il_writer_ops");
    return op_ptr(new OP_SPLIT<merged_part_t<T>, 2>(x, pos / 2));
  } else {
    check_assertion(pos == 0, "lib/bits/il_writer_ops", 2307, "pos == 0", __PRETTY_FUNCTION__,
                    "lib/bits/il_writer_ops");
    return make_op_copy(x);
  }
}

template <class T, int N>
bool OP_SPLIT<T, N>::equals(op_base& other) {
  auto& o = dynamic_cast<OP_SPLIT&>(other);
  return o.pos == pos && ce_default_equals(*this, o);
}

// ---------------------------------------------------------------------------------------------
// Combines

op_combine::op_combine(const op_vector& parts) {
  const intrusive_ptr<vec_info> group(new vec_info);
  ops.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const op_ptr copy = make_op_copy(parts[i]);
    copy->checknan_flag = parts[i]->checknan_flag;  // the same value
    push_operand(this, copy);
    set_vec_info(copy.get(), group, std::uint32_t(i));
  }
}

namespace {

// The split behind a part of a combine: the operand itself, or the operand of a copy.
op_split* split_behind(op_base* part) {
  if (dynamic_cast<OP_COPY*>(part) != nullptr) {
    if (part->ops.empty()) return nullptr;
    part = part->ops[0].get();
  }
  auto* split = dynamic_cast<op_split*>(part);
  return split != nullptr && !split->ops.empty() ? split : nullptr;
}

}  // namespace

void op_combine::optimize_self() {
  const Tuint n = num_parts();
  if (n % 2 != 0 || ops.size() != n) return;
  op_vector merged;
  for (Tuint i = 0; i < n; i += 2) {
    op_split* a = split_behind(ops[i].get());
    if (a == nullptr) return;
    op_split* b = split_behind(ops[i + 1].get());
    if (b == nullptr) return;
    if (a->ops[0].get() != b->ops[0].get() || b->pos != a->pos + 1 || a->pos % 2 != 0) return;
    merged.push_back(a->make_div2_help());
  }
  const op_ptr self(this);
  const op_ptr replacement = clone_with_parts(merged);
  move_lists(self, replacement);
}

void op_combine::calc() {
  // The type texts first: a debug type has none.
  const std::string type = type_str(*this);
  const std::string part_type = type_str(*ops[0].get());
  const std::size_t n = ops.size();
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < n; ++i) parts.push_back(operand_text(*this, i));

  if (text_for_metal()) {
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) joined += (i == 0 ? "" : ", ") + parts[i];
    const std::string dst = save();
    write_statement(dst + " = reinterpret<" + type + ">(make_vec<" + part_type +
                    std::to_string(n) + ">(" + joined + "));");
    return;
  }

  // Elsewhere through a union; half travels as its bits.
  const gpu_ti_base* half_type = &gpu_ti<half_float::half>::info;
  const bool half_result = type_info() == half_type;
  const bool half_parts = ops[0]->type_info() == half_type;
  const std::string u = "u" + std::to_string(gen_state().union_counter++);
  write_statement("union");
  write_statement("{");
  write_statement((half_result ? std::string("ushort") : type) + " to;");
  write_statement((half_parts ? std::string("ushort") : part_type) + " from[" +
                  std::to_string(n) + "];");
  write_statement("} " + u + ";");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string lhs = u + ".from[" + std::to_string(i) + "] = ";
    write_statement(half_parts ? lhs + "__half_as_ushort(" + parts[i] + ");" : lhs + parts[i] + ";");
  }
  const std::string dst = save();
  write_statement(half_result ? dst + " = __ushort_as_half(" + u + ".to);"
                              : dst + " = " + u + ".to;");
}

template <class T, int N>
OP_COMBINE<T, N>::OP_COMBINE(const op_vector& parts) : op_base(), op_combine(parts) {
  set_type_info(&gpu_ti<T>::info);
  if constexpr (std::is_pointer_v<T>) pointer_scope = 2;
}

template <class T, int N>
op_ptr OP_COMBINE<T, N>::clone_with_parts(const op_vector& parts) {
  if constexpr (N == 4) {
    return op_ptr(new OP_COMBINE<T, 2>(parts));
  } else {
    TAMRIX_CHECK(!parts.empty());
    return op_ptr(new OP_REINTERPRET<T>(parts[0]));
  }
}

// ---------------------------------------------------------------------------------------------
// Instances: every element type but bool, the pointers and the pointers to the debug types.

#define TAMRIX_VALUE_PART_NODE_CLASSES(T) \
  template class OP_SPLIT<T, 2>;          \
  template class OP_SPLIT<T, 4>;          \
  template class OP_COMBINE<T, 2>;        \
  template class OP_COMBINE<T, 4>;
TAMRIX_VALUE_PART_NODE_CLASSES(unsigned long long)
TAMRIX_VALUE_PART_NODE_CLASSES(unsigned int)
TAMRIX_VALUE_PART_NODE_CLASSES(unsigned short)
TAMRIX_VALUE_PART_NODE_CLASSES(unsigned char)
TAMRIX_VALUE_PART_NODE_CLASSES(long long)
TAMRIX_VALUE_PART_NODE_CLASSES(int)
TAMRIX_VALUE_PART_NODE_CLASSES(short)
TAMRIX_VALUE_PART_NODE_CLASSES(signed char)
TAMRIX_VALUE_PART_NODE_CLASSES(double)
TAMRIX_VALUE_PART_NODE_CLASSES(float)
TAMRIX_VALUE_PART_NODE_CLASSES(half_float::half)
#undef TAMRIX_VALUE_PART_NODE_CLASSES

#define TAMRIX_POINTER_PART_NODE_CLASSES(T)  \
  template class OP_SPLIT<T*, 2>;            \
  template class OP_SPLIT<T*, 4>;            \
  template class OP_SPLIT<checknan<T>*, 2>;  \
  template class OP_SPLIT<checknan<T>*, 4>;  \
  template class OP_COMBINE<T*, 2>;          \
  template class OP_COMBINE<T*, 4>;          \
  template class OP_COMBINE<checknan<T>*, 2>; \
  template class OP_COMBINE<checknan<T>*, 4>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_POINTER_PART_NODE_CLASSES)
#undef TAMRIX_POINTER_PART_NODE_CLASSES

}  // namespace tamrix::impl
