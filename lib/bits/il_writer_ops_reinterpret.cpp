// Conversions and reinterpretations: their statement texts and rewrites, and the exports that
// reinterpret vectors of values and structures.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "bits/arguments.hpp"
#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"
#include "tamrix_bits/lib/range.hpp"

namespace tamrix::impl {

// ---------------------------------------------------------------------------------------------
// Conversion

// "dst = (type)(x);": the target language's cast.
void op_convert::calc() {
  // The cast statement below is written for Metal text alone; other text has no form here and goes
  // to internal_error().
  if (!text_for_metal()) internal_error();
  const std::string x = operand_text(*this, 0);
  const std::string dst = save();
  write_statement(dst + " = (" + vec_type_str(*this) + ")(" + x + ");");
}

// The result type is fixed by T and does not depend on the operand's type.
template <class T>
OP_CONVERT<T>::OP_CONVERT(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T>::info);
}

// Between int and unsigned int a conversion changes no bits: -1 and 4294967295 are both
// 0xffffffff. Such a node is replaced by a reinterpretation, which op_reinterpret::optimize_other
// can merge further. For other T the body is empty.
template <class T>
void OP_CONVERT<T>::optimize_other() {
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>) {
    using other = std::conditional_t<std::is_same_v<T, int>, unsigned int, int>;
    // Type infos are compared by address, so only the 32-bit type of the opposite signedness
    // matches.
    if (ops[0]->type_info() != &gpu_ti<other>::info) return;
    const op_ptr r(new OP_REINTERPRET<T>(ops[0].ptr));
    move_lists(op_ptr(this), r);
  }
}

// Integral conversions truncate or extend at the top, so known zero bits at the bottom survive: an
// int known to be a multiple of 8 is still one as a long long.
template <class T>
std::int32_t OP_CONVERT<T>::calc_align_bits() {
  // With a floating type or a pointer on either side, the operand's low bits say nothing about the
  // result's, so nothing is claimed.
  if (!type_info()->is_integral() || !ops[0]->type_info()->is_integral()) return 0;
  const std::int32_t bits = ops[0]->align_bits();
  // A bool is 1 for any value that is not zero: only a value known to be zero stays known.
  if constexpr (std::is_same_v<T, bool>) return bits == 1000000 ? bits : 0;
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Reinterpretation

void op_reinterpret::calc() {
  // The text depends on both types. Equal types need a plain assignment and are tested first, so
  // that a pointer copied to its own type gets no cast. In Metal text a pointer and a non-floating
  // value meet through size_t and a uint2 pair, using to_uint2() one way and from_uint2() the
  // other.
  const std::string x = operand_text(*this, 0);
  const std::string dst = save();
  const std::string type = vec_type_str(*this);
  const gpu_ti_base* from = ops[0]->type_info();
  const gpu_ti_base* to = type_info();
  const bool metal = text_for_metal();
  if (to == from) {
    write_statement(dst + " = " + x + ";");
  } else if (to->is_pointer() || from->is_pointer()) {
    // A double has no 32-bit halves of its own: its bits go through size_t directly.
    if (!metal || (to->is_pointer() && from->is_pointer()))
      write_statement(dst + " = (" + type + ")" + x + ";");
    else if (to->is_pointer() && from->is_float())
      write_statement(dst + " = (" + type + ")(as_type<size_t>(" + x + "));");
    else if (to->is_pointer())
      write_statement(dst + " = (" + type + ")(as_type<size_t>(" + x + ".to_uint2()));");
    else if (to->is_float())
      write_statement(dst + " = as_type<" + type + ">(reinterpret_cast<size_t>(" + x + "));");
    else
      write_statement(dst + " = " + type + "::from_uint2(as_type<uint2>(reinterpret_cast<size_t>(" +
                      x + ")));");
  } else {
    // Neither side is a pointer here and the types differ; the reinterpret<> form that follows
    // exists for Metal text only.
    if (!metal) internal_error();
    write_statement(dst + " = reinterpret<" + type + ">(" + x + ");");
  }
}

// Every bit stays in place, so the operand's count holds whatever the two types are, unlike in
// OP_CONVERT, where a floating side gives 0.
std::int32_t op_reinterpret::calc_align_bits() { return ops[0]->align_bits(); }

// Tries three rewrites in turn and applies at most one per call: skip an inner reinterpretation,
// turn a reinterpretation to the same type into a copy, or move it from an integer sum to the
// summands. For an int x, int(unsigned(x)) first becomes int(x) and is queued again; the next pass
// makes it a copy.
void op_reinterpret::optimize_other() {
  static const char* const function = "virtual void tamrix::impl::op_reinterpret::optimize_other()";
  auto* sub = dynamic_cast<op_reinterpret*>(ops[0].get());
  if (sub != nullptr) {
    // An inner node that is already emitted is left as the operand, and the later rewrites are not
    // tried either.
    if (sub->emitted) return;
    // Both nodes must have exactly one operand, because only ops[0] is rewired below.
    check_assertion(ops.size() == 1, "lib/bits/il_writer_ops", 721, "ops.size() == 1", function,
                    "lib/bits/il_writer_ops");
    check_assertion(sub->ops.size() == 1, "lib/bits/il_writer_ops", 722, "sub->ops.size() == 1",
                    function, "lib/bits/il_writer_ops");
    // This reference keeps the inner node alive: the link assignment below may drop the last other
    // one while inner->ops[0] is still being read.
    const op_ptr inner(sub);
    for (const std::string& name : inner->name_list) add_name(this, name);
    put_back_to_stage0(inner.get());
    operand_link_assign(ops[0], inner->ops[0]);
    // The new operand may itself be a reinterpretation or now have this node's type, so the node
    // is looked at again; a chain of any length shrinks one link at a time.
    requeue_optimize(this);
    return;
  }
  // A reinterpretation to its operand's own type text is a copy.
  if (type_str(*this) == type_str(*ops[0].get())) {
    check_assertion(ops.size() == 1, "lib/bits/il_writer_ops", 744, "ops.size() == 1", function,
                    "lib/bits/il_writer_ops");
    // The test compares type texts, not type infos, so two types that are written alike count as
    // the same.
    move_lists(op_ptr(this), op_ptr(new OP_COPY(ops[0].ptr)));
    return;
  }
  // Two's-complement sums have the same bits whatever the signedness of their summands.
  auto* sum = dynamic_cast<OP_ADD*>(ops[0].get());
  // Floating sums are excluded because adding bit patterns is not adding values. For integers, -1
  // + 3 as int and 0xffffffff + 3 as unsigned int both leave the bits of 2.
  if (sum == nullptr || sum->emitted || !type_info()->is_integral() ||
      !sum->type_info()->is_integral())
    return;
  // Each summand gets its own reinterpretation, which can then merge with one below it:
  // unsigned(int(a) + int(b)) can end as a plain sum of unsigned a and b.
  const op_ptr a = type_info()->create_reinterpret(sum->ops[0].ptr);
  const op_ptr b = type_info()->create_reinterpret(sum->ops[1].ptr);
  move_lists(op_ptr(this), op_ptr(new OP_ADD(a, b)));
}

template <class T>
OP_REINTERPRET<T>::OP_REINTERPRET(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T>::info);
}

// A value joined from parts and then reinterpreted is joined as T directly: four bytes combined to
// an int and read as float become one OP_COMBINE<float, 4> over the same parts. Pointer targets
// keep the reinterpretation.
template <class T>
void OP_REINTERPRET<T>::optimize_self() {
  auto* combine = dynamic_cast<op_combine*>(ops[0].get());
  if (combine == nullptr || type_info()->is_pointer()) return;
  op_vector parts;
  for (const operand_link& e : combine->ops) parts.push_back(e.ptr);
  // The part count is a template argument of OP_COMBINE, so the run-time number has to be matched
  // to an instance. Counts other than 2 and 4 end in EX::integrity; supporting another needs its
  // own branch.
  const Tuint n = combine->num_parts();
  op_ptr joined;
  if (n == 4) {
    joined = op_ptr(new OP_COMBINE<T, 4>(parts));
  } else if (n == 2) {
    joined = op_ptr(new OP_COMBINE<T, 2>(parts));
  } else {
    std::cerr << "TAMRIX: Sorry, chunk size " << n << " needs to be implemented in ";
    print_type_name(std::cerr, typeid(*this)) << std::endl;
    throw EX::integrity();
  }
  move_lists(op_ptr(this), joined);
}

template <class T>
OP_REINTERPRET<T*>::OP_REINTERPRET(const op_ptr& x) : op_base(x) {
  set_type_info(&gpu_ti<T*>::info);
  // A pointer operand passes on its scope; any other operand has none to give, and the result gets
  // 2.
  pointer_scope = x->type_info()->is_pointer() ? x->pointer_scope : 2;
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {

namespace {

// The type of the node a record holds (a destination is a new value of its type).
const gpu_ti_base& held_type(gpu_writer_base_impl& record) {
  // A destination must already hold a value, since its type decides how the sources are cut or
  // joined.
  if (!record.value) {
    message_stream(1) << "error: reinterpretation into a kernel value without a type.";
    throw EX::syntax();
  }
  return *record.value->type_info();
}

}  // namespace

// Equal widths map one to one, wider sources are split, and narrower ones are joined in
// consecutive groups. The caller must supply as many destinations as result: 2 ints to unsigned
// char need 8, and 8 unsigned chars to int need 2. That number is not checked here.
errno_type tamrix_4E_reinterpret_gpuvec(gpu_writer_base_impl** dst, gpu_writer_base_impl** src,
                                        std::uint64_t count) noexcept {
  return export_frame([&] {
    // Element 0 of both arrays is read below to find the widths, so an empty call is refused
    // first.
    if (count == 0) {
      message_stream(1) << "error: reinterpretation of no values.";
      throw EX::syntax();
    }
    op_vector sources;
    sources.reserve(count);
    // All sources are read before any destination is assigned, so a record may appear in both
    // arrays.
    for (std::uint64_t i = 0; i < count; ++i) sources.push_back(src[i]->read());
    // The first destination and first source stand for all the others: their widths choose the
    // case, and when splitting or joining dst[0] also gives the type of every result.
    const gpu_ti_base& to = held_type(*dst[0]);
    const unsigned wd = to.width();
    const unsigned ws = sources[0]->type_info()->width();
    op_vector results;
    if (wd == ws) {
      for (std::uint64_t i = 0; i < count; ++i)
        results.push_back(held_type(*dst[i]).create_reinterpret(sources[i]));
    } else if (wd < ws) {
      for (const op_ptr& s : sources)
        for (op_ptr& part : to.create_split(s)) results.push_back(std::move(part));
    } else {
      const std::uint64_t g = wd / ws;
      // Only whole groups can be joined: 6 one-byte values into 4-byte ones leave a remainder of 2
      // and are refused.
      if (count % g != 0) {
        message_stream(1) << "error: " << count << " values of " << ws
                          << " bytes do not fill values of " << wd << " bytes.";
        throw EX::syntax();
      }
      for (std::uint64_t i = 0; i < count; i += g)
        results.push_back(to.create_combine(op_vector(sources.begin() + i, sources.begin() + i + g)));
    }
    // Links change only once every result exists, so a refusal above leaves all destinations
    // untouched.
    for (std::size_t i = 0; i < results.size(); ++i) value_link_assign(dst[i]->value, results[i]);
  });
}

namespace {

// The handle of a kernel value whose pointer lies offset bytes into a structure object.
gpu_writer_base_impl* member_handle(const void* object, std::uint32_t offset) {
  gpu_writer_base_impl* h;
  // Copying the bytes reads the handle without knowing the object's type or relying on its
  // alignment. The returned pointer carries no ownership.
  std::memcpy(&h, static_cast<const char*>(object) + offset, sizeof h);
  return h;
}

// The member tables say where the handles lie in the objects, the layout tables which byte
// positions the values cover. With an unsigned char at 0 and an int at 4, positions 1 to 3 hold
// filler, and a destination int at 0 is joined from one real byte and three uninitialised ones.
void reinterpret_struct_nodes(const sitem_table_base& src_members,
                              const sitem_table_base& src_layout,
                              const sitem_table_base& dst_members,
                              const sitem_table_base& dst_layout, const void* src, void* dst) {
  op_vector bytes;  // the value of every byte position
  // Positions no member fills hold an uninitialised byte.
  const auto lengthen = [&bytes](std::size_t n) {
    // The vector only grows. All new positions share one filler node, which their op_ptr entries
    // keep after the owned variable is gone.
    if (bytes.size() >= n) return;
    owned_variable filler(tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<unsigned char>::info), 0));
    bytes.resize(n, filler->value.node());
  };
  for (std::uint32_t i = 0; i < src_members.count; ++i) {
    const op_ptr v = member_handle(src, src_members.entries[i].offset)->read();
    const op_vector parts = gpu_ti<unsigned char>::info.create_split(v);
    const std::size_t p = src_layout.entries[i].offset;
    lengthen(p + parts.size());
    // Where source members overlap, the later table entry replaces the bytes of the earlier one.
    for (std::size_t k = 0; k < parts.size(); ++k) bytes[p + k] = parts[k];
  }
  for (std::uint32_t j = 0; j < dst_members.count; ++j) {
    const std::size_t w = type_index_table[dst_members.entries[j].type]->width();
    const std::size_t p = dst_layout.entries[j].offset;
    // A destination may reach past the last source byte; the positions it adds are uninitialised.
    // The host variant refuses this instead.
    lengthen(p + w);
    gpu_writer_base_impl* h = member_handle(dst, dst_members.entries[j].offset);
    const gpu_ti_base& type = held_type(*h);
    const op_ptr joined =
        type.create_combine(op_vector(bytes.begin() + p, bytes.begin() + p + w));
    value_link_assign(h->value, joined);
  }
}

// Host values travel through a byte image whose bytes carry initialisation states: it starts as
// initialised zeros, takes the source members' bytes and gives the destination members theirs.
void reinterpret_struct_host(const sitem_table_base& src_members,
                             const sitem_table_base& src_layout,
                             const sitem_table_base& dst_members,
                             const sitem_table_base& dst_layout, const void* src, void* dst) {
  const std::uint32_t n = src_layout.size;
  // Every member's bytes must lie inside the byte image: nothing is written otherwise.
  const auto check = [n](const sitem_table_base& members, const sitem_table_base& layout,
                         const char* side) {
    for (std::uint32_t i = 0; i < members.count; ++i) {
      const std::uint32_t t = members.entries[i].type;
      // The index is tested before type_index_table is read with it.
      if (t >= std::uint32_t(type_index_count)) {
        message_stream(1) << "error: reinterpret_struct: " << side << " member " << i
                          << " has type index " << t << ", outside 0 to "
                          << type_index_count - 1 << ".";
        throw EX::syntax();
      }
      // The sum is taken in 64 bits so that it cannot wrap: offset 4294967295 plus width 4 would
      // be 3 in 32 bits and pass the test.
      const std::uint64_t end = std::uint64_t(layout.entries[i].offset) +
                                type_index_table[t]->width();
      if (end > n) {
        message_stream(1) << "error: reinterpret_struct: " << side << " member " << i
                          << " covers bytes up to " << end << ", past the " << n
                          << " bytes of the source structure.";
        throw EX::syntax();
      }
    }
  };
  check(src_members, src_layout, "source");
  // Destinations are measured against the source size too: with 8 source bytes, a 4-byte member at
  // offset 8 ends at 12 and is refused.
  check(dst_members, dst_layout, "destination");
  unsigned char zero = 0;
  // A byte's state must be constructed before it is written. This one byte is the pattern whose
  // state and value are copied to the whole image.
  range_construct(&zero);
  range_write(&zero, init_initialized);
  std::unique_ptr<unsigned char[]> image;
  if (n != 0) {
    image.reset(new unsigned char[n]);
    for (std::uint32_t i = 0; i < n; ++i) {
      range_construct(&image[i]);
      range_write(&image[i], range_read_pair(&zero));
      image[i] = zero;
    }
  }
  range_destruct(&zero);
  for (std::uint32_t i = 0; i < src_members.count; ++i) {
    const std::uint32_t t = src_members.entries[i].type;
    type_index_table[t]->store_bytes(t & 1,
                                     static_cast<const char*>(src) + src_members.entries[i].offset,
                                     image.get() + src_layout.entries[i].offset);
  }
  for (std::uint32_t j = 0; j < dst_members.count; ++j) {
    const std::uint32_t t = dst_members.entries[j].type;
    type_index_table[t]->load_bytes(t & 1, static_cast<char*>(dst) + dst_members.entries[j].offset,
                                    image.get() + dst_layout.entries[j].offset);
  }
  // The states end before the unique_ptr frees the bytes they belong to. Testing before
  // decrementing lets the unsigned index run from n - 1 to 0 and skips the loop when n is 0.
  for (std::uint32_t i = n; i-- > 0;) range_destruct(&image[i]);
}

}  // namespace

void tamrix_4_reinterpret_struct(const sitem_table_base* src_members,
                                 const sitem_table_base* src_layout,
                                 const sitem_table_base* dst_members,
                                 const sitem_table_base* dst_layout, const void* src, void* dst,
                                 std::uint32_t gpu_mode) noexcept {
  try {
    // The tables are dereferenced in the calls below, so null ones are refused here; src and dst
    // are passed on untested.
    if (!src_members || !src_layout || !dst_members || !dst_layout) {
      message_stream(1) << "error: reinterpret_struct: a member or layout table is null.";
      throw EX::syntax();
    }
    if (gpu_mode != 0)
      reinterpret_struct_nodes(*src_members, *src_layout, *dst_members, *dst_layout, src, dst);
    else
      reinterpret_struct_host(*src_members, *src_layout, *dst_members, *dst_layout, src, dst);
  } catch (const EX::syntax&) {
    // Without an error code the refusal is reported; the destination is left as it was.
    report_refusal();
  } catch (...) {
    // The function returns nothing and is noexcept, so any failure other than a refusal ends the
    // program.
    std::terminate();
  }
}

}  // namespace interface

// ---------------------------------------------------------------------------------------------
// Instances

#define TAMRIX_CONVERSION_CLASSES(T)          \
  template class OP_CONVERT<T>;               \
  template class OP_REINTERPRET<T*>;          \
  template class OP_REINTERPRET<checknan<T>*>;
// The member templates are defined in this source file, so other translation units link against
// these instances; a scalar type absent from the list has none.
TAMRIX_FOR_EACH_SCALAR(TAMRIX_CONVERSION_CLASSES)
#undef TAMRIX_CONVERSION_CLASSES

#define TAMRIX_VALUE_REINTERPRETATION(T) template class OP_REINTERPRET<T>;
TAMRIX_FOR_EACH_VALUE_TYPE(TAMRIX_VALUE_REINTERPRETATION)
#undef TAMRIX_VALUE_REINTERPRETATION

}  // namespace tamrix::impl
