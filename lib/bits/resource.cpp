// Memory-space descriptions: the part the kernel source writer relies on.
#include "bits/resource.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <typeinfo>
#include <vector>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include "bits/arguments.hpp"
#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/kernelcore.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/rundata.hpp"
#include "bits/scope.hpp"
#include "bits/texbuf.hpp"
#include "softmetal/object.hpp"

namespace tamrix::impl {

// Describes kernel memory, records and prints the accesses to it, and holds the host entry points
// for buffers and images. During recording, descriptions take ids and parameter places, reads and
// writes become graph nodes, and an index of earlier reads turns possible conflicts into
// dependencies between nodes and blocks; calc later prints a node as a statement. Local and
// private arrays are ranges of shared pools, declared once their final size is known. The exports
// that queue work hold the global lock, check their arguments and take the device's run throttle;
// the synchronous forms queue through their 41E twin and then wait.
resource_info::resource_info(const gpu_ti_base* element_type)
    : type(element_type), id(gen_state().resource_counter++) {}

resource_info::~resource_info() = default;

// Reached only for a description that does not override it, so asking memory without a pointer
// type for one is an internal error.
std::string resource_info::ptr_type_name() const { internal_error(); }

// The id comes from a counter that goes up with every description, so the names within a
// generation differ even between descriptions with the same prefix: prefix gb and id 3 give gb3.
std::string resource_info::name() const { return name_prefix() + std::to_string(id); }

image_resource_info::image_resource_info(const gpu_ti_base* element_type, image_format format,
                                         std::int32_t dims, bool is_array)
    : resource_info(element_type), format(format) {
  this->dims = dims;
  this->is_array = is_array;
}

image_resource_info::image_resource_info(const gpu_ti_base* element_type, image_format format,
                                         std::int32_t dims, bool is_array, texbuf* tex)
    : resource_info(element_type), param_resource_info(tex), format(format) {
  this->dims = dims;
  this->is_array = is_array;
}

// The first text qualifies the declaration of a variable, the second the target of a pointer. They
// differ for space 0 alone: a private array is declared without a qualifier, while a pointer to it
// must say thread.
std::pair<const char*, const char*> ptr_addrspace_metal(const gpu_ti_base*, std::int32_t space) {
  switch (space) {
    case 0: return {"", "thread"};
    case 1: return {"threadgroup", "threadgroup"};
    case 2: return {"device", "device"};
    default: internal_error();
  }
}

resource_impl::~resource_impl() = default;

std::string buffer_resource_info::ptr_type_name() const {
  return type->pointer_type()->type_name();
}

// Registers the description as a kernel parameter while it is being constructed. The null element
// type has no effect in a derived object: resource_info is a virtual base, which the most derived
// class initialises with the real type.
param_resource_info::param_resource_info(texbuf* tex) : resource_info(nullptr) {
  generation_state& g = gen_state();
  kernel_param_lists& k = current_param_lists();
  // The object has no owner yet. This pointer holds it until a list below has taken its own
  // reference; if self went away before that, its release would destroy the object inside its own
  // constructor.
  intrusive_ptr<resource_info> self(this);
  // A build for calls whose buffers share memory: arguments first, then the kernel's own buffers.
  const memory_sharing& sharing = current_memory_sharing();
  // A place beyond the end of the class list leaves shared_memory as it was, so a build without
  // sharing data passes through here unchanged.
  const auto share = [&](const std::vector<std::int32_t>& classes, std::size_t place) {
    if (place < classes.size()) shared_memory = classes[place];
  };
  if (tex == nullptr) {
    g.unmapped_params.push_back(self);
    // The index is taken before the push, so the first two parameters get -2 and -1, and the third
    // gets 0 and is the first with a place in the sharing classes. Moving the push above this line
    // would shift all of them by one.
    buffer_index = static_cast<std::int32_t>(k.param_infos.size()) - 2;
    k.param_infos.push_back(self);
    if (buffer_index >= 0) share(sharing.arguments, std::size_t(buffer_index));
  } else {
    g.mapped_params.push_back(self);
    map_res = tex;
    k.own_buffers.emplace_back(tex);
    k.own_infos.push_back(self);
    // Here the place is taken after the push, hence the - 1: the first own buffer reads class 0.
    // own_buffers and own_infos grow together, so that one index fits both.
    share(sharing.own, k.own_buffers.size() - 1);
  }
}

buffer_resource_info_global::buffer_resource_info_global(const gpu_ti_base* element_type,
                                                         std::uint32_t size_words, texbuf* tex)
    : resource_info(element_type), param_resource_info(tex) {
  this->size_words = size_words;
}

void reserve_size_words(resource_info& info, std::uint32_t words) {
  // A slot of -1 means that no words are reserved. A later call keeps the first slot, so a
  // description shared by several buffers takes its words once.
  if (info.param_slot != -1) return;
  kernel_param_lists& k = current_param_lists();
  info.param_slot = k.word_count;
  // With c coordinates (the layer of an array counts as one) the resource takes 2c - 1 values of
  // the given word count. One word per value gives 1 for one dimension, 3 for two dimensions and 5
  // for a two-dimensional array.
  k.word_count += static_cast<std::int32_t>(words) *
                  ((info.dims + (info.is_array ? 1 : 0)) * 2 - 1);
}

std::uint32_t resource_impl::lds_size() { internal_error(); }

void resource_impl::set_ref(const intrusive_ptr<op_base>&, gpu_writer_base_impl&) {
  internal_error();
}

namespace {
// The element index of an access: the position plus the resource's pool offset.
op_ptr element_index(resource_impl& r, const op_ptr& pos2, int line) {
  const std::uint32_t offset = r.lds_offset();
  // An array that starts its pool needs no addition. Otherwise the start is added in elements:
  // position 5 in an array that begins at element 16 becomes index 21. The constant takes the
  // position's type, which must be uint.
  if (offset == 0) return pos2;
  check_assertion(pos2->type_info() == &gpu_ti<unsigned int>::info, "lib/bits/resource", line,
                  "pos2->type_info() == &gpu_ti<uint>::info", __PRETTY_FUNCTION__,
                  "lib/bits/resource");
  return op_ptr(new OP_ADD(pos2, pos2->type_info()->create_constant(offset)));
}

void check_resource_owned(resource_impl& r, int line) {
  // The recording functions wrap the resource in a temporary counted pointer. With a count of 0,
  // the end of that temporary would delete the resource under its caller, hence the demand that
  // somebody owns it already. The test is active only when TAMRIX_DEBUG1 is set.
  check_assertion(TAMRIX_DEBUG1 ? (bool)(r.use_count() > 0) : true, "lib/bits/resource", line,
                  "TAMRIX_DEBUG1 ? (bool)(this->use_count() > 0) : true", __PRETTY_FUNCTION__,
                  "lib/bits/resource");
}
}  // namespace

// Buffers, threadgroup arrays, private arrays and images share this path. MEMTYPE selects the node
// class, the barrier counter and the index of earlier reads, so the resource must be instantiated
// with the type that matches its description.
template <class MEMTYPE>
intrusive_ptr<op_base> global_buffer_type_base<MEMTYPE>::read(const intrusive_ptr<op_base>& pos) {
  const op_ptr index = element_index(*this, pos, 26);
  check_resource_owned(*this, 30);
  return record_mem_read<MEMTYPE>(*this, index);
}

template <class MEMTYPE>
void global_buffer_type_base<MEMTYPE>::write(const intrusive_ptr<op_base>& pos,
                                             const intrusive_ptr<op_base>& value) {
  const op_ptr index = element_index(*this, pos, 57);
  check_resource_owned(*this, 60);
  record_mem_write<MEMTYPE>(*this, index, value);
}

// Turns the variable into a reference to one element without recording an access here. The
// position goes into a copy node of its own and is kept without the pool offset, which read and
// write add; adding it here as well would count it twice.
template <class MEMTYPE>
void global_buffer_type_base<MEMTYPE>::set_ref(const intrusive_ptr<op_base>& pos,
                                               gpu_writer_base_impl& var) {
  const op_ptr copy(new OP_COPY(pos));
  check_resource_owned(*this, 12);
  var.memref = std::make_shared<resource_ref_impl<global_buffer_type_base<MEMTYPE>>>(copy, true,
                                                                                     this);
}

template class global_buffer_type_base<buffer_resource_info_global>;
template class global_buffer_type_base<buffer_resource_info_scope<1>>;
template class global_buffer_type_base<buffer_resource_info_scope<0>>;
template class global_buffer_type_base<image_resource_info>;

resource_ref_impl_base::resource_ref_impl_base(const intrusive_ptr<op_base>& pos, bool aligned)
    : pos(pos), aligned(aligned) {
  using uint = unsigned int;
  // A position of 4 bytes must be a uint. The exception is a host with 4-byte pointers, where a
  // pointer value used as position has the same width.
  if (pos->type_info()->width() == 4)
    assert(pos->type_info() == &gpu_ti<uint>::info || sizeof(void*) == 4);
}

// Converts a position counted in elements of the memory into one counted in values of type ti. For
// uint memory and a 16-byte ti, position 12 becomes 12 / (16 / 4) = 3. Memory that is not a buffer
// makes the cast throw std::bad_cast.
intrusive_ptr<op_base> getpos(const resource_ref_impl_base& ref, const gpu_ti_base* ti) {
  const intrusive_ptr<resource_impl> resource =
      const_cast<resource_ref_impl_base&>(ref).get_resource();
  const buffer_resource_info& info = dynamic_cast<buffer_resource_info&>(*resource->mem_info);
  const struct {
    const gpu_ti_base& type;
  } mi{*info.type};
  // The division below drops a remainder, so a position not known to be a multiple of the wider
  // type would silently address the wrong value; such a reference is refused as a syntax error.
  if (!ref.aligned) {
    message_stream(1) << "value not aligned. type=" << mi.type.type_name()
                      << ", width=" << mi.type.width();
    throw EX::syntax();
  }
  if (ti->width() == mi.type.width()) return ref.pos;
  // The ratio of the widths has to be a whole number, as a remainder would be lost when the
  // divisor is formed.
  assert(ti->width() % mi.type.width() == 0);
  const op_ptr& pos = ref.pos;
  return op_ptr(new OP_DIV(pos, pos->type_info()->create_constant(ti->width() / mi.type.width())));
}

namespace interface {
void tamrix_4_res_ref(resource_impl* resource, gpu_writer_base_impl* index,
                      gpu_writer_base_impl* target) noexcept {
  // The index may itself be a reference to memory. Then its current element is read, which records
  // that read before the reference to the target is made. As the function is noexcept, an
  // exception from either step ends the program.
  const op_ptr pos = index->memref ? index->memref->read() : index->value.node();
  resource->set_ref(pos, *target);
}

namespace {
// The element type of kernel memory: a scalar type other than bool.
const gpu_ti_base* memory_type(const export_args& args, std::uint32_t type_index) {
  // The index is checked before the table is accessed with it; the order matters, as the table has
  // no bounds check of its own.
  args.type_index(type_index);
  const gpu_ti_base* type = type_index_table[type_index];
  if (type->is_pointer())
    args.refuse("type index " + std::to_string(type_index) + " (" + host_type_name(type) +
                ") is a pointer type; kernel memory holds scalar elements.");
  if (type_index == 16 || type_index == 17)  // bool and checknan<bool>
    args.refuse("type index " + std::to_string(type_index) + " (" + host_type_name(type) +
                "): kernel memory holds no bool elements.");
  return type;
}

// Gives the caller a counted reference, which the caller has to release. The count goes up before
// the pointer is stored, since a fresh resource has no other owner. A null resource is handed out
// as null, with success.
errno_type hand_out_resource(resource_impl** out, resource_impl* r) {
  if (r != nullptr) intrusive_ptr_add_ref(static_cast<intrusive_ptr_base<resource_impl>*>(r));
  *out = r;
  return 0;
}
}  // namespace

// Creates a buffer that is not bound to a host object. The handler turns exceptions into error
// codes, so that none leaves through the C interface; out is written only on success.
errno_type tamrix_4E_uav_create(resource_impl** out, std::uint32_t type_index,
                                std::uint32_t size_words) {
  try {
    const export_args args{"tamrix_4E_uav_create"};
    args.nonnull(out, "the result pointer");
    const gpu_ti_base* type = memory_type(args, type_index);
    return hand_out_resource(out, type->uav_create(size_words));
  } catch (...) {
    return exception_to_errno();
  }
}

// Creates a buffer resource over a host object, with an optional second one. Neither host pointer
// is checked here: the constructor of uav_impl accepts null for both.
errno_type tamrix_4E_uav_create_fromtex(resource_impl** out, texbuf* tex, texbuf* tex2,
                                        std::uint32_t type_index, std::uint32_t size_words) {
  try {
    const export_args args{"tamrix_4E_uav_create_fromtex"};
    args.nonnull(out, "the result pointer");
    const gpu_ti_base* type = memory_type(args, type_index);
    return hand_out_resource(out, type->uav_create_fromtex(size_words, tex, tex2));
  } catch (...) {
    return exception_to_errno();
  }
}

errno_type tamrix_4E_lds_create_fromsizescope(resource_impl** out, unsigned long count,
                                              std::int32_t scope, std::uint32_t type_index) {
  try {
    const export_args args{"tamrix_4E_lds_create_fromsizescope"};
    args.nonnull(out, "the result pointer");
    const gpu_ti_base* type = memory_type(args, type_index);
    // The value is checked before the cast to the enumeration, so that the creation below sees
    // nothing but the two array spaces; device memory (2) has no local arrays.
    if (scope != memory::thread && scope != memory::threadgroup)
      args.refuse("memory space " + std::to_string(scope) +
                  " is not one of local arrays: 0 (private) or 1 (threadgroup).");
    if (type->is_checknan()) {
      message_stream(1) << "Local memory with debug type only allowed in CPU mode.";
      throw EX::memory();
    }
    return hand_out_resource(
        out, type->lds_create_fromsizescope(count, static_cast<memory::scope>(scope)));
  } catch (...) {
    return exception_to_errno();
  }
}

// Defined for arrays alone: a resource that does not override lds_size ends in an internal error,
// and noexcept lets no exception reach the caller.
std::uint32_t tamrix_4_lds_size(resource_impl* resource) noexcept {
  return resource->lds_size();
}

// Returns quietly for a reference. Otherwise the process ends after naming the variable's dynamic
// type, because this export has no result through which it could report an error.
void tamrix_4_reftest(gpu_writer_base_impl* var) {
  if (var->memref) return;
  std::cerr << "TAMRIX: error: reference taken from non-reference value." << std::endl;
  std::cerr << "typeid=";
  print_type_name(std::cerr, typeid(*var)) << std::endl;
  std::abort();
}
}  // namespace interface

// ---------------------------------------------------------------------------------------------
// Memory access nodes

std::uint32_t global_barrier_count = 0;
// A memory node stores the count of its own memory type when it is recorded. Two accesses with
// different counts have a barrier between them and are not merged, as the memory may hold
// something else after it.
std::uint32_t threadgroup_barrier_count = 0;
std::uint32_t image_barrier_count = 0;

op_mem_deporder::op_mem_deporder() {
  // This node is at the front of the chain; the next member is the previous ordering node.
  varlist_core<op_mem_deporder>* previous = static_cast<varlist_core<op_mem_deporder>*>(this)->next;
  // In this way the ordering nodes form one chain, each depending on the one recorded before it.
  // The list head is no member but the end mark: the first node finds it and depends on nothing.
  if (previous != &varlist<op_mem_deporder>::head)
    add_dependency(this, varlist<op_mem_deporder>::member(previous));
}

// Sums the parts, so the order of the operands does not show: nodes with swapped operands collide,
// and equals tells them apart. An operand with sequence number 3 contributes 3 * 3 + 3 = 12.
std::uint64_t op_mem::hash() {
  std::uint64_t h = deps_sum;
  for (const operand_link& o : ops) {
    const std::uint32_t s = o->seq_no;
    h += static_cast<std::uint32_t>(s * s + s);
  }
  h += static_cast<std::uint32_t>(mem_info->id * 1234567u);
  // Two members share the name vec_lane. The one of op_base is the lane in the vector register;
  // the one of op_mem, meant wherever the name stands alone here, is the lane within the memory
  // element. They may differ, so the qualification must stay.
  if (vec_link) h += static_cast<std::uint32_t>(vec_width * 2345679u + op_base::vec_lane * 12342u);
  h += static_cast<std::uint32_t>(barrier_epoch * 34567893u);
  return h;
}

// Two accesses are equal when they name the same description, lanes, barrier count, types and
// operand nodes. Operands are compared by identity, which suffices once equal operands have
// themselves been merged. The other node must be a memory access, or the cast throws.
bool op_mem::equals(op_base& other) {
  op_mem& o = dynamic_cast<op_mem&>(other);
  if (o.mem_info.get() != mem_info.get()) return false;
  if (bool(vec_link) != bool(o.vec_link)) return false;
  if (vec_link && op_base::vec_lane != o.op_base::vec_lane) return false;
  if (vec_width != o.vec_width || vec_lane != o.vec_lane || barrier_epoch != o.barrier_epoch)
    return false;
  if (type_info() != o.type_info()) return false;
  if (type_info()->is_pointer() && pointer_scope != o.pointer_scope) return false;
  if (ops.size() != o.ops.size()) return false;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].get() != o.ops[i].get()) return false;
  return true;
}

// The members of a group share memory, width and the very same address node, so they differ just
// in the lane. That lets calc load the address once from this node and reach a member through its
// lane number.
bool op_mem::can_vectorize_with(op_base& other) {
  auto* o = dynamic_cast<op_mem*>(&other);
  return o != nullptr && o->mem_info.get() == mem_info.get() && o->vec_width == vec_width &&
         !ops.empty() && !o->ops.empty() && o->ops[0].get() == ops[0].get();
}

void op_mem::attach(const intrusive_ptr<resource_impl>& resource) {
  mem_info = resource->mem_info;
  // A global buffer stays alive while a block that accessed it is open.
  if (dynamic_cast<buffer_resource_info_global*>(mem_info.get()) != nullptr && current != nullptr)
    current->global_buffers.push_back(resource);
  // An accessed local array keeps its range until the outermost recording scope closes, so no
  // later array of the kernel shares its elements.
  if (auto* array = dynamic_cast<tempmem_base*>(resource.get())) {
    if (mem_info->scope() == 1 && current != nullptr) {
      // An array of length 0 that takes over the real description: it keeps the description alive
      // without holding the array object. The range itself is kept by the lock pushed below, so
      // both lists are needed. Private arrays (space 0) are not held in this way.
      intrusive_ptr<resource_impl> placeholder(new lds_impl<unsigned int>(0));
      placeholder->mem_info = mem_info;
      current->local_arrays.push_back(placeholder);
      if (array->lock) current->local_allocations.push_back(array->lock);
    }
  }
}


namespace {
// The members of the vector group now being written that the emission mask marks, in index
// order (an expired member place ends the process).
std::vector<op_mem*> marked_members(op_base& node) {
  // The mask is indexed by register lane, as are the slots of the group. A marked slot has to be a
  // memory access, since the cast to a reference throws otherwise.
  std::vector<op_mem*> members;
  for (std::size_t i = 0; i < lane_mask.size(); ++i)
    if (lane_mask[i]) members.push_back(&dynamic_cast<op_mem&>(*node.vec_link->slots[i].get()));
  return members;
}

// The element of member m of a group at address text x: x * width + lane (for a write without
// "+ 0").
std::string lane_index(const std::string& x, const op_mem& m, bool always_lane) {
  // With x as r5 and a width of 4, lane 2 gives r5 * 4 + 2. Lane 0 gives r5 * 4 + 0 for a read and
  // plain r5 * 4 for a write.
  std::string text = x + " * " + std::to_string(m.vec_width);
  if (always_lane || m.vec_lane != 0) text += " + " + std::to_string(m.vec_lane);
  return text;
}
}  // namespace

// Prints the read in one of several forms: a group as one vector load or member by member, a
// single read through a pointer, with a bounds test, with a conversion from uint2, or as a plain
// element access. For a group, this node stands for all members that the emission mask marks.
void op_mem_read_linear::calc() {
  std::ostream& out = gen_state().body;
  const bool pointer = mem_info->is_ptr();
  if (vec_link) {
    const std::vector<op_mem*> members = marked_members(*this);
    std::vector<Tuint> lanes;
    for (op_mem* m : members) lanes.push_back(m->vec_lane);
    const bool any_lane = std::any_of(lanes.begin(), lanes.end(), [](Tuint l) { return l != 0; });
    // One vector load pays when a lane other than 0 is wanted and the element is wider than one
    // value. A group that reads lane 0 alone takes the scalar form below.
    if (!members.empty() && metal_build() && any_lane && vec_width != 1) {
      const std::string t = type_str(*this);
      const std::string w = std::to_string(vec_width);
      if (pointer) {
        // The address operand already points at the whole element, so the vector pointer is
        // dereferenced without an index.
        const std::string a = ops[0]->load(nullptr, true);
        const std::string r = save();
        out << r << " = (*((const " << t << w << "*)" << a << "))" << swiz(lanes) << ";\n";
      } else {
        // The cast makes the index count whole vectors, so x is used as it stands. Lanes 0 and 2
        // of a four-wide element at x come from one four-wide load at [x], from which swiz picks
        // them; the scalar form would need x * 4 + lane.
        const std::string x = load_index(*ops[0].get());
        const std::string r = save();
        out << r << " = (((const " << mem_info->addrspace_metal().second << " " << t << w << "*)"
            << mem_info->name() << ")[" << x << "])" << swiz(lanes) << ";\n";
      }
      return;
    }
    // The mask is narrowed to one member at a time, so that save names just that member's lane as
    // the target. It is restored after the loop, because the code that called calc still works
    // with the whole group.
    const std::vector<bool> saved = lane_mask;
    for (op_mem* m : members) {
      lane_mask.assign(saved.size(), false);
      lane_mask[m->op_base::vec_lane] = true;
      if (pointer) {
        const std::string a = ops[0]->load(nullptr, true);
        const std::string r = save();
        out << r << " = " << a << "[" << m->vec_lane << "];\n";
        continue;
      }
      const std::string n = mem_info->name();
      const std::string i = lane_index(load_index(*ops[0].get()), *m, true);
      if (mem_info->type->is_checknan()) {
        // The register is printed on its own before the test: declared inside the if, it would be
        // out of scope for the statements that read it. An index past the end performs no access
        // to the array.
        out << save() << ";\n";
        const std::string r = save();
        out << "if (" << i << " < " << n << ".size()) " << r << " = " << n << "[" << i << "];\n";
      } else {
        const std::string r = save();
        out << r << " = " << n << "[" << i << "];\n";
      }
    }
    lane_mask = saved;
    return;
  }
  const std::string address = ops[0]->load(nullptr, true);
  if (pointer) {
    const std::string r = save();
    out << r << " = *" << address << ";\n";
    return;
  }
  const std::string n = mem_info->name();
  const std::string x = load_index(*ops[0].get());
  // The debug form for a single read follows the same order: first the register alone, then an
  // assignment that runs only for an index below the size.
  if (mem_info->type->is_checknan()) {
    const std::string r = save();
    out << r << ";\n";
    const std::string r2 = save();
    out << "if (" << address << " < " << n << ".size()) " << r2 << " = " << n << "[" << x
        << "];\n";
    return;
  }
  // Threadgroup memory holds 64-bit integers as uint2 (doubles as themselves).
  if (metal_build() && type_info()->width() == 8 && !type_info()->is_float() &&
      mem_info->scope() == 1) {
    // This conversion, to_uint2 in the write below, the cast in OP_GET_PTR and the uint2 element
    // type in tempmem_base belong together: changing the stored form of 64-bit integers in
    // threadgroup memory means changing all four.
    const std::string t = type_str(*this);
    const std::string r = save();
    out << r << " = " << t << "::from_uint2(" << n << "[" << x << "]);\n";
    return;
  }
  const std::string r = save();
  out << r << " = " << n << "[" << x << "];\n";
}

// Prints the store. The value's text is taken before the element's text is put together, and a
// debug array asserts the index first, so a bad write stops the kernel where a bad read is
// skipped.
void op_mem_write_linear::calc() {
  std::ostream& out = gen_state().body;
  const bool pointer = mem_info->is_ptr();
  if (vec_link) {
    // No vector store: member by member, each with its own value.
    for (op_mem* m : marked_members(*this)) {
      // A member brings its own value in operand 1, while the address comes from this node, as
      // grouped members share the address node.
      const std::string w = m->ops[1]->load(nullptr, false);
      if (pointer) {
        const std::string a = ops[0]->load(nullptr, true);
        out << a << "[" << m->vec_lane << "]=" << w << ";\n";
        continue;
      }
      const std::string n = mem_info->name();
      const std::string i = lane_index(load_index(*ops[0].get()), *m, false);
      if (mem_info->type->is_checknan()) out << "assert(" << i << " < " << n << ".size());\n";
      out << n << "[" << i << "]=" << w << ";\n";
    }
    return;
  }
  const std::string address = ops[0]->load(nullptr, true);
  const std::string value = ops[1]->load(nullptr, false);
  if (pointer) {
    out << "*" << address << "=" << value << ";\n";
    return;
  }
  const std::string n = mem_info->name();
  const std::string x = load_index(*ops[0].get());
  // The assertion is a statement of its own ahead of the store, so it takes effect for whichever
  // of the two store forms follows.
  if (mem_info->type->is_checknan()) out << "assert(" << x << " < " << n << ".size());\n";
  if (metal_build() && ops[1]->type_info()->width() == 8 && !ops[1]->type_info()->is_float() &&
      mem_info->scope() == 1)
    out << n << "[" << x << "]=" << value << ".to_uint2();\n";
  else
    out << n << "[" << x << "]=" << value << ";\n";
}

template <class MEMTYPE>
void OP_MEM_READ<MEMTYPE>::calc() {
  // The flag is set when the statement is printed rather than when the read is recorded, so a read
  // removed in between does not make the buffer count as read. The write below handles is_written
  // in the same way.
  if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_global>) mem_info->is_read = true;
  op_mem_read_linear::calc();
}

template <class MEMTYPE>
void OP_MEM_WRITE<MEMTYPE>::calc() {
  if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_global>) mem_info->is_written = true;
  op_mem_write_linear::calc();
}

namespace {
// The reads of one memory type by the open block that holds them: the block they were recorded
// in, or the innermost open one around it once that has closed, which is the innermost block a
// read shares with every access recorded from now on. A frame per open block, outermost first;
// it follows the blocks lazily, at each use. Within a frame the reads go by the memory they read
// (reads of the same memory or of memory shared with it share a key) and by how far they are
// ordered already against the writes in the frame's block.
struct read_order_index {
  // The reference is weak, so the index keeps no read alive that the graph has dropped; users of
  // an entry must test it with valid first.
  struct entry {
    weak_intrusive_ptr<op_base> read;
    std::uint64_t stamp;  // recording order
  };
  // How far a read is ordered within its frame: not at all, bound to stay in the frame's block, or
  // bound to stay there and also followed by the inner block that held a write. A read moves only
  // forward through these states while its frame lasts.
  enum state { unordered, kept_inside, followed, states };
  // Reads that a write may see: the reads of the same memory and those through pointers.
  struct memory_key {
    std::int64_t shared;  // the class of memory sharing; -1 for none, -2 for a pointer
    const resource_info* info;
    bool operator<(const memory_key& o) const {
      return shared != o.shared ? shared < o.shared : std::less<const resource_info*>()(info, o.info);
    }
  };
  struct frame {
    // Weak as well, so that a frame does not prolong the life of a closed block; follow_blocks
    // treats an expired block as closed.
    weak_intrusive_ptr<OP_SCOPE_ENTRY> block;
    std::map<memory_key, std::array<std::vector<entry>, states>> reads;
  };
  std::vector<frame> frames;

  // Pointer memory comes first, since a pointer may reach other memory whatever its description
  // says. Buffers of one sharing class get the same key with no description, for example {3, null}
  // for class 3, and all other memory is known by its own description.
  static memory_key key_of(const resource_info& info) {
    if (info.is_ptr()) return {-2, nullptr};
    if (info.shared_memory != -1) return {info.shared_memory, nullptr};
    return {-1, &info};
  }

  // Makes the frames those of the blocks open now: the reads of a block that closed go to the
  // block around it, where no write has ordered them yet.
  void follow_blocks() {
    // The chain of parents runs from the innermost block outwards, while the frames start with the
    // outermost, hence the reversal.
    std::vector<OP_SCOPE_ENTRY*> open;
    for (OP_SCOPE_ENTRY* b = current ? current->entry.get() : nullptr; b != nullptr;
         b = b->parent_entry.get())
      open.push_back(b);
    std::reverse(open.begin(), open.end());
    // Counts the leading frames whose blocks are still open. With frames A, B, C and open blocks
    // A, D this gives 1: C hands its reads to B, B hands them with its own to A, and a new frame
    // for D follows.
    std::size_t kept = 0;
    while (kept < frames.size() && kept < open.size() && frames[kept].block.valid() &&
           frames[kept].block.get() == open[kept])
      ++kept;
    while (frames.size() > kept) {
      frame closed = std::move(frames.back());
      frames.pop_back();
      // The outermost frame had no block around it, so there is nowhere to hand its reads and they
      // are dropped with it.
      if (frames.empty()) break;
      for (auto& [key, lists] : closed.reads) {
        // The reads arrive as unordered whatever state they had, because that state described
        // their order against writes in the closed block and says nothing about the outer one.
        std::vector<entry>& into = frames.back().reads[key][unordered];
        for (std::vector<entry>& list : lists)
          for (entry& e : list)
            if (e.read.valid()) into.push_back(std::move(e));
      }
    }
    for (std::size_t i = frames.size(); i < open.size(); ++i) {
      frames.emplace_back();
      frames.back().block = open[i];
    }
  }
};
// One index per memory type: a write looks only at the slot of its own type, so reads of other
// types get no dependency from it.
read_order_index read_order[memory_type_slots];
// The keys are partly ordered by address, so the order in which the map yields reads can change
// from run to run. Sorting by this number makes the order of the dependencies repeatable.
std::uint64_t read_stamp = 0;
}  // namespace

void note_recorded_read(int slot, op_mem_read* read) {
  read_order_index& index = read_order[slot];
  // The frames may still describe the blocks of the last use, so they are brought up to date
  // before the read goes into the innermost one. Without this step it could land in a block that
  // has closed.
  index.follow_blocks();
  if (index.frames.empty()) return;
  index.frames.back()
      .reads[read_order_index::key_of(*read->mem_info)][read_order_index::unordered]
      .push_back({weak_intrusive_ptr<op_base>(read), read_stamp++});
}

// Orders the recorded reads that may see the memory mine before a write in the current block.
// Example: block A holds a read, and a write follows in block B inside A. For frame A the child is
// B, so the read is made to depend on A's entry and B's entry to depend on the read. The read then
// stays in A and runs before B, even if B is a loop that writes repeatedly.
void order_earlier_reads(int slot, resource_info& mine, bool block_follows) {
  read_order_index& index = read_order[slot];
  index.follow_blocks();
  const read_order_index::memory_key own = read_order_index::key_of(mine);
  struct order {
    std::uint64_t stamp;
    op_base* read;
    OP_SCOPE_ENTRY* inside;   // the read stays inside this block
    OP_SCOPE_ENTRY* follows;  // this block follows the read, or null
  };
  std::vector<order> orders;
  for (std::size_t i = index.frames.size(); i-- > 0;) {
    read_order_index::frame& f = index.frames[i];
    OP_SCOPE_ENTRY* block = f.block.get();
    // The block directly inside this frame's block on the way to the write. The innermost frame
    // has none, and neither has any frame when block_follows is false; its reads are then merely
    // kept inside.
    OP_SCOPE_ENTRY* child =
        block_follows && i + 1 < index.frames.size() ? index.frames[i + 1].block.get() : nullptr;
    for (auto& [key, lists] : f.reads) {
      // A pointer on either side matches all memory of this slot. Otherwise both parts of the key
      // must agree: the same sharing class, or the same description where nothing is shared.
      if (own.shared != -2 && key.shared != -2 && (key.shared != own.shared || key.info != own.info))
        continue;
      // The reads not yet kept inside this block are; with a block that follows them, so are
      // those kept inside, and the reads then wait for a block of this one that writes.
      const auto take = [&](read_order_index::state from, read_order_index::state to) {
        std::vector<read_order_index::entry>& list = lists[from];
        std::vector<read_order_index::entry>& into = lists[to];
        for (read_order_index::entry& e : list) {
          if (!e.read.valid()) continue;
          // The dependency on the block's entry is needed once, so it is added only for a read
          // that comes from the unordered state; a kept read already has it.
          orders.push_back({e.stamp, e.read.get(), from == read_order_index::unordered ? block : nullptr,
                            child});
          into.push_back(std::move(e));
        }
        list.clear();
      };
      if (child != nullptr) {
        // Reads already in the followed state are left alone. Blocks that write the same memory
        // type follow one another inside their parent, so a later one comes after these reads
        // through the earlier one.
        take(read_order_index::unordered, read_order_index::followed);
        take(read_order_index::kept_inside, read_order_index::followed);
      } else {
        take(read_order_index::unordered, read_order_index::kept_inside);
      }
    }
  }
  // In recording order, as a walk over the reads would add them.
  std::sort(orders.begin(), orders.end(),
            [](const order& a, const order& b) { return a.stamp < b.stamp; });
  for (const order& o : orders) {
    // The first argument comes after the second: the read waits for the entry of its block, and
    // the entry of the inner block waits for the read.
    if (o.inside != nullptr) add_dependency(o.read, o.inside);
    if (o.follows != nullptr) add_dependency(o.follows, o.read);
  }
}

namespace {

// Gives the barrier count that applies to the memory type. Private memory is seen by one thread
// alone, so no barrier separates its accesses and its count stays 0.
template <class MEMTYPE>
std::uint32_t barrier_epoch_of() {
  if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_global>)
    return global_barrier_count;
  else if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_scope<1>>)
    return threadgroup_barrier_count;
  else if constexpr (std::is_same_v<MEMTYPE, image_resource_info>)
    return image_barrier_count;
  else
    return 0;
}
}  // namespace

template <class MEMTYPE>
intrusive_ptr<op_base> record_mem_read(resource_impl& resource,
                                       const intrusive_ptr<op_base>& pos) {
  auto* node = new OP_MEM_READ<MEMTYPE>();
  // The counted pointer takes the node before anything else happens to it, so the node is freed if
  // a later step throws, and the temporary references taken on the way cannot delete it.
  intrusive_ptr<op_base> result(node);
  node->barrier_epoch = barrier_epoch_of<MEMTYPE>();
  node->attach(intrusive_ptr<resource_impl>(&resource));
  const gpu_ti_base* element = node->mem_info->type;
  // A debug element is read as its plain type; the flag set below remembers that it came from
  // debug memory.
  node->set_type_info(element->release_type());
  node->elem_type = node->type_info();
  push_operand(node, pos);
  if (element->is_checknan()) node->checknan_flag = true;
  node->read_scope = current->entry;
  // After every block that holds an earlier write of this memory type and that this read lies
  // outside of: the read follows the block's exit. Such blocks inside one block follow each
  // other: the read follows the newest one inside each block around it.
  OP_SCOPE_ENTRY* path = nullptr;
  // path is the child of b through which the read's own block is reached, and is null at the
  // start. Example: loop L in block A has written and closed, and the read is recorded in block B
  // of A. The step at B looks inside B; the step at A, with path B, finds L, and the read waits
  // for L's exit.
  for (OP_SCOPE_ENTRY* b = current->entry.get(); b != nullptr; path = b, b = b->parent_entry.get())
    if (OP_SCOPE_ENTRY* x = closed_writing_child(b, path, memory_type_slot<MEMTYPE>()))
      add_dependency(node, x->exit.get());
  // Recorded last, when the description is in place, as the index takes its key from it. Later
  // writes find the read there.
  note_recorded_read(memory_type_slot<MEMTYPE>(), node);
  // Unlike a write, the read is not added to the block. It lives through its users, and one that
  // nobody holds disappears and leaves an expired entry in the index.
  return result;
}

template <class MEMTYPE>
void record_mem_write(resource_impl& resource, const intrusive_ptr<op_base>& pos,
                      const intrusive_ptr<op_base>& value) {
  auto* node = new OP_MEM_WRITE<MEMTYPE>();
  intrusive_ptr<op_base> result(node);
  node->barrier_epoch = barrier_epoch_of<MEMTYPE>();
  node->attach(intrusive_ptr<resource_impl>(&resource));
  const gpu_ti_base* element = node->mem_info->type;
  // The element type is that of the value, which may differ from the memory's declared type; a
  // read takes its type from the memory instead.
  node->elem_type = value->type_info();
  // The order of the operands is fixed: 0 is the position and 1 the value. The printing code
  // above, can_vectorize_with and the value regrouping stage rely on it.
  push_operand(node, pos);
  push_operand(node, value);
  if (element->is_checknan()) node->checknan_flag = true;
  // After every earlier read that may see this memory: the read stays inside the innermost
  // block common to both, and the block of that one holding the write follows the read.
  order_earlier_reads(memory_type_slot<MEMTYPE>(), *node->mem_info, true);
  // Adding the node to the block keeps it although it has no users, and fixes the block in which
  // it executes.
  current->add_op(result);
}

// The function bodies are defined in this source file, so a memory type that is missing from the
// list below leaves its users with unresolved symbols at link time.
#define TAMRIX_MEM_NODES(M)                                                                   \
  template class OP_MEM_READ<M>;                                                              \
  template class OP_MEM_WRITE<M>;                                                             \
  template intrusive_ptr<op_base> record_mem_read<M>(resource_impl&,                           \
                                                     const intrusive_ptr<op_base>&);           \
  template void record_mem_write<M>(resource_impl&, const intrusive_ptr<op_base>&,             \
                                    const intrusive_ptr<op_base>&);
TAMRIX_MEM_NODES(buffer_resource_info_global)
TAMRIX_MEM_NODES(buffer_resource_info_scope<1>)
TAMRIX_MEM_NODES(buffer_resource_info_scope<0>)
TAMRIX_MEM_NODES(image_resource_info)
#undef TAMRIX_MEM_NODES


template <class T>
uav_impl<T>::uav_impl(std::uint32_t size_words, texbuf* tex, texbuf* tex2) {
  const gpu_ti_base* element_type = &gpu_ti<T>::info;
  if (tex != nullptr) {
    // Every buffer of the write loop over the same host object is the same kernel parameter.
    for (const intrusive_ptr<resource_info>& d : gen_state().mapped_params) {
      if (d->map_res == tex) {
        // The description found keeps the element type and size it was created with, even if this
        // object was made for another T; both then print the same parameter name.
        this->mem_info = d;
        break;
      }
    }
  }
  if (!this->mem_info)
    this->mem_info = new buffer_resource_info_global(element_type, size_words, tex);
  // Debug accesses compare the index with size(), so the size has to reach the kernel. For a
  // description found above this changes nothing if its words are reserved already.
  if (element_type->is_checknan()) reserve_size_words(*this->mem_info, size_words);
  if (tex2 != nullptr) {
    // The element type's name (through its pointer type: debug flavours are only declared).
    std::ostringstream text;
    // The name is printed for T* because a debug T may be an incomplete type, to which typeid
    // cannot be applied. The trailing star is then cut off again.
    print_type_name(text, typeid(T*));
    std::string element = text.str();
    if (!element.empty() && element.back() == '*') element.pop_back();
    const std::string function = "tamrix::impl::uav_impl<" + element +
                                 ">::uav_impl(tamrix::impl::checkrange_types::release::Tuint, "
                                 "tamrix::impl::texbuf *, tamrix::impl::texbuf *) [T = " +
                                 element + "]";
    check_assertion(this->mem_info->map_res == tex, "lib/bits/il_writer_utils", 412,
                    "this->mem_info->map_res == tex", function.c_str(),
                    "lib/bits/il_writer_utils");
    this->mem_info->map_res2 = tex2;
  }
}

#define TAMRIX_UAV_TYPES(T) \
  template class uav_impl<T>; \
  template class uav_impl<checknan<T>>;
TAMRIX_UAV_TYPES(long long)
TAMRIX_UAV_TYPES(int)
TAMRIX_UAV_TYPES(short)
TAMRIX_UAV_TYPES(signed char)
TAMRIX_UAV_TYPES(unsigned long long)
TAMRIX_UAV_TYPES(unsigned int)
TAMRIX_UAV_TYPES(unsigned short)
TAMRIX_UAV_TYPES(unsigned char)
TAMRIX_UAV_TYPES(half_float::half)
TAMRIX_UAV_TYPES(float)
TAMRIX_UAV_TYPES(double)
#undef TAMRIX_UAV_TYPES

std::uint32_t lds_allocator::allocate(std::uint32_t n) {
  // Best fit: takes the shortest free range that is long enough, and grows the pool only if there
  // is none. With [0,4) and [8,10) free and top 16, a request for 2 gets [8,10), one for 3 gets
  // [0,3) and leaves [3,4), and one for 5 starts at 16 and moves top to 21.
  auto best = free_ranges.end();
  for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
    const std::uint32_t length = it->second - it->first;
    if (length >= n && (best == free_ranges.end() || length < best->second - best->first))
      best = it;
  }
  std::uint32_t start;
  if (best == free_ranges.end()) {
    start = top;
    top += n;
  } else {
    start = best->first;
    const std::uint32_t end = best->second;
    free_ranges.erase(best);
    // The rest goes back under its new start. A request for 0 elements puts the whole range back
    // here, so it reserves nothing.
    if (start + n != end) free_ranges.emplace(start + n, end);
  }
  // The declaration uses this maximum, since top falls again when ranges at the end are released
  // while earlier statements still refer to them.
  high_water = std::max(high_water, top);
  return start;
}

void lds_allocator::release(std::uint32_t start, std::uint32_t end) {
  // An empty range frees nothing (inserting it could hide a free range starting at the same
  // place).
  if (start == end) return;
  // Free ranges do not overlap or touch, and none ends at top. upper_bound finds the first range
  // after start, so its predecessor is the one range that can end exactly at start. Releasing
  // [4,8) between the free ranges [0,4) and [8,12) first extends the left one to [0,8) and then
  // takes in the right one, giving [0,12).
  auto it = free_ranges.upper_bound(start);
  auto cur = free_ranges.end();
  if (it != free_ranges.begin() && std::prev(it)->second == start) {
    cur = std::prev(it);
    cur->second = end;
  } else {
    cur = free_ranges.emplace(start, end).first;
  }
  auto next = std::next(cur);
  if (next != free_ranges.end() && next->first == cur->second) {
    cur->second = next->second;
    free_ranges.erase(next);
    // The joined range ends where an already free range ended. As no free range ends at top, there
    // is nothing to cut off the pool.
    return;
  }
  // If the last free range reaches top, the pool shrinks instead of keeping it: with [0,4) free
  // and top 16, releasing [4,16) gives [0,16) and then top 0. A growing request can then start
  // lower.
  if (!free_ranges.empty() && std::prev(free_ranges.end())->second == top) {
    auto last = std::prev(free_ranges.end());
    top = last->first;
    free_ranges.erase(last);
  }
}

tempmem_base::tempmem_base(unsigned long size,
                           const intrusive_ptr<buffer_resource_info_localprivate>& info) {
  // Takes a range of a pool for the array. The caller's description is used only if it founds a
  // pool; otherwise the array adopts the one of the existing pool.
  generation_state& g = gen_state();
  const std::int32_t space = info->scope();
  bool fresh = false;
  // Plain arrays of one element type and space share a pool, so that a released range serves a
  // later array. A debug array gets a pool to itself, so the size tested by its accesses is its
  // own and not that of its neighbours.
  if (!info->type->is_checknan()) {
    std::shared_ptr<lds_allocator>& entry = g.lds_pools[space == 1 ? 1 : 0][info->type];
    if (!entry) {
      entry = std::make_shared<lds_allocator>(intrusive_ptr<resource_info>(info.get()));
      fresh = true;
    }
    alloc = entry;
  } else {
    alloc = std::make_shared<lds_allocator>(intrusive_ptr<resource_info>(info.get()));
    fresh = true;
  }
  // Holds the range: whoever copies this pointer, as attach and the pointer export do, keeps the
  // elements reserved after the array object is gone.
  lock = std::make_shared<lds_patch_lock>(alloc, static_cast<std::uint32_t>(size));
  // Taken from the pool, so arrays that share one also share its name in the kernel text and are
  // told apart by their offset alone. That is why accesses must go through element_index.
  mem_info = alloc->info;
  if (final_writeloop && size != 0 && !info->type->is_checknan()) {
    // The array as the faults of the compiled form name it (not the empty placeholders that
    // keep an accessed array's range).
    std::vector<array_entry>& arrays = current_kernel_tables().arrays;
    array_entry e;
    e.pool = alloc->info->name();
    e.local = space == 1;
    e.ordinal = 1;
    // Counts the arrays of the same space so far: after two local arrays and one private one, the
    // next local array gets ordinal 3.
    for (const array_entry& a : arrays) e.ordinal += a.local == e.local ? 1 : 0;
    e.type = info->type->type_name();
    e.count = lock->end - lock->start;
    e.start = lock->start;
    arrays.push_back(std::move(e));
  }
  if (require_build_device().backend_id != backend_metal) internal_error();
  // The pool is declared once, by the array that founded it; a second writer would declare the
  // same name again.
  if (!fresh) return;
  const std::shared_ptr<lds_allocator> pool = alloc;
  const std::string name = pool->info->name();
  if (space == 0) {
    // The declaration is printed later, when the high-water mark is final. The function holds the
    // pool by shared pointer, so it survives the arrays, and a pool whose arrays were all empty is
    // declared with one element, as an array of length 0 is not valid.
    g.private_decl_writers.push_back([pool, name](std::ostream& out) {
      out << pool->info->type->type_name() << " " << name << "["
          << (pool->high_water == 0 ? 1u : pool->high_water) << "];" << std::endl;
    });
  } else if (space == 1) {
    // Works as for private memory, but in a list of its own and with the address space in front of
    // the type.
    g.local_decl_writers.push_back([pool, name](std::ostream& out) {
      const gpu_ti_base& type = *pool->info->type;
      // Threadgroup memory holds 64-bit integers as uint2.
      const std::string element =
          type.width() == 8 && !type.is_float() ? std::string("uint2") : type.type_name();
      out << pool->info->addrspace_metal().first << " " << element << " " << name << "["
          << (pool->high_water == 0 ? 1u : pool->high_water) << "];" << std::endl;
    });
  }
}

template <class T>
lds_impl<T>::lds_impl(unsigned long count)
    : tempmem_base(count, intrusive_ptr<buffer_resource_info_localprivate>(
                              new buffer_resource_info_scope<1>(&gpu_ti<T>::info))) {}

template <class T>
private_impl<T>::private_impl(unsigned long count)
    : tempmem_base(count, intrusive_ptr<buffer_resource_info_localprivate>(
                              new buffer_resource_info_scope<0>(&gpu_ti<T>::info))) {}

#define TAMRIX_LDS_TYPES(T) \
  template class lds_impl<T>; \
  template class lds_impl<checknan<T>>; \
  template class private_impl<T>; \
  template class private_impl<checknan<T>>;
TAMRIX_LDS_TYPES(long long)
TAMRIX_LDS_TYPES(int)
TAMRIX_LDS_TYPES(short)
TAMRIX_LDS_TYPES(signed char)
TAMRIX_LDS_TYPES(unsigned long long)
TAMRIX_LDS_TYPES(unsigned int)
TAMRIX_LDS_TYPES(unsigned short)
TAMRIX_LDS_TYPES(unsigned char)
TAMRIX_LDS_TYPES(half_float::half)
TAMRIX_LDS_TYPES(float)
TAMRIX_LDS_TYPES(double)
#undef TAMRIX_LDS_TYPES

// ---------------------------------------------------------------------------------------------
// Host exports for buffers

namespace {

// Checks the range only. Unlike memory_type it lets pointer and bool types through, as it serves
// host objects rather than kernel memory.
const gpu_ti_base* type_of_index(const export_args& args, std::int32_t type_index) {
  args.type_index(type_index);
  return type_index_table[type_index];
}

// The buffer behind a handle: null handles and images are refused.
// Access bits are read (1) and write (2), at least one of them, and discard (4).
void check_access_bits(const export_args& args, std::int32_t access) {
  // For example, 5 (read and discard) passes, while 4 alone is refused because it names neither
  // reading nor writing, and 8 because the bit is unknown.
  if ((access & ~(access_read | access_write | access_discard)) != 0 ||
      (access & (access_read | access_write)) == 0)
    args.refuse("access bits " + std::to_string(access) +
                " are not read (1), write (2) or both, with or without discard (4).");
}

// The text in what names the argument in the refusal, so an export with two buffers can say which
// one was wrong.
texbuf_buf& buffer_of(const export_args& args, texbuf* t, const char* what) {
  args.nonnull(t, what);
  auto* b = dynamic_cast<texbuf_buf*>(t);
  if (!b) args.refuse(std::string(what) + " is an image, not a buffer.");
  return *b;
}

// The device's dummy run with one more reference. Under global_mutex.
rundata* dummy_run_of(tamrix_device_impl& device) {
  // The run is part of the device object and not allocated. Counting it like other runs lets a
  // caller release the result of an empty transfer without a special case.
  ++device.dummy_run.refcount;
  return &device.dummy_run;
}

// Hands the run to the caller with a reference of its own. Under global_mutex.
rundata* hand_out(const run_ptr& run) {
  ++run->refcount;
  return run.get();
}

// While a map is open, the host may read or write the memory through its pointer at any moment, so
// work that touches the object has to wait for the release.
void refuse_mapped(const texbuf& t, const char* message) {
  if (t.map_count == 0) return;
  message_stream(1) << message;
  throw EX::memory();
}

const char* const copy_while_mapped = "TAMRIX: map not released before copy operation";

// The shortest repeating unit of the pattern: a size that is not a power of two first becomes its
// lowest set bit when the pattern repeats units of that size; then halves while at least 5 bytes
// and both halves are equal.
std::uint64_t reduce_pattern(const unsigned char* p, std::uint64_t n) {
  if ((n & (n - 1)) != 0) {
    // Twelve bytes have the lowest set bit 4. If the bytes from 4 and from 8 equal the first four,
    // the pattern shrinks to 4; if not, it stays at 12. A size of 16 made of equal 4-byte units
    // skips this step and is halved to 8 and then 4, where the loop stops.
    const std::uint64_t unit = n & (~n + 1);
    for (std::uint64_t i = unit; i < n; i += unit)
      if (std::memcmp(p + i, p, unit) != 0) return n;
    n = unit;
  }
  while (n >= 5 && std::memcmp(p, p + n / 2, n / 2) == 0) n /= 2;
  return n;
}

// The waits of transfers and maps for the device's work: the work queued so far is waited for
// first without holding up other threads' calls (global_mutex is let go while the wait blocks,
// when the caller's hold is its only one; the caller's reference keeps the object). The call's
// checks and its own work come after it under the lock, so nothing they look at changes between
// them; the call's own wait then finds at most the work queued meanwhile.
void wait_for_device_first(texbuf& t) {
  const waits_without_lock unlocked;
  rundata::wait_all(*t.device);
}

// The wait of the synchronous forms: for the run handed out by the 41E form, then its release.
void finish_run(rundata* r) {
  global_lock lock;
  // Takes a reference before the caller's one is released; in the opposite order the run could be
  // gone before the wait. The lock protects both counts, and is let go only for the wait itself.
  run_ptr held(r);
  rundata::release(r);
  const waits_without_lock unlocked;
  wait_for_outcome(*held);
}

// Host transfers move at most the device's max_transfer_size bytes per step.
template <class F>
run_ptr chunked(tamrix_device_impl& device, std::uint64_t size, F&& step) {
  // A limit of 0 means no limit. With a size of 10 and a limit of 4 the steps are (0,4), (4,4) and
  // (8,2), and the last one's run is returned. The size must not be 0: no step would run and the
  // result would be null, which hand_out dereferences.
  const std::uint64_t c = device.max_transfer_size == 0 ? size : device.max_transfer_size;
  run_ptr run;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t n = std::min(c, size - done);
    run = step(done, n);
    done += n;
  }
  return run;
}

}  // namespace

namespace interface {

// Adds a reference for the caller, to be given back through tamrix_4_tab_unlock.
int tamrix_4_tab_lock(texbuf* t) {
  return export_frame([&] {
    global_lock lock;
    intrusive_ptr_add_ref(&export_args{"tamrix_4_tab_lock"}.ref(t, "the memory object"));
  });
}

int tamrix_4_tab_unlock(texbuf* t) {
  if (!t) return 0;
  // Handles may be released while the process shuts down, when the mutex no longer exists. The
  // lock is then skipped, and the branch below just drops the reference.
  global_lock lock(global_lock::if_alive);
  if (t->use_count() != 1 || !global_mutex_alive) {
    intrusive_ptr_release(t);
    return 0;
  }
  // The last reference: the object goes under the device's run throttle, even when that fails.
  tamrix_device hold = t->device;
  // Keeps the device alive beyond the object, which may hold its last other reference.
  std::exception_ptr error;
  try {
    rundata_lock throttle(*hold);
  } catch (...) {
    // The error is kept until the reference is dropped. Thrown on at once, it would skip the
    // release and leave the object behind for good.
    error = std::current_exception();
  }
  intrusive_ptr_release(t);
  if (error) std::rethrow_exception(error);
  return 0;
}

// An image and a null handle both give 0, since the cast yields null for either, so 0 does not
// prove an empty buffer.
std::uint64_t tamrix_4_tab_size(texbuf* t) {
  const auto* b = dynamic_cast<texbuf_buf*>(t);
  return b ? b->size : 0;
}

// The device is returned without a reference of its own: the pointer is good only as long as
// something else, such as this object, holds the device.
tamrix_device_impl* tamrix_4_tab_get_device(texbuf* t) { return t ? t->device.get() : nullptr; }

// Writes the whole digest to out. Its length is not passed in, so the caller must know it and
// provide the room.
errno_type tamrix_4E_utils_get_hash(texbuf* t, std::uint8_t* out) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_utils_get_hash"};
    args.nonnull(out, "the result pointer");
    const auto digest = args.ref(t, "the memory object").get_hash();
    std::memcpy(out, digest.data(), digest.size());
  });
}

errno_type tamrix_4E_utils_get_hash_ignore_uninit(texbuf* t, std::uint8_t* out) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_utils_get_hash_ignore_uninit"};
    args.nonnull(out, "the result pointer");
    const auto digest = args.ref(t, "the memory object").get_hash_ignore_uninit();
    std::memcpy(out, digest.data(), digest.size());
  });
}

// Creates a buffer. The arguments are checked before the device is used, and out is written last,
// so a failing call leaves it untouched.
errno_type tamrix_43E_tex_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::int32_t access, std::uint64_t interop, void* host,
                                 std::int32_t type_index, const void* member_table,
                                 const void* member_table2) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_43E_tex_create"};
    args.nonnull(out, "the result pointer");
    args.device(device);
    check_access_bits(args, access);
    texbuf_buf_init_data init;
    init.type = type_of_index(args, type_index);
    init.device = tamrix_device(device);
    init.access = access;
    init.member_table = member_table;
    init.member_table2 = member_table2;
    texbuf* t = device->create_buffer(init, size, interop, host, init.type);
    if (interop != 0) {
      // A nonzero interop value marks the buffer as shared with graphics. The counter is held by
      // shared pointer, because views of the same memory must count together.
      t->gl_shared = true;
      t->gl_share_count = std::make_shared<std::uint32_t>(0);
    }
    *out = t;
  });
}

// Translates the older access bits and passes everything on, so a refusal names the 43E form
// rather than this one.
errno_type tamrix_4E_tex_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                std::int32_t old_access, std::uint64_t interop, void* host,
                                std::int32_t type_index, const void* member_table,
                                const void* member_table2) {
  return tamrix_43E_tex_create(out, device, size, convert_old_access_bits(old_access), interop,
                               host, type_index, member_table, member_table2);
}

errno_type tamrix_4E_tex_create_metal(texbuf** out, tamrix_device_impl* device,
                                      softmetal::object* metal_buffer, std::int32_t type_index) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_tex_create_metal"};
    args.nonnull(out, "the result pointer");
    args.device(device);
    args.nonnull(metal_buffer, "the Metal buffer");
    // Holds the Metal object for the length of the call; the reference is dropped again on return,
    // also when the creation throws.
    const auto hold_object = softmetal::ref<softmetal::object>::retain(metal_buffer);
    texbuf_buf_init_data init;
    init.type = type_of_index(args, type_index);
    init.device = tamrix_device(device);
    *out = device->create_buffer_metal(init, metal_buffer);
  });
}

// Makes a second buffer object over the memory of an existing one, with another element type.
// Images are refused, and so is a mix of debug and plain types.
errno_type tamrix_4E_tex_create_re(texbuf** out, texbuf* t, std::int32_t type_index) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_tex_create_re"};
    args.nonnull(out, "the result pointer");
    args.nonnull(t, "the buffer");
    auto* b = dynamic_cast<texbuf_buf*>(t);
    if (!b) {
      std::cerr << "TAMRIX: Sorry, unimplemented memory conversion." << std::endl;
      last_error_text() = "Sorry, unimplemented memory conversion.";
      throw EX::memory();
    }
    const gpu_ti_base* type = type_of_index(args, type_index);
    if (type->is_checknan() != b->type->is_checknan()) {
      message_stream(1) << "Sorry, cannot share debug buffers with non-debug buffers.";
      throw EX::memory();
    }
    texbuf_buf_init_data init;
    init.device = b->device;
    init.type = type;
    texbuf* view = b->device->share_memory(init, type->width(), b);
    // The view takes over the graphics state of its source. It copies the pointer to the counter,
    // not the count, so that both objects see the same number.
    view->gl_shared = b->gl_shared;
    view->gl_share_count = b->gl_share_count;
    *out = view;
  });
}

// Maps a byte range for the host. Maps may be nested: the first one does the work, and further
// ones get the same pointer if they ask for the same range, and each needs its own release.
errno_type tamrix_43E_tex_lock_map(texbuf* t, void** out, std::uint64_t begin, std::uint64_t end,
                                   std::int32_t access) {
  return export_frame([&] {
    const export_args args{"tamrix_43E_tex_lock_map"};
    args.nonnull(out, "the result pointer");
    check_access_bits(args, access);
    texbuf_buf* b = &buffer_of(args, t, "the buffer");
    global_lock lock;
    check_buffer_bounds(b->size, begin, end, "buffer_map");
    // The global lock may be let go during this wait, so another thread can map the buffer
    // meanwhile. That is why the count is tested afresh below instead of being remembered.
    if (b->map_count == 0) wait_for_device_first(*b);
    rundata_lock throttle(*b->device);
    void* p;
    if (b->map_count == 0) {
      p = b->map(begin, end, access);
      // The fields are set after map has returned, so an exception leaves no trace of a map that
      // does not exist.
      b->map_ptr = p;
      b->map_begin = begin;
      b->map_end = end;
      b->map_mode = access;
    } else {
      if (begin != b->map_begin || end != b->map_end) {
        message_stream(1) << "buffer_map: locking different areas in a buffer is not allowed.";
        throw EX::memory();
      }
      // A first map for reading (1) cannot serve a later request for reading and writing (3). The
      // opposite order passes, as the first map covers the second.
      if ((access & access_write) && !(b->map_mode & access_write)) {
        message_stream(1) << "buffer_map: buffer was previously locked constant.";
        throw EX::memory();
      }
      p = b->map_ptr;
    }
    // Counted last, when nothing can fail any more; a refused request therefore needs no release.
    ++b->map_count;
    *out = p;
  });
}

errno_type tamrix_4E_tex_lock_map(texbuf* t, void** out, std::uint64_t begin, std::uint64_t end) {
  return tamrix_43E_tex_lock_map(t, out, begin, end, access_read | access_write);
}

errno_type tamrix_4E_tex_release_map(texbuf* t) {
  return export_frame([&] {
    export_args{"tamrix_4E_tex_release_map"}.nonnull(t, "the memory object");
    global_lock lock;
    // The last release of an image's map writes its host copy back after the device's work.
    if (t->map_count == 1 && dynamic_cast<texbuf_image*>(t)) wait_for_device_first(*t);
    rundata_lock throttle(*t->device);
    // Tested after the wait and under both locks, so two threads that release the same map cannot
    // both see a count of 1.
    if (t->map_count <= 0) {
      message_stream(1) << "error: buffer_map: a map was released that was not locked.";
      throw EX::memory();
    }
    // Only the last release undoes the map. The count is lowered first, so it is 0 already when
    // unmap runs, and stays 0 if unmap throws.
    if (--t->map_count == 0) t->unmap();
  });
}

// Queues a copy between two buffers. Both ranges are checked even for a size of 0, which then
// returns before the test for open maps and so succeeds on a mapped buffer.
errno_type tamrix_41E_copy(rundata** out, texbuf* source, texbuf* destination, std::uint64_t size,
                           std::uint64_t dest_offset, std::uint64_t source_offset) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_41E_copy"};
    args.nonnull(out, "the result pointer");
    auto& s = buffer_of(args, source, "the source");
    auto& d = buffer_of(args, destination, "the destination");
    check_buffer_range(s.size, source_offset, size, "copy (source)");
    check_buffer_range(d.size, dest_offset, size, "copy (destination)");
    if (size == 0) {
      *out = dummy_run_of(*s.device);
      return;
    }
    rundata_lock throttle(*d.device);
    refuse_mapped(s, copy_while_mapped);
    refuse_mapped(d, copy_while_mapped);
    *out = hand_out(d.copy(s, source_offset, dest_offset, size));
  });
}

namespace {

// The frame of the exports that queue a transfer between a buffer and host memory: the range is
// checked, an empty one gives the device's dummy run, a mapped buffer is refused, and the transfer
// goes in chunks; `copy` gets the buffer, the bytes done so far and the chunk's length.
template <class Copy>
errno_type queue_buffer_transfer(rundata** out, texbuf* t, const void* host,
                                 std::uint64_t offset, std::uint64_t size, const char* what,
                                 Copy copy) {
  // The text in what serves both as the name in refusals and as the label of the range check.
  return export_frame([&] {
    global_lock lock;
    const export_args args{what};
    args.nonnull(out, "the result pointer");
    auto& b = buffer_of(args, t, "the buffer");
    // An empty transfer touches no host memory, so a null pointer is accepted for it.
    if (size != 0) args.nonnull(host, "the host memory");
    check_buffer_range(b.size, offset, size, what);
    if (size == 0) {
      *out = dummy_run_of(*b.device);
      return;
    }
    // Comes before the test for open maps, because the global lock may be let go while waiting and
    // another thread could map the buffer in that time.
    wait_for_device_first(b);
    rundata_lock throttle(*b.device);
    refuse_mapped(b, copy_while_mapped);
    *out = hand_out(chunked(*b.device, size, [&](std::uint64_t done, std::uint64_t n) {
      return copy(b, done, n);
    }));
  });
}

}  // namespace

errno_type tamrix_41E_copy_to_host(rundata** out, texbuf* t, void* host, std::uint64_t offset,
                                   std::uint64_t size) {
  return queue_buffer_transfer(
      out, t, host, offset, size, "copy_to_host",
      [&](texbuf_buf& b, std::uint64_t done, std::uint64_t n) {
        // Both sides move on by the bytes already done: with offset 100 and 64 bytes done, the
        // next step copies from buffer byte 164 to host byte 64.
        return b.copy_to_host(static_cast<char*>(host) + done, offset + done, n);
      });
}

errno_type tamrix_41E_copy_from_host(rundata** out, texbuf* t, const void* host,
                                     std::uint64_t offset, std::uint64_t size) {
  return queue_buffer_transfer(
      out, t, host, offset, size, "copy_from_host",
      [&](texbuf_buf& b, std::uint64_t done, std::uint64_t n) {
        return b.copy_from_host(static_cast<const char*>(host) + done, offset + done, n);
      });
}

// Fills the bytes from begin up to, not including, end. An empty range is answered before the
// pattern is looked at, so it succeeds even with a null pattern.
errno_type tamrix_41E_fill_buffer(rundata** out, texbuf* t, const void* pattern,
                                  std::uint64_t pattern_size, std::uint64_t begin,
                                  std::uint64_t end) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_41E_fill_buffer"};
    args.nonnull(out, "the result pointer");
    auto& b = buffer_of(args, t, "the buffer");
    check_buffer_bounds(b.size, begin, end, "fill_buffer");
    if (begin == end) {
      *out = dummy_run_of(*b.device);
      return;
    }
    if (!pattern || pattern_size == 0) {
      message_stream(1) << "error: fill_buffer: the pattern is empty.";
      throw EX::memory();
    }
    rundata_lock throttle(*b.device);
    refuse_mapped(b, "TAMRIX: map not released before filling buffer.");
    // A shorter unit writes the same bytes, so the fill gets the smallest equivalent that
    // reduce_pattern finds.
    const std::uint64_t m = reduce_pattern(static_cast<const unsigned char*>(pattern),
                                           pattern_size);
    *out = hand_out(b.fill(pattern, m, begin, end));
  });
}

errno_type tamrix_4E_copy(texbuf* source, texbuf* destination, std::uint64_t size,
                          std::uint64_t dest_offset, std::uint64_t source_offset) {
  rundata* r = nullptr;
  // On failure no run was handed out, so there is nothing to wait for or release. On success r
  // carries one reference, which finish_run gives back; for a size of 0 that is the dummy run.
  if (const errno_type code =
          tamrix_41E_copy(&r, source, destination, size, dest_offset, source_offset))
    return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_copy_to_host(texbuf* t, void* host, std::uint64_t offset,
                                  std::uint64_t size) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_copy_to_host(&r, t, host, offset, size)) return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_copy_from_host(texbuf* t, const void* host, std::uint64_t offset,
                                    std::uint64_t size) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_copy_from_host(&r, t, host, offset, size)) return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_fill_buffer(texbuf* t, const void* pattern, std::uint64_t pattern_size,
                                 std::uint64_t begin, std::uint64_t end) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_fill_buffer(&r, t, pattern, pattern_size, begin, end))
    return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_43E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::uint64_t argument, void** host, std::int32_t access) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_43E_svm_create"};
    args.nonnull(out, "the result pointer");
    args.nonnull(host, "the host address pointer");
    // The address is collected in a local variable, and both results are written after the
    // creation, so a failing call changes neither.
    void* address = nullptr;
    texbuf* t = args.device(device).svm_create(size, argument, access, &address);
    *out = t;
    *host = address;
  });
}

errno_type tamrix_41E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::uint64_t argument, void** host, std::int32_t old_access) {
  return tamrix_43E_svm_create(out, device, size, argument, host,
                               convert_old_access_bits(old_access));
}

// Oldest of the three forms in its parameters: it passes 0 for the extra argument and leaves the
// conversion of the access bits to the 41E form, which must not be done twice.
errno_type tamrix_4E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                void** host, std::int32_t old_access) {
  return tamrix_41E_svm_create(out, device, size, 0, host, old_access);
}

errno_type tamrix_43E_svm_map(texbuf* t, std::uint64_t first, std::uint64_t second,
                              std::int32_t access) {
  return export_frame([&] {
    global_lock lock;
    // The object serves only to find the device; the two values are passed to it as they are,
    // without a check here.
    export_args{"tamrix_43E_svm_map"}.ref(t, "the memory object").device->svm_map(first, second,
                                                                                  access);
  });
}

errno_type tamrix_4E_svm_map(texbuf* t, std::uint64_t first, std::uint64_t second,
                             std::int32_t old_access) {
  return tamrix_43E_svm_map(t, first, second, convert_old_access_bits(old_access));
}

errno_type tamrix_4E_svm_unmap(texbuf* t, std::uint64_t argument) {
  return export_frame([&] {
    global_lock lock;
    export_args{"tamrix_4E_svm_unmap"}.ref(t, "the memory object").device->svm_unmap(argument);
  });
}

void tamrix_4_delete_svm_buffer_impl(svm_buffer* buffer) {
  global_lock lock(global_lock::if_alive);
  // Deleting a null pointer does nothing, so a null argument is harmless. The lock is skipped once
  // the mutex is gone at the end of the process.
  delete buffer;
}

}  // namespace interface

// ---------------------------------------------------------------------------------------------
// Host exports for images

namespace {

// The c given values widened to three; the rest is fill.
image_coords widen(const std::uint32_t* values, std::uint32_t c, std::uint32_t fill) {
  // A size of {640, 480} with fill 1 becomes {640, 480, 1}, and an origin is widened with 0, so
  // that a missing dimension is one layer starting at 0. Reads no more than c entries of the
  // caller's array.
  image_coords w{fill, fill, fill};
  for (std::uint32_t i = 0; i < c && i < 3; ++i) w[i] = values[i];
  return w;
}

// The image behind a handle: null handles and buffers are refused.
texbuf_image& image_of(const export_args& args, texbuf* t, const char* what = "the image") {
  args.nonnull(t, what);
  auto* image = dynamic_cast<texbuf_image*>(t);
  if (!image) args.refuse(std::string(what) + " is a buffer, not an image.");
  return *image;
}

// The coordinate arrays of an export (c values each) must be there.
void require_coords(const export_args& args, std::initializer_list<const std::uint32_t*> arrays) {
  // Only null can be detected: the length of the arrays is not known here, so a short one goes
  // unnoticed.
  for (const std::uint32_t* a : arrays) args.nonnull(a, "an origin or size array");
}

// The host pitch of a transfer: the given value, or the box's size where it is 0 (also where no
// pitch array is given); entries beyond the c - 1 given ones are 0. A pitch smaller than the box
// would make rows (or images) of the host data overlap: refused.
image_pitch transfer_pitch(const export_args& args, const std::uint32_t* pitch,
                           const image_coords& size, std::uint32_t c) {
  image_pitch p{0, 0};
  for (std::uint32_t i = 0; i + 1 < c && i < 2; ++i) {
    // Pitches count pixels and rows, not bytes, since they stand beside the box's own size. For a
    // two-dimensional box 100 wide, a pitch of 0 gives 100, 128 is taken as it is, and 64 is
    // refused; the second entry stays 0.
    p[i] = pitch && pitch[i] != 0 ? pitch[i] : size[i];
    if (p[i] < size[i]) {
      message_stream(1) << "error: " << args.name << ": the host "
                        << (i == 0 ? "row length" : "image height") << " (pitch " << p[i]
                        << ") is smaller than the region's " << (i == 0 ? "width" : "height")
                        << " (" << size[i] << "); rows of the host data would overlap.";
      throw EX::memory();
    }
  }
  return p;
}

}  // namespace

namespace interface {

const std::uint32_t* tamrix_4_image_dimensions(texbuf* t) {
  static const image_coords none{0, 0, 0};
  return plain_export<const std::uint32_t*>(none.data(), [&] {
    // The result points into the image object and is good only while that lives. When the call
    // fails, the caller gets the three zeros above instead of null.
    return image_of(export_args{"tamrix_4_image_dimensions"}, t).extent.data();
  });
}

errno_type tamrix_43E_image_create(texbuf** out, tamrix_device_impl* device, std::uint32_t dims,
                                   const std::uint32_t* extents, bool is_array,
                                   const std::uint32_t* pitches, std::int32_t access, void* host,
                                   std::int32_t type_index, std::uint32_t channels,
                                   bool normalized) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_43E_image_create"};
    args.nonnull(out, "the result pointer");
    args.device(device);
    args.nonnull(extents, "the extents");
    texbuf_image_init_data init;
    init.type = type_of_index(args, type_index);
    init.device = tamrix_device(device);
    init.dims = dims;
    init.is_array = is_array;
    init.channels = channels;
    init.normalized = normalized;
    init.access = access;
    // The layer count of an array is passed as one more extent after the dimensions: a
    // two-dimensional array has c = 3.
    const std::uint32_t c = dims + (is_array ? 1 : 0);
    for (std::uint32_t i = 0; i < c && i < 3; ++i)
      if (extents[i] == 0)
        args.refuse("extent " + std::to_string(i) + " is 0; every extent of an image (and the "
                    "layer count of an array) is at least 1.");
    // Dimensions the image does not have get extent 1, so that the product of the three is still
    // the number of pixels.
    const image_coords extent = widen(extents, c, 1);
    image_pitch pitch{extent[0], extent[1]};
    if (host) {
      if (c > 1) args.nonnull(pitches, "the host pitches");
      // The host data's pitches are taken as given, without the meaning that 0 has in transfers. A
      // one-dimensional image has none, which is why a null array is accepted for it above.
      for (std::uint32_t i = 0; i + 1 < c && i < 2; ++i) pitch[i] = pitches[i];
    }
    *out = device->create_image(init, extent, host, pitch);
  });
}

// The unnamed 64-bit argument is ignored; the rest goes to the 43E form with converted access
// bits.
errno_type tamrix_4E_image_create(texbuf** out, tamrix_device_impl* device, std::uint64_t,
                                  std::uint32_t dims, const std::uint32_t* extents, bool is_array,
                                  const std::uint32_t* pitches, std::int32_t old_access,
                                  void* host, std::int32_t type_index, std::uint32_t channels,
                                  bool normalized) {
  return tamrix_43E_image_create(out, device, dims, extents, is_array, pitches,
                                 convert_old_access_bits(old_access), host, type_index, channels,
                                 normalized);
}

errno_type tamrix_4E_image_create_metal(texbuf** out, tamrix_device_impl* device,
                                        std::uint32_t dims, bool is_array,
                                        std::int32_t type_index, std::uint32_t channels,
                                        bool normalized, softmetal::object* metal_texture) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_image_create_metal"};
    args.nonnull(out, "the result pointer");
    args.device(device);
    args.nonnull(metal_texture, "the Metal texture");
    const auto hold_object = softmetal::ref<softmetal::object>::retain(metal_texture);
    texbuf_image_init_data init;
    init.type = type_of_index(args, type_index);
    init.device = tamrix_device(device);
    init.dims = dims;
    init.is_array = is_array;
    init.channels = channels;
    init.normalized = normalized;
    *out = device->create_image_metal(init, metal_texture);
  });
}

// Maps a box of the image. Unlike a buffer, an image accepts a further lock of a smaller box
// inside the first one, which gets an address within the same host copy.
errno_type tamrix_43E_image_lock_map(texbuf* t, const std::uint32_t* origin,
                                     const std::uint32_t* size, void** out,
                                     std::uint32_t* pitch_out, std::int32_t access) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_43E_image_lock_map"};
    texbuf_image& image = image_of(args, t);
    require_coords(args, {origin, size});
    args.nonnull(out, "the result pointer");
    const std::uint32_t c = image.coords();
    if (c > 1) args.nonnull(pitch_out, "the pitch result array");
    if (image.map_count == 0) wait_for_device_first(image);
    rundata_lock throttle(*t->device);
    const image_coords o = widen(origin, c, 0), n = widen(size, c, 1);
    void* p;
    if (image.map_count == 0) {
      p = image.map(o, n, access);
      image.map_ptr = p;
    } else {
      // A further lock shares the first one's host copy: its box must lie inside the first box,
      // and it gets the address of its own origin in that copy (rows keep the copy's pitch).
      auto* emulated = dynamic_cast<texbuf_image_lock_emulator*>(&image);
      // For an image without a host copy of this kind the new box is compared with itself: the
      // test below passes, the offset becomes 0, and the first map's pointer is returned.
      const image_coords first_origin = emulated ? emulated->map_data.origin : o;
      const image_coords first_size = emulated ? emulated->map_data.region : n;
      // The sums are formed in 64 bits, as origin plus size could wrap around in 32 and make a box
      // far outside look like one inside.
      for (int i = 0; i < 3; ++i)
        if (o[i] < first_origin[i] ||
            std::uint64_t(o[i]) + n[i] > std::uint64_t(first_origin[i]) + first_size[i]) {
          message_stream(1) << "error: image_lock_map: the region at (" << o[0] << ", " << o[1]
                            << ", " << o[2] << ") of size (" << n[0] << ", " << n[1] << ", "
                            << n[2] << ") does not lie inside the region already mapped, at ("
                            << first_origin[0] << ", " << first_origin[1] << ", "
                            << first_origin[2] << ") of size (" << first_size[0] << ", "
                            << first_size[1] << ", " << first_size[2]
                            << "); map the larger region first.";
          throw EX::memory();
        }
      // The modes add up, so that a lock for writing made after one for reading is known when the
      // map is released.
      if (emulated) emulated->map_data.mode |= access;
      const std::uint64_t pixel = image.pixel_size();
      // Counts whole images, rows and pixels in the copy's pitch, then turns the sum into bytes.
      // With a first origin of (10, 20, 0), a new one of (12, 23, 0), a row pitch of 64 and 4
      // bytes per pixel, this is (3 * 64 + 2) * 4 = 776.
      const std::uint64_t offset =
          ((std::uint64_t(o[2] - first_origin[2]) * image.pitch[1] + (o[1] - first_origin[1])) *
               image.pitch[0] +
           (o[0] - first_origin[0])) *
          pixel;
      p = static_cast<char*>(image.map_ptr) + offset;
    }
    *out = p;
    // The caller's array gets c - 1 values, matching the null check above, which is skipped for
    // one coordinate.
    for (std::uint32_t i = 0; i + 1 < c && i < 2; ++i) pitch_out[i] = image.pitch[i];
    ++image.map_count;
  });
}

errno_type tamrix_4E_image_lock_map(texbuf* t, const std::uint32_t* origin,
                                    const std::uint32_t* size, void** out,
                                    std::uint32_t* pitch_out) {
  return tamrix_43E_image_lock_map(t, origin, size, out, pitch_out, access_read | access_write);
}

// Queues a copy between two images. The destination image is the first of the two, but the
// source's origin comes before the destination's; callers must keep to that order.
errno_type tamrix_41E_copy_image(rundata** out, texbuf* destination, texbuf* source,
                                 const std::uint32_t* source_origin,
                                 const std::uint32_t* dest_origin, const std::uint32_t* size) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_41E_copy_image"};
    args.nonnull(out, "the result pointer");
    texbuf_image& s = image_of(args, source, "the source");
    texbuf_image& d = image_of(args, destination, "the destination");
    require_coords(args, {source_origin, dest_origin, size});
    wait_for_device_first(d);
    // Both images must be idle. A second wait is needed only if they belong to different devices,
    // as the first already covers the whole device.
    if (s.device.get() != d.device.get()) wait_for_device_first(s);
    refuse_mapped(d, copy_while_mapped);
    refuse_mapped(s, copy_while_mapped);
    // The equal pixel sizes are required because no conversion takes place; the element types
    // themselves may differ.
    if (s.pixel_size() != d.pixel_size()) {
      message_stream(1) << "error: copy_image: the source's pixels have " << s.pixel_size()
                        << " bytes, the destination's " << d.pixel_size()
                        << "; images are copied only between equal pixel sizes.";
      throw EX::memory();
    }
    if (s.coords() != d.coords()) {
      message_stream(1) << "error: copy_image: the source has " << s.coords()
                        << " coordinates, the destination " << d.coords() << ".";
      throw EX::memory();
    }
    rundata_lock throttle(*destination->device);
    const std::uint32_t c = s.coords();
    *out = hand_out(d.copy(s, widen(source_origin, c, 0), widen(dest_origin, c, 0),
                           widen(size, c, 1)));
  });
}

namespace {

// The frame of the exports that queue one transfer or fill of an image: refused while the image
// is mapped, then under the global and the run lock; `queue` gets the image and its coordinate
// count and returns the run.
template <class Queue>
errno_type queue_image_work(rundata** out, texbuf* t, const char* name, const void* data,
                            std::initializer_list<const std::uint32_t*> coords,
                            const char* while_mapped, Queue queue) {
  // The null checks come before the wait, so a call with a missing array fails at once. The test
  // for an open map comes after it, because the lock may be let go while waiting.
  return export_frame([&] {
    global_lock lock;
    const export_args args{name};
    args.nonnull(out, "the result pointer");
    texbuf_image& image = image_of(args, t);
    args.nonnull(data, "the host memory");
    require_coords(args, coords);
    wait_for_device_first(image);
    refuse_mapped(image, while_mapped);
    rundata_lock throttle(*t->device);
    *out = hand_out(queue(args, image, image.coords()));
  });
}

}  // namespace

errno_type tamrix_41E_copy_image_to_host(rundata** out, texbuf* t, void* host,
                                         const std::uint32_t* origin, const std::uint32_t* size,
                                         const std::uint32_t* pitch) {
  return queue_image_work(
      out, t, "tamrix_41E_copy_image_to_host", host, {origin, size}, copy_while_mapped,
      [&](const export_args& args, texbuf_image& image, std::uint32_t c) {
        // The box is widened once and used for both the transfer and the pitch, so that default
        // pitches come from the same size.
        const image_coords box = widen(size, c, 1);
        return image.copy_to_host(host, widen(origin, c, 0), box,
                                  transfer_pitch(args, pitch, box, c));
      });
}

errno_type tamrix_41E_copy_image_from_host(rundata** out, texbuf* t, const void* host,
                                           const std::uint32_t* origin,
                                           const std::uint32_t* size,
                                           const std::uint32_t* pitch) {
  return queue_image_work(
      out, t, "tamrix_41E_copy_image_from_host", host, {origin, size}, copy_while_mapped,
      [&](const export_args& args, texbuf_image& image, std::uint32_t c) {
        const image_coords box = widen(size, c, 1);
        return image.copy_from_host(host, widen(origin, c, 0), box,
                                    transfer_pitch(args, pitch, box, c));
      });
}

// Fills a box of the image with one value. The value goes through the same null check as host
// memory, and no pitch is involved.
errno_type tamrix_41E_fill_image(rundata** out, texbuf* t, const void* value,
                                 const std::uint32_t* origin, const std::uint32_t* size) {
  return queue_image_work(out, t, "tamrix_41E_fill_image", value, {origin, size},
                          "TAMRIX: map not released before filling image.",
                          [&](const export_args&, texbuf_image& image, std::uint32_t c) {
                            return image.fill(value, widen(origin, c, 0), widen(size, c, 1));
                          });
}

errno_type tamrix_4E_copy_image(texbuf* destination, texbuf* source,
                                const std::uint32_t* source_origin,
                                const std::uint32_t* dest_origin, const std::uint32_t* size) {
  rundata* r = nullptr;
  // As in the buffer forms, a failure returns before a run exists; otherwise finish_run waits for
  // the run and gives its reference back.
  if (const errno_type code =
          tamrix_41E_copy_image(&r, destination, source, source_origin, dest_origin, size))
    return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_copy_image_to_host(texbuf* t, void* host, const std::uint32_t* origin,
                                        const std::uint32_t* size, const std::uint32_t* pitch) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_copy_image_to_host(&r, t, host, origin, size, pitch))
    return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_copy_image_from_host(texbuf* t, const void* host,
                                          const std::uint32_t* origin, const std::uint32_t* size,
                                          const std::uint32_t* pitch) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_copy_image_from_host(&r, t, host, origin, size, pitch))
    return code;
  return export_frame([&] { finish_run(r); });
}

errno_type tamrix_4E_fill_image(texbuf* t, const void* value, const std::uint32_t* origin,
                                const std::uint32_t* size) {
  rundata* r = nullptr;
  if (const errno_type code = tamrix_41E_fill_image(&r, t, value, origin, size)) return code;
  return export_frame([&] { finish_run(r); });
}

}  // namespace interface

}  // namespace tamrix::impl
