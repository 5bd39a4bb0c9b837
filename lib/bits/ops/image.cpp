// Kernel-side images: the image resource, the recording exports and the image access nodes.
#include "bits/ops/image.hpp"

#include <bitset>
#include <ostream>
#include <sstream>
#include <string>

#include "bits/arguments.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/scope.hpp"
#include "bits/texbuf.hpp"
#include "tamrix_bits/reinterpret.hpp"

namespace tamrix::impl {

namespace {

// The reference cast throws std::bad_cast when the description belongs to a resource that is no
// image, so a wrong kind of resource stops here instead of being read through the wrong type. The
// pointer itself must not be null, as it is dereferenced first.
image_resource_info& image_info_of(const intrusive_ptr<resource_info>& info) {
  return dynamic_cast<image_resource_info&>(*info);
}

// The condition has force only in TAMRIX_DEBUG1 builds; otherwise it is the constant true. The
// caller passes the line to be reported, so reads and writes can be told apart in the message.
void check_image_owned(resource_impl& r, int line) {
  check_assertion(TAMRIX_DEBUG1 ? (bool)(r.use_count() > 0) : true, "lib/bits/il_writer_utils",
                  line, "TAMRIX_DEBUG1 ? (bool)(this->use_count() > 0) : true",
                  __PRETTY_FUNCTION__, "lib/bits/il_writer_utils");
}

// A two-dimensional array image gives 2 + 1 = 3: operands 0 and 1 are x and y, operand 2 is the
// layer. The code below relies on the layer standing at index dims, behind all other coordinates.
std::uint32_t coordinate_count(const resource_info& info) {
  return static_cast<std::uint32_t>(info.dims) + (info.is_array ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The image resource

image_resource_impl::image_resource_impl(const gpu_ti_base& type, Tuint dims, Tbool is_array,
                                         image_format format, texbuf* tex) {
  if (tex != nullptr) {
    // Every image of the write loop over the same device image is the same kernel parameter.
    for (const intrusive_ptr<resource_info>& d : gen_state().mapped_params) {
      // Sharing goes by the identity of the device image, and the first match ends the search. An
      // image without tex skips the search and so gets a description of its own each time.
      if (d->map_res == tex) {
        mem_info = d;
        break;
      }
    }
  }
  if (!mem_info)
    mem_info = new image_resource_info(&type, format, static_cast<std::int32_t>(dims), is_array,
                                       tex);
  // These checks run for a description found above as well as for a new one, so a second resource
  // cannot attach itself to an image with other dimensions.
  if (tex != nullptr) {
    const auto& image = dynamic_cast<const texbuf_image&>(*tex);
    check_assertion(dims == image.dims, "lib/bits/il_writer_utils", 448,
                    "DIM == dynamic_cast<const texbuf_image&>(*tex).DIM", __PRETTY_FUNCTION__,
                    "lib/bits/il_writer_utils");
    check_assertion(type.is_checknan() == tex->type->is_checknan(), "lib/bits/il_writer_utils",
                    449, "type.is_debug() == tex->type.is_debug()", __PRETTY_FUNCTION__,
                    "lib/bits/il_writer_utils");
  }
  // These values are also stored into a shared description, so is_array and format there are those
  // of the resource created last. The dimensions cannot change this way, because both resources
  // were compared with the same image.
  mem_info->dims = static_cast<std::int32_t>(dims);
  mem_info->is_array = is_array;
  image_info_of(mem_info).format = format;
}

void image_resource_impl::set_ref(const intrusive_ptr<op_base>&, gpu_writer_base_impl&) {
  internal_error();
}

// Builds one node per channel, each with the same coordinate operands, and ties them together
// through one vec_info. That group is what lets OP_IMAGE_READ::calc() fetch the whole texel in one
// statement, whichever channel is loaded first.
std::array<intrusive_ptr<op_base>, 4> image_resource_impl::read_image(
    const std::vector<intrusive_ptr<op_base>>& coords, const gpu_ti_base* channel_type,
    std::uint32_t mode) {
  intrusive_ptr<vec_info> group(new vec_info);
  std::array<intrusive_ptr<op_base>, 4> result;
  const intrusive_ptr<resource_impl> self(this);
  for (std::uint32_t i = 0; i < 4; ++i) {
    check_image_owned(*this, 484);
    auto* node = new OP_IMAGE_READ(i, mode);
    // The node gets an owner at once, so it is released if one of the following steps throws.
    const intrusive_ptr<op_base> held(node);
    node->barrier_epoch = image_barrier_count;
    node->attach(self);
    node->set_type_info(channel_type);
    node->elem_type = channel_type;
    for (const auto& c : coords) push_operand(node, c);
    result[i] = held;
    // Lane i of the group is channel i, so the place in the result array, the node's channel and
    // its lane in the texel register agree.
    set_vec_info(node, group, i);
    // write_image() compares this block with its own to find how far the read may be moved, so it
    // must be the block in which the read is recorded.
    node->read_scope = current->entry;
    node->checknan_flag = node->mem_info->type->is_checknan();
  }
  return result;
}

// Records the write in three steps: it copies the values into a group of their own, builds the
// node from coordinates and copies, and ties earlier reads of the same image to a block before the
// node joins the current one.
void image_resource_impl::write_image(const std::vector<intrusive_ptr<op_base>>& coords,
                                      const std::array<intrusive_ptr<op_base>, 4>& values) {
  intrusive_ptr<vec_info> group(new vec_info);
  image_resource_info& info = image_info_of(mem_info);
  std::array<intrusive_ptr<op_base>, 4> copies;
  for (std::uint32_t j = 0; j < 4; ++j) {
    // Copies are grouped instead of the values themselves, since a value may already be a lane of
    // another group or occur more than once. Writing one variable to all four channels, for
    // instance, hands in the same node four times, yet four separate lanes are needed.
    copies[j] = make_op_copy(values[j]);
    set_vec_info(copies[j].get(), group, j);
  }
  check_image_owned(*this, 602);
  auto* node = new OP_IMAGE_WRITE();
  const intrusive_ptr<op_base> held(node);
  node->barrier_epoch = image_barrier_count;
  node->attach(intrusive_ptr<resource_impl>(this));
  // The order of operands is a contract with OP_IMAGE_WRITE::calc() and with the image test:
  // coordinates first, then channels. For a two-dimensional array image the coordinates are
  // operands 0 to 2 and the channels operands 3 to 6.
  for (const auto& c : coords) push_operand(node, c);
  for (const auto& c : copies) push_operand(node, c);
  // Earlier reads of this image stay inside the innermost block they share with the write.
  OP_SCOPE_ENTRY* here = current->entry.get();
  varlist<op_mem_read_mt<image_resource_info>>::for_each_oldest_first(
      [&](op_mem_read_mt<image_resource_info>* r) {
        // Only reads with the very same description are tied; reads of other images keep their
        // freedom to move.
        if (r->mem_info.get() != &info) return;
        // For a read inside a conditional block and a write after that block, the common block is
        // the one enclosing both. Blocks without a common ancestor are treated as an error, as
        // there would be nothing to tie the read to.
        OP_SCOPE_ENTRY* c = common_scope(r->read_scope.get(), here);
        if (c == nullptr) weak_intrusive_ptr_invalid_get();
        add_dependency(r, c);
      });
  current->add_op(held);
}

// ---------------------------------------------------------------------------------------------
// Ordering answers

bool image_accesses_independent(op_mem& write, op_mem& other) {
  // Answers true only when one of the tests proves that the two accesses may be swapped; false
  // means that program order has to be kept.
  resource_info& a = *write.mem_info;
  resource_info& b = *other.mem_info;
  if (a.scope() != b.scope()) return true;
  // Two distinct descriptions prove distinct memory only if neither is a pointer. As soon as one
  // is, the decision is left to the coordinates.
  if (!a.is_ptr() && !b.is_ptr() && &a != &b) return true;
  const std::uint32_t n = coordinate_count(a);
  // Coordinates lead the operands of reads and writes alike, so equal indices mean the same axis.
  // One axis known to differ is enough: (x, 0) and (x, 1) are separate pixels whatever x is. The
  // size conditions keep the index inside both operand lists.
  for (std::uint32_t k = 0; k < n && k < write.ops.size() && k < other.ops.size(); ++k)
    if (ops_differ(write.ops[k].get(), other.ops[k].get())) return true;
  // The first half keeps two ungrouped accesses, whose links are both null, from passing as
  // members of one group.
  return write.vec_link && write.vec_link == other.vec_link;
}

// The question is turned round: the later node asks the earlier one through the function for its
// own kind, so the pair of kinds is resolved by two virtual calls and without type tests.
bool OP_IMAGE_READ::may_pass(op_mem_deporder& earlier) {
  // Linear reads and writes, atomics and barriers let a later image read pass; image accesses
  // answer with the image test.
  return earlier.may_pass_image_read(*this);
}
// Two reads leave the image unchanged, so their order does not matter, even at the same pixel.
bool OP_IMAGE_READ::may_pass_image_read(op_mem_deporder&) { return true; }
// Here the later access is the write, so it goes first into the image test and this read second.
bool OP_IMAGE_READ::may_pass_image_write(op_mem_deporder& later) {
  return image_accesses_independent(dynamic_cast<op_mem&>(later), *this);
}

bool OP_IMAGE_WRITE::may_pass(op_mem_deporder& earlier) {
  return earlier.may_pass_image_write(*this);
}
// This earlier write is the first argument now and the later read the second, the reverse of the
// read's answer to a write.
bool OP_IMAGE_WRITE::may_pass_image_read(op_mem_deporder& later) {
  return image_accesses_independent(*this, dynamic_cast<op_mem&>(later));
}
// With two writes either could take the first place; the later one does, and its description
// supplies the number of coordinates to compare.
bool OP_IMAGE_WRITE::may_pass_image_write(op_mem_deporder& later) {
  return image_accesses_independent(dynamic_cast<op_mem&>(later), *this);
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

// The Metal words of the sampler bits from 0x2 to 0x80, in bit order.
const char* const sampler_words[] = {
    "address::mirrored_repeat", "address::repeat", "address::clamp_to_edge",
    "address::clamp_to_border", "address::clamp_to_zero", "filter::nearest", "filter::linear"};

// ", c1" and ", c2" as the dimensions ask; the first coordinate comes without separator.
std::string coordinate_list(const std::vector<std::string>& c, std::int32_t dims) {
  // At least one coordinate must be present. The loop stops at dims, which leaves out the layer:
  // {x, y, layer} with dims 2 gives "x, y", and the caller adds the layer as a separate argument.
  std::string text = c[0];
  for (std::int32_t k = 1; k < dims && k < 3; ++k) text += ", " + c[k];
  return text;
}

// The texts of the first n operands.
std::vector<std::string> load_coordinates(op_base& node, std::uint32_t n) {
  // The caller collects these texts before it writes its own statement, so anything that loading
  // an operand adds to the body stands ahead of the access that uses it.
  std::vector<std::string> c;
  for (std::uint32_t k = 0; k < n; ++k) c.push_back(node.ops[k]->load());
  return c;
}

// One dimension gives an empty suffix, so the type becomes plain "uint" or "float"; two give
// "uint2" or "float2".
std::string dims_suffix(std::int32_t dims) { return dims > 1 ? std::to_string(dims) : ""; }

// A four-lane expression of scalar type from as one of scalar type to: vectors of different
// scalar types do not convert implicitly (a texel register of narrow channels, say).
std::string converted(const std::string& expression, const std::string& from,
                      const std::string& to) {
  // Equal types need no cast. From "half" to "float", an expression v becomes "(float4)(v)".
  if (from == to) return expression;
  return "(" + to + "4)(" + expression + ")";
}

}  // namespace

// Bit 0x1 selects normalized coordinates, 0x2 to 0x20 are the five address modes, and 0x40 and
// 0x80 the two filters. Mode 0x49 passes: 0x49 & 0x3e is 0x8, clamp to edge, and 0x49 & 0xc0 is
// 0x40, nearest.
void check_sampler_mode(std::uint32_t mode) {
  if (const std::uint32_t unknown = mode & ~0xffu) {
    std::ostringstream text;
    text << std::hex << "sampler_mode: mode 0x" << mode << " holds bits 0x" << unknown
         << " that are no address mode, filter or coord_normalized.";
    message_stream(1) << text.str();
    throw EX::syntax();
  }
  // A count other than one covers both mistakes, no address mode and several of them; the filter
  // test below works the same way.
  if (std::bitset<32>(mode & 0x3eu).count() != 1) {
    message_stream(1) << "sampler_mode: Need to specify exactly one address mode.";
    throw EX::syntax();
  }
  if (std::bitset<32>(mode & 0xc0u).count() != 1) {
    message_stream(1) << "sampler_mode: Need to specify exactly one filter mode.";
    throw EX::syntax();
  }
  // Mask 0x6 holds the two repeating address modes. Mode 0x44 is refused here, while 0x45, the
  // same with the normalized bit, is accepted.
  if ((mode & 0x6u) != 0 && (mode & 0x1u) == 0) {
    message_stream(1) << "sampler_mode: address_repeat and address_mirrored_repeat are only "
                         "allowed with normalized coordinates.";
    throw EX::syntax();
  }
}

// Emits the fetch of the whole texel for the group. Integer coordinates become a read call, others
// a sample call with a sampler constant that is declared on first use of its mode.
void OP_IMAGE_READ::calc() {
  image_resource_info& info = image_info_of(mem_info);
  info.is_read = true;
  check_assertion(TAMRIX_DEBUG1 ? (bool)(vec_link) : true, "lib/bits/ops/image", 193,
                  "TAMRIX_DEBUG1 ? (bool)(vi.valid()) : true", __PRETTY_FUNCTION__,
                  "lib/bits/ops/image");
  // One statement writes the whole group: the member loaded first writes it. The group keeps
  // the mark, as the members written first may be gone when the others are loaded.
  if (vec_link) {
    if (vec_link->whole_written) return;
    vec_link->whole_written = true;
  }
  TAMRIX_CHECK(info.dims >= 1 && info.dims <= 3);
  generation_state& g = gen_state();
  const std::uint32_t n = coordinate_count(info);
  const std::vector<std::string> c = load_coordinates(*this, n);
  // The layer is an argument of its own after the coordinate vector, hence the leading separator
  // and the empty text for images that are no arrays.
  const std::string layer = info.is_array ? ", " + c[info.dims] : "";
  const std::string register_type = type_str(*this);
  std::string access;
  // The type of the first coordinate decides for all of them; the mode plays no part in the
  // integer branch.
  if (ops[0]->type_info()->is_integral()) {
    access = info.name() + ".read(make_vec<uint" + dims_suffix(info.dims) + ">(" +
             coordinate_list(c, info.dims) + ")" + layer + ")";
  } else {
    // The insertion succeeds only for a mode not seen before, which keeps the declaration unique.
    // Mode 0x49 is 73 in decimal and gives "constexpr sampler sampler73(coord::normalized,
    // address::clamp_to_edge, filter::nearest);". The name must match the one built with
    // std::to_string below.
    if (g.declared_samplers.insert(mode).second) {
      g.decls << "constexpr sampler sampler" << mode << "("
              << ((mode & coord_normalized) ? "coord::normalized" : "coord::pixel");
      for (int bit = 1; bit < 8; ++bit)
        if (mode & (1u << bit)) g.decls << ", " << sampler_words[bit - 1];
      g.decls << ");\n";
    }
    access = info.name() + ".sample(sampler" + std::to_string(mode) + ", make_vec<float" +
             dims_suffix(info.dims) + ">(" + coordinate_list(c, info.dims) + ")" + layer + ")";
  }
  // The statement assigns the whole register and not just this node's channel, so all lanes are
  // marked while save() forms the destination. Afterwards the node gets its own mask back, because
  // its later uses concern its own lane.
  const std::vector<bool> saved_mask = lane_mask;
  lane_mask.assign(vec_link ? vec_link->slots.size() : 1, true);
  const std::string destination = save();
  lane_mask = saved_mask;
  g.body << destination << " = " << converted(access, image_channel_word(info), register_type)
         << ";\n";
}

// The channel has to be compared, since the four nodes of one read agree in type, mode, image and
// coordinates; without it, different channels would count as the same value.
bool OP_IMAGE_READ::equals(op_base& other) {
  auto& o = dynamic_cast<OP_IMAGE_READ&>(other);
  return type_info() == o.type_info() && channel == o.channel && mode == o.mode &&
         op_mem::equals(other);
}

// Emits one write call. Unlike a read, the node is in no group itself; only its four value
// operands are.
void OP_IMAGE_WRITE::calc() {
  image_resource_info& info = image_info_of(mem_info);
  info.is_written = true;
  check_assertion(TAMRIX_DEBUG1 ? (bool)(!vec_link) : true, "lib/bits/ops/image", 30,
                  "TAMRIX_DEBUG1 ? (bool)(!vi.valid()) : true", __PRETTY_FUNCTION__,
                  "lib/bits/ops/image");
  generation_state& g = gen_state();
  if (info.dims == 3) g.extensions.insert("cl_khr_3d_image_writes");
  const std::uint32_t n = coordinate_count(info);
  const std::vector<std::string> c = load_coordinates(*this, n);
  // The four channel copies as one register.
  for (std::uint32_t j = 0; j < 4; ++j) ops[n + j]->load();
  const std::vector<Tuint> all_lanes{0, 1, 2, 3};
  // The copies form one group, so asking the first of them for lanes 0 to 3 yields the full texel
  // as a single expression, which is then cast if the image's channel type differs.
  const std::string value =
      converted(ops[n]->load(&all_lanes), type_str(*ops[n].get()), image_channel_word(info));
  std::string coordinates;
  switch (info.dims) {
    case 1: coordinates = "(uint)(" + c[0] + ")"; break;
    case 2: coordinates = "make_vec<uint2>(" + c[0] + ", " + c[1] + ")"; break;
    case 3: coordinates = "make_vec<uint3>(" + c[0] + ", " + c[1] + ", " + c[2] + ")"; break;
    default:
      check_assertion(false, "lib/bits/ops/image", 73, "false", __PRETTY_FUNCTION__,
                      "lib/bits/ops/image");
  }
  // The value comes before the position and the layer last. A two-dimensional array image gives
  // the form "image5.write(v, make_vec<uint2>(x, y), layer);".
  g.body << info.name() << ".write(" << value << ", " << coordinates
         << (info.is_array ? ", " + c[info.dims] : "") << ");\n";
}

void OP_IMAGE_INFO::calc() {
  static const char* const queries[] = {"get_width", "get_height", "get_depth"};
  // The array size is tested before the table, so index dims has priority: which 2 means the array
  // size on a two-dimensional image but the depth on a three-dimensional one.
  TAMRIX_CHECK(which == static_cast<std::uint32_t>(info->dims) || which < 3);
  const char* query =
      which == static_cast<std::uint32_t>(info->dims) ? "get_array_size" : queries[which];
  const std::string destination = save();
  gen_state().body << destination << " = " << info->name() << "." << query << "();\n";
}

// The factor 4 leaves room for which values 0 to 3, so different pairs get different hashes: image
// id 5 with which 2 gives 2 + 20 = 22.
std::uint64_t OP_IMAGE_INFO::hash() {
  return std::uint64_t(which) + 4 * std::uint64_t(info ? info->id : 0);
}

bool OP_IMAGE_INFO::equals(op_base& other) {
  auto& o = dynamic_cast<OP_IMAGE_INFO&>(other);
  return o.info.get() == info.get() && o.which == which;
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace interface {

namespace {

// The value of a variable: a new read of its element when it is a reference.
std::vector<op_ptr> coordinate_values(resource_impl& image, gpu_writer_base_impl* const* coords) {
  // The length of coords is not passed along, so the caller must supply at least dims entries,
  // plus one for an array image.
  const std::uint32_t n = coordinate_count(*image.mem_info);
  std::vector<op_ptr> c;
  for (std::uint32_t k = 0; k < n; ++k) c.push_back(coords[k]->read());
  return c;
}

}  // namespace

errno_type tamrix_4E_image_resource_create(resource_impl** out, std::uint32_t dims,
                                           bool is_array, texbuf* tex, bool link,
                                           std::uint32_t type_index, std::uint32_t channels,
                                           bool normalized) {
  return export_frame([&] {
    export_args{"tamrix_4E_image_resource_create"}.nonnull(out, "the result pointer");
    if (tex == nullptr && link) {
      message_stream(1) << "BAD: image_resource links to uninitialized image.";
      throw EX::memory();
    }
    // The index comes from outside and is checked before it selects an entry of the type table.
    if (type_index >= std::uint32_t(type_index_count)) internal_error();
    image_format format;
    format.channels = channels;
    format.normalized = normalized;
    resource_impl* r =
        new image_resource_impl(*type_index_table[type_index], dims, is_array, format, tex);
    // This reference belongs to the caller, who receives a raw pointer. The result is stored only
    // after construction has succeeded.
    intrusive_ptr_add_ref(static_cast<intrusive_ptr_base<resource_impl>*>(r));
    *out = r;
  });
}

errno_type tamrix_4E_image_read(resource_impl* image, gpu_writer_base_impl* const* coords,
                                gpu_writer_base_impl* const* results, std::uint32_t mode) {
  return export_frame([&] {
    require_recording_thread("image_arg::read() or sample()");
    // The mode must be valid even for integer coordinates, although their read call does not use
    // it.
    check_sampler_mode(mode);
    auto& resource = dynamic_cast<image_resource_impl&>(*image);
    const std::vector<op_ptr> c = coordinate_values(resource, coords);
    // The first result variable has to hold a value already, because its type becomes the channel
    // type of all four results.
    const op_ptr first = results[0]->read();
    TAMRIX_CHECK(first.get() != nullptr);
    const auto channels = resource.read_image(c, first->type_info(), mode);
    // Results are relinked only after the coordinates have been read into nodes, so one variable
    // may serve as both coordinate and result.
    for (int i = 0; i < 4; ++i) value_link_assign(results[i]->value, channels[i]);
  });
}

errno_type tamrix_4E_image_write(resource_impl* image, gpu_writer_base_impl* const* coords,
                                 gpu_writer_base_impl* const* values) {
  return export_frame([&] {
    require_recording_thread("image_arg::write()");
    auto& resource = dynamic_cast<image_resource_impl&>(*image);
    const std::vector<op_ptr> c = coordinate_values(resource, coords);
    std::array<op_ptr, 4> v;
    for (int j = 0; j < 4; ++j) v[j] = values[j]->read();
    resource.write_image(c, v);
  });
}

void tamrix_4_resource_info(resource_impl* resource, gpu_writer_base_impl* result,
                            std::uint32_t which) {
  const op_ptr current_node = result->read();
  // The size takes the type the result variable has now; one without a value yet gets unsigned
  // int.
  const gpu_ti_base* type = current_node ? current_node->type_info() : &gpu_ti<unsigned int>::info;
  if (require_build_device().backend_id == backend_metal &&
      dynamic_cast<image_resource_impl*>(resource) != nullptr) {
    auto* info = dynamic_cast<image_resource_info*>(resource->mem_info.get());
    op_ptr node(new OP_IMAGE_INFO(intrusive_ptr<image_resource_info>(info), which));
    node->set_type_info(type);
    value_link_assign(result->value, node);
    return;
  }
  // Number of 32-bit words in one size value: a 4-byte type gives 1, an 8-byte type 2. Anything
  // else, such as a 2-byte type with 2 / 4 = 0, is refused.
  const std::uint32_t w = static_cast<std::uint32_t>(type->width()) / 4;
  if (w != 1 && w != 2) internal_error();
  reserve_size_words(*resource->mem_info, w);
  const std::int32_t k = resource->mem_info->param_slot + param_word_base;
  // Wide sizes lie two words apart, so which 1 starts at k + 2; in the one-word case below it is
  // at k + 1.
  if (w == 2) {
    const gpu_type<unsigned long long> size = read_param_ulong(k + 2 * std::int32_t(which));
    tamrix_4_gpu_type_copyassign(result, size.handle());
    return;
  }
  owned_variable word(tamrix_4_gpu_type_new_impl());
  tamrix_4_fk_read_param(word.get(), k + static_cast<std::int32_t>(which));
  tamrix_4_gpu_type_copyassign(result, word.get());
}

}  // namespace interface

}  // namespace tamrix::impl
