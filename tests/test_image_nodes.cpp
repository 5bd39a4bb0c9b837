// Kernel-side images: the resource and its description, the sampler-mode checks, the texts of
// reads, samples, writes and size queries, their ordering answers and merging keys, and kernels
// that read and write textures on Soft Metal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernelcore.hpp"
#include "bits/metal/device.hpp"
#include "bits/metal/texbuf.hpp"
#include "bits/ops/image.hpp"
#include "bits/resource.hpp"
#include "bits/texbuf.hpp"
#include "softmetal/softmetal.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::gpu_writer_base_impl;
using impl::intrusive_ptr;
using impl::resource_impl;
using namespace impl::interface;
using record_ptr = std::unique_ptr<gpu_writer_base_impl>;
using res_ptr = intrusive_ptr<resource_impl>;

// These numbers are indices into impl::type_index_table, which the statement test uses to look up
// the channel type. The same numbers go to the calls that create image resources and device
// images, so a texel type and its kernel-side type are named by one value.
constexpr std::uint32_t type_uint = 2, type_uchar = 6, type_int = 10, type_short = 12,
                        type_float = 20;

// A variable whose value is the node itself.
record_ptr variable(const op_ptr& v) {
  // The record's type is taken from the node itself, so the two cannot disagree. The node is then
  // linked as the value, so reading the record hands back an existing node that the tests can
  // inspect or cast.
  record_ptr r(tamrix_4_gpu_type_uninit(impl::type_index_of(v->type_info()), 0));
  impl::value_link_assign(r->value, v);
  return r;
}
// Wraps a piece of kernel source text as a typed node first. The text goes into the generated
// kernel, so it may be a literal such as "1u", a name the kernel knows such as local_id, or a
// made-up name such as c0 in tests that only look at the text.
record_ptr variable(const std::string& text, const gpu_ti_base* type) {
  return variable(value(text, type));
}

// An image resource without device image.
res_ptr image(std::uint32_t dims, bool is_array, std::uint32_t type_index,
              bool normalized = false) {
  resource_impl* r = nullptr;
  // The null device image goes together with a false link flag; a null image with the flag set is
  // refused. The check is an EXPECT because gtest's ASSERT macros return without a value, which a
  // function returning a pointer cannot do.
  EXPECT_EQ(tamrix_4E_image_resource_create(&r, dims, is_array, nullptr, false, type_index, 4,
                                            normalized),
            0);
  // The smart pointer takes its own reference before the one from the create call is given back.
  // In the other order the resource could be gone before it is held.
  res_ptr held(r);
  tamrix_4_delete_resource_base(r);
  return held;
}

// Four variables of a type, initialised from a text.
struct channels {
  channels(const gpu_ti_base* type, const std::string& init = "0") {
    for (auto& v : vars) v = variable(init, type);
  }
  // The raw pointers are rebuilt from vars at each call, so they follow a record that has been
  // replaced. The returned array is a member, so the object has to outlive the use of the pointer.
  gpu_writer_base_impl* const* get() {
    for (int i = 0; i < 4; ++i) raw[i] = vars[i].get();
    return raw;
  }
  std::array<record_ptr, 4> vars;
  gpu_writer_base_impl* raw[4] = {};
};

// Coordinate variables from value texts.
struct coordinates {
  // The addresses in raw are those of the records, which the unique_ptrs own, so they stay valid
  // when vars grows. Tests that start from an empty list must append to both vectors in step, and
  // in coordinate order: x, y, z, then the layer.
  coordinates(std::initializer_list<std::string> texts, const gpu_ti_base* type) {
    for (const auto& t : texts) vars.push_back(variable(t, type));
    for (auto& v : vars) raw.push_back(v.get());
  }
  // Points into raw's own storage, so it is to be taken after the last coordinate has been
  // appended; a later push_back may move the array.
  gpu_writer_base_impl* const* get() { return raw.data(); }
  std::vector<record_ptr> vars;
  std::vector<gpu_writer_base_impl*> raw;
};

const gpu_ti_base* const uint_type = &gpu_ti<unsigned int>::info;
const gpu_ti_base* const float_type = &gpu_ti<float>::info;

// The tests run a lambda inside body or build, where calls on resources and variables record
// operations, and get the kernel text back to search or compile. An ASSERT that fails in such a
// lambda leaves only the lambda; the test goes on with whatever text was generated.
class image_nodes : public memory_generator_fixture {
 protected:
  // The signature line of the kernel's parameters and the body.
  std::string signature(const std::string& kernel_text) {
    const auto from = kernel_text.find("[[threadgroup_position_in_grid]],\n");
    if (from == std::string::npos) return "<none>";
    const auto start = from + std::string("[[threadgroup_position_in_grid]],\n").size();
    return kernel_text.substr(start, kernel_text.find('\n', start) - start);
  }
};

// Each case generates one access in a fresh body, filters the text down to the lines about the
// image, and compares them with an expected text in which register numbers are left open.
// Floating-point coordinates lead to a sample call with a declared sampler, integer ones to a
// plain read.
TEST_F(image_nodes, statements_of_reads_samples_and_writes) {
  struct text_case {
    const char* name;
    std::uint32_t dims;
    bool is_array;
    std::uint32_t type_index;
    bool float_coords;
    std::uint32_t mode;
    bool write;
    const char* expected;
  };
  // The statement of the access (coordinate registers rX, rY, rZ, rL in the order x, y, z,
  // layer) and the sampler declaration, if any.
  const text_case cases[] = {
      {"pixel read 2d", 2, false, type_float, false, 0x48, false,
       "float4 v0;\nv0 = image0.read(make_vec<uint2>(rX, rY));\n"},
      {"pixel read 1d", 1, false, type_int, false, 0x48, false,
       "int4 v0;\nv0 = image0.read(make_vec<uint>(rX));\n"},
      {"pixel read 2d array", 2, true, type_uint, false, 0x48, false,
       "uint4 v0;\nv0 = image0.read(make_vec<uint2>(rX, rY), rL);\n"},
      {"pixel read 3d", 3, false, type_float, false, 0x48, false,
       "float4 v0;\nv0 = image0.read(make_vec<uint3>(rX, rY, rZ));\n"},
      {"narrow channels convert", 2, false, type_uchar, false, 0x48, false,
       "uchar4 v0;\nv0 = (uchar4)(image0.read(make_vec<uint2>(rX, rY)));\n"},
      {"sample 2d", 2, false, type_float, true, 0x45, false,
       "float4 v0;\nconstexpr sampler sampler69(coord::normalized, address::repeat, "
       "filter::nearest);\nv0 = image0.sample(sampler69, make_vec<float2>(rX, rY));\n"},
      {"sample 1d array", 1, true, type_float, true, 0x83, false,
       "float4 v0;\nconstexpr sampler sampler131(coord::normalized, address::mirrored_repeat, "
       "filter::linear);\nv0 = image0.sample(sampler131, make_vec<float>(rX), rL);\n"},
      {"write 1d", 1, false, type_float, false, 0, true,
       "float4 v0;\nimage0.write(v0, (uint)(rX));\n"},
      {"write 2d array", 2, true, type_float, false, 0, true,
       "float4 v0;\nimage0.write(v0, make_vec<uint2>(rX, rY), rL);\n"},
      {"write 3d", 3, false, type_float, false, 0, true,
       "float4 v0;\nimage0.write(v0, make_vec<uint3>(rX, rY, rZ));\n"},
      {"write of narrow channels converts", 2, false, type_short, false, 0, true,
       "short4 v0;\nimage0.write((int4)(v0), make_vec<uint2>(rX, rY));\n"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    const gpu_ti_base* channel = impl::type_index_table[c.type_index];
    const std::string text = body([&] {
      res_ptr img = image(c.dims, c.is_array, c.type_index);
      // An array image takes one coordinate more than its dimensions, the layer, and it comes
      // last. A 2D array therefore gets c0, c1 and c2, with c2 as the layer.
      const std::uint32_t n = c.dims + (c.is_array ? 1 : 0);
      std::vector<std::string> names;
      for (std::uint32_t k = 0; k < n; ++k) names.push_back("c" + std::to_string(k));
      coordinates xy({}, uint_type);
      for (const auto& name : names) {
        // The coordinates are named c0, c1 and so on so that the assignments holding them can be
        // found in the finished text. Their type decides between read and sample, whatever the
        // mode says.
        xy.vars.push_back(variable(name, c.float_coords ? float_type : uint_type));
        xy.raw.push_back(xy.vars.back().get());
      }
      if (c.write) {
        channels v(channel, "2");
        ASSERT_EQ(tamrix_4E_image_write(img.get(), xy.get(), v.get()), 0);
      } else {
        channels r(channel);
        ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), r.get(), c.mode), 0);
        add_buffer_parameter(channel);
        // Gives the read a consumer in the kernel. Only channel 3 is used, yet the expected text
        // still declares and fills the whole four-channel vector.
        store("gb1[0]", r.vars[3]->read());
      }
    });
    // The declarations and the image statement, with the coordinate registers named.
    std::string found;
    std::istringstream lines(text);
    // Keeps the declaration of v0, the sampler declaration and the statement on image0, in the
    // order they appear. Register assignments and the buffer store are dropped, so changes there
    // do not disturb the comparison.
    for (std::string line; std::getline(lines, line);)
      if (line.find(" v0;") != std::string::npos || line.find("sampler ") != std::string::npos ||
          line.find("image0.") != std::string::npos)
        found += line + "\n";
    const char* axes[] = {"X", "Y", "Z"};
    std::string expected = c.expected;
    const std::uint32_t n = c.dims + (c.is_array ? 1 : 0);
    // Register numbers are not fixed by the test, so the expected text is completed from the
    // generated one. For a 1D array, k = 0 fills rX and k = 1, being equal to dims, fills rL.
    for (std::uint32_t k = 0; k < n; ++k) {
      // The register that holds coordinate k: "<type> rN = c<k>;".
      const auto at = text.find(" = c" + std::to_string(k) + ";\n");
      ASSERT_NE(at, std::string::npos) << text;
      // The name is the word just before " = c<k>;". In "uint r7 = c0;" the match is at 7, the
      // search back from 6 finds the space at 4, so the name starts at 5 and has 7 - 5 = 2
      // characters: r7.
      const auto start = text.rfind(' ', at - 1) + 1;
      const std::string reg = text.substr(start, at - start);
      const std::string placeholder =
          std::string("r") + (k == c.dims ? std::string("L") : std::string(axes[k]));
      // Repeats until no placeholder is left. This ends because a register name is r followed by
      // digits and so never contains rX, rY, rZ or rL again.
      for (auto p = expected.find(placeholder); p != std::string::npos;
           p = expected.find(placeholder))
        expected.replace(p, placeholder.size(), reg);
    }
    EXPECT_EQ(found, expected) << text;
    // The extension is wanted for writes to 3D images and for nothing else in the table. The
    // generator state is still readable after body returns, and a 2D write follows the 3D one in
    // the table, so the check also relies on each body starting with an empty set.
    EXPECT_EQ(impl::gen_state().extensions.count("cl_khr_3d_image_writes"),
              c.write && c.dims == 3 ? 1u : 0u);
  }
}

// The sampler's name is its mode in decimal: 0x48 is sampler72, 0x88 is sampler136 and 0x90 would
// be sampler144. Two reads share mode 0x48, and the read with mode 0x90 uses integer coordinates,
// so it needs no sampler.
TEST_F(image_nodes, samplers_are_declared_once_per_mode) {
  const std::string text = body([&] {
    res_ptr img = image(2, false, type_float);
    coordinates xy({"c0", "c1"}, float_type);
    channels a(float_type), b(float_type), c(float_type), d(float_type);
    ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), a.get(), 0x48), 0);
    ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), b.get(), 0x48), 0);
    ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), c.get(), 0x88), 0);
    coordinates pixel({"p0", "p1"}, uint_type);
    ASSERT_EQ(tamrix_4E_image_read(img.get(), pixel.get(), d.get(), 0x90), 0);
    add_buffer_parameter(float_type);
    store("gb1[0]", a.vars[0]->read());
    store("gb1[1]", b.vars[1]->read());
    store("gb1[2]", c.vars[2]->read());
    store("gb1[3]", d.vars[3]->read());
  });
  // First and last occurrence at the same position means one declaration. The comparison would
  // also hold if both searches found nothing, which is why the next check asks for the declaration
  // to be present.
  EXPECT_EQ(text.find("constexpr sampler sampler72(coord::pixel, address::clamp_to_edge, "
                      "filter::nearest);\n"),
            text.rfind("constexpr sampler sampler72("))
      << text;
  EXPECT_NE(text.find("constexpr sampler sampler72("), std::string::npos) << text;
  EXPECT_NE(text.find("constexpr sampler sampler136(coord::pixel, address::clamp_to_edge, "
                      "filter::linear);\n"),
            std::string::npos)
      << text;
  // The pixel read declares no sampler.
  EXPECT_EQ(text.find("sampler144"), std::string::npos) << text;
  EXPECT_NE(text.find(" = image0.sample(sampler136, make_vec<float2>("), std::string::npos);
  EXPECT_NE(text.find(" = image0.read(make_vec<uint2>("), std::string::npos);
}

// Access follows from what the kernel does with the image: reading gives sample, writing gives
// write, both give read_write. The texel type follows from the image: unsigned char channels
// appear as uint, or as float when normalised.
TEST_F(image_nodes, signatures_follow_the_accesses_and_the_texel_type) {
  struct sig_case {
    std::uint32_t dims;
    bool is_array;
    std::uint32_t type_index;
    bool normalized;
    bool read;
    bool write;
    const char* expected;
  };
  const sig_case cases[] = {
      {2, false, type_float, false, true, false, "texture2d<float, access::sample> image0"},
      {2, false, type_float, false, true, true, "texture2d<float, access::read_write> image0"},
      {1, true, type_uint, false, false, true, "texture1d_array<uint, access::write> image0"},
      {2, false, type_uchar, true, true, false, "texture2d<float, access::sample> image0"},
      {3, false, type_int, false, true, false, "texture3d<int, access::sample> image0"},
      {2, true, type_uchar, false, true, false, "texture2d_array<uint, access::sample> image0"},
  };
  for (const sig_case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Images that are not normalised are all accessed through unsigned int variables, even the
    // float and int ones. The expected signatures therefore show that the texel type comes from
    // the image and not from the variables.
    const gpu_ti_base* channel = c.normalized ? float_type : uint_type;
    const std::string text = build(
        [&] {
          // Empties the lists of parameters so that the image created next is the one the
          // signature line shows, as image0.
          impl::current_param_lists().clear();
          resource_impl* r = nullptr;
          ASSERT_EQ(tamrix_4E_image_resource_create(&r, c.dims, c.is_array, nullptr, false,
                                                    c.type_index, 4, c.normalized),
                    0);
          res_ptr img(r);
          tamrix_4_delete_resource_base(r);
          const std::uint32_t n = c.dims + (c.is_array ? 1 : 0);
          coordinates xy({}, uint_type);
          for (std::uint32_t k = 0; k < n; ++k) {
            xy.vars.push_back(variable("local_id", uint_type));
            xy.raw.push_back(xy.vars.back().get());
          }
          channels v(channel, "1");
          if (c.read) {
            ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), v.get(), 0x48), 0);
            // The value goes to tmp and not to a buffer, since a buffer parameter would join the
            // signature that is compared as a whole.
            store("tmp", v.vars[0]->read());
          }
          if (c.write) {
            ASSERT_EQ(tamrix_4E_image_write(img.get(), xy.get(), v.get()), 0);
          }
        },
        false);
    EXPECT_EQ(signature(text), c.expected);
  }
}

// Component 0 is the width; the component after the spatial dimensions is the number of layers, so
// 2 for this 2D array. Two queries for the same component of one image have to compare equal, so
// that they can be merged.
TEST_F(image_nodes, size_queries_and_their_merging) {
  const std::string text = body([&] {
    res_ptr img = image(2, true, type_float);
    record_ptr w = variable("0", uint_type);
    record_ptr w2 = variable("0", uint_type);
    record_ptr layers = variable("0", uint_type);
    tamrix_4_resource_info(img.get(), w.get(), 0);
    tamrix_4_resource_info(img.get(), w2.get(), 0);
    tamrix_4_resource_info(img.get(), layers.get(), 2);
    op_ptr a = w->read(), b = w2->read(), l = layers->read();
    // The reference cast doubles as a check that the query became an OP_IMAGE_INFO node; another
    // kind would throw. For component 0 the hash is four times the id of the image's description.
    EXPECT_EQ(a->hash(), 4u * dynamic_cast<impl::OP_IMAGE_INFO&>(*a).info->id);
    EXPECT_TRUE(a->equals(*b));
    EXPECT_FALSE(a->equals(*l));
    // Comparison casts the other node to its own kind, so comparing with a foreign node throws and
    // does not answer false. Code that merges nodes must compare only nodes of the same kind.
    EXPECT_THROW(a->equals(*value("x", uint_type)), std::bad_cast);
    store("out0", a);
    store("out1", l);
  });
  EXPECT_NE(text.find(" = image0.get_width();\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" = image0.get_array_size();\n"), std::string::npos) << text;
  // No parameter words were reserved.
  EXPECT_EQ(impl::current_param_lists().word_count, 0);
}

TEST_F(image_nodes, sizes_from_parameter_words_take_four_or_eight_byte_results) {
  // The target is a two-byte variable, which the size query does not accept: it ends the process
  // with a message. The whole body runs inside the death test because gtest executes the statement
  // in a child process, leaving the state of this one untouched.
  EXPECT_DEATH(
      {
        body([&] {
          res_ptr b(gpu_ti<unsigned int>::info.uav_create(1));
          record_ptr narrow = variable("0", &gpu_ti<unsigned short>::info);
          tamrix_4_resource_info(b.get(), narrow.get(), 0);
        });
      },
      "TAMRIX: Internal error.");
}

// A mode needs one address mode and one filter, and repeating addresses also need the normalised
// bit 0x1. So 0x45 passes while 0x44 does not; 0x4c has two address bits, 0x8 no filter and 0xc8
// both filters. Mode 0 lacks both, and the address message comes first.
TEST_F(image_nodes, sampler_mode_checks) {
  struct mode_case {
    std::uint32_t mode;
    const char* message;  // null: accepted
  };
  const char* address = "sampler_mode: Need to specify exactly one address mode.";
  const char* filter = "sampler_mode: Need to specify exactly one filter mode.";
  const char* repeat =
      "sampler_mode: address_repeat and address_mirrored_repeat are only allowed with "
      "normalized coordinates.";
  const mode_case cases[] = {{0x44, repeat}, {0x45, nullptr}, {0x48, nullptr}, {0x4c, address},
                             {0x8, filter},  {0xc8, filter},  {0, address},    {0x42, repeat},
                             {0x143,
                              "sampler_mode: mode 0x143 holds bits 0x100 that are no address "
                              "mode, filter or coord_normalized."}};
  body([&] {
    res_ptr img = image(2, false, type_float);
    coordinates xy({"c0", "c1"}, uint_type);
    for (const mode_case& c : cases) {
      channels r(float_type);
      // The coordinates here are unsigned integers, for which the mode is not used to build a
      // sampler. It is still checked, so a bad mode fails for pixel reads as well.
      const impl::errno_type code = tamrix_4E_image_read(img.get(), xy.get(), r.get(), c.mode);
      if (c.message) {
        EXPECT_EQ(code, 3) << c.mode;
        EXPECT_STREQ(tamrix_4_ex_what(), c.message) << c.mode;
        // Nothing recorded: the results keep their values.
        EXPECT_EQ(r.vars[0]->read()->type_info(), float_type);
        // Each case has its own variables, still holding the initial text value. Finding no
        // OP_IMAGE_READ behind channel 0 shows that the check comes before the results are
        // assigned.
        EXPECT_EQ(dynamic_cast<impl::OP_IMAGE_READ*>(r.vars[0]->read().get()), nullptr);
      } else {
        EXPECT_EQ(code, 0) << c.mode;
        EXPECT_NE(dynamic_cast<impl::OP_IMAGE_READ*>(r.vars[0]->read().get()), nullptr);
      }
    }
  });
}

TEST_F(image_nodes, resources_over_one_device_image_share_their_description) {
  // A device image with no pixels behind it: the tests need only its address and its dimensions,
  // so the transfer functions return empty results. texbuf is a virtual base, so this most derived
  // class has to initialise it itself.
  struct stub_image final : impl::texbuf_image {
    stub_image(impl::tamrix_device_impl* d, std::uint32_t dims)
        : texbuf(impl::texbuf_init_data{impl::tamrix_device(d), &gpu_ti<float>::info}),
          texbuf_image(impl::texbuf_image_init_data{}) {
      this->dims = dims;
    }
    void* map(const impl::image_coords&, const impl::image_coords&, std::int32_t) override {
      return nullptr;
    }
    void unmap() override {}
    impl::run_ptr fill(const void*, const impl::image_coords&, const impl::image_coords&) override {
      return {};
    }
    impl::run_ptr copy_to_host(void*, const impl::image_coords&, const impl::image_coords&,
                               const impl::image_pitch&) override {
      return {};
    }
    impl::run_ptr copy_from_host(const void*, const impl::image_coords&,
                                 const impl::image_coords&, const impl::image_pitch&) override {
      return {};
    }
    impl::run_ptr copy(impl::texbuf_image&, const impl::image_coords&, const impl::image_coords&,
                       const impl::image_coords&) override {
      return {};
    }
  };
  // Held outside the lambdas because the death test at the end uses the same image again.
  intrusive_ptr<impl::texbuf> tex(new stub_image(&device, 2));
  body([&] {
    resource_impl* a = nullptr;
    resource_impl* b = nullptr;
    ASSERT_EQ(tamrix_4E_image_resource_create(&a, 2, false, tex.get(), true, type_float, 4,
                                              false),
              0);
    ASSERT_EQ(tamrix_4E_image_resource_create(&b, 2, false, tex.get(), true, type_float, 4,
                                              false),
              0);
    // The second resource over a device image finds the description made for the first, so the
    // kernel gets one parameter, image0, and not two. Writes and reads through either resource
    // then refer to the same image.
    EXPECT_EQ(a->mem_info.get(), b->mem_info.get());
    EXPECT_EQ(a->mem_info->map_res, tex.get());
    EXPECT_EQ(a->mem_info->name(), "image0");
    EXPECT_EQ(impl::gen_state().mapped_params.size(), 1u);
    tamrix_4_delete_resource_base(a);
    tamrix_4_delete_resource_base(b);

    // Without device image: an unmapped parameter; with the link flag set: refused.
    resource_impl* c = nullptr;
    ASSERT_EQ(tamrix_4E_image_resource_create(&c, 1, false, nullptr, false, type_float, 4,
                                              false),
              0);
    EXPECT_EQ(c->mem_info->map_res, nullptr);
    EXPECT_EQ(impl::gen_state().unmapped_params.back().get(), c->mem_info.get());
    tamrix_4_delete_resource_base(c);
    // A marker that is never dereferenced. If the refused call stored anything through its output
    // pointer, even null, the comparison after it would fail.
    resource_impl* d = reinterpret_cast<resource_impl*>(0x1);
    EXPECT_EQ(tamrix_4E_image_resource_create(&d, 1, false, nullptr, true, type_float, 4, false),
              4);
    EXPECT_STREQ(tamrix_4_ex_what(), "BAD: image_resource links to uninitialized image.");
    EXPECT_EQ(d, reinterpret_cast<resource_impl*>(0x1));
  });
  // The image was created with two dimensions and the resource asks for three. This mismatch is an
  // assertion that stops the process, not an error code, and the pattern escapes the parentheses
  // and the star of the asserted expression.
  EXPECT_DEATH(
      {
        body([&] {
          resource_impl* e = nullptr;
          tamrix_4E_image_resource_create(&e, 3, false, tex.get(), true, type_float, 4, false);
        });
      },
      "DIM == dynamic_cast<const texbuf_image&>\\(\\*tex\\).DIM");
}

TEST_F(image_nodes, ordering_answers_and_merging_keys) {
  body([&] {
    res_ptr img = image(2, false, type_float);
    res_ptr other = image(2, false, type_float);
    // x is a true constant here, which lets the ordering code see that 0 and 1 differ. y is plain
    // text and the same node in all accesses, so the answers depend on x alone.
    const op_ptr zero = uint_type->create_constant(0);
    const op_ptr one = uint_type->create_constant(1);
    const op_ptr y = value("y", uint_type);
    const op_ptr f = value("f", float_type);
    const std::array<op_ptr, 4> v{f, f, f, f};
    auto& image_res = dynamic_cast<impl::image_resource_impl&>(*img);
    auto& other_res = dynamic_cast<impl::image_resource_impl&>(*other);
    // Walks the recorded image writes from oldest to newest and overwrites w each time, so the
    // newest remains. It must be called straight after a write, before the next one is recorded;
    // the op_ptr then keeps that node.
    const auto last_write = [] {
      impl::OP_IMAGE_WRITE* w = nullptr;
      impl::varlist<impl::op_mem_write_mt<impl::image_resource_info>>::for_each_oldest_first(
          [&](impl::op_mem_write_mt<impl::image_resource_info>* m) {
            w = dynamic_cast<impl::OP_IMAGE_WRITE*>(m);
          });
      return op_ptr(w);
    };
    image_res.write_image({zero, y}, v);
    op_ptr w0 = last_write();
    image_res.write_image({one, y}, v);
    op_ptr w1 = last_write();
    image_res.write_image({one, y}, v);
    op_ptr w1b = last_write();
    other_res.write_image({one, y}, v);
    op_ptr w_other = last_write();
    // Three reads of one pixel: two alike and one that differs only in its mode. They serve as the
    // operands of the merging checks at the end, and the first also takes part in the ordering
    // checks.
    auto r = image_res.read_image({one, y}, float_type, 0x48);
    auto r_same = image_res.read_image({one, y}, float_type, 0x48);
    auto r_mode = image_res.read_image({one, y}, float_type, 0x88);

    auto& W0 = dynamic_cast<impl::OP_IMAGE_WRITE&>(*w0);
    auto& W1 = dynamic_cast<impl::OP_IMAGE_WRITE&>(*w1);
    auto& W1b = dynamic_cast<impl::OP_IMAGE_WRITE&>(*w1b);
    auto& Wo = dynamic_cast<impl::OP_IMAGE_WRITE&>(*w_other);
    auto& R = dynamic_cast<impl::OP_IMAGE_READ&>(*r[0]);
    // Writes at x = 0 and x = 1 of one image, and writes of different images, may swap;
    // writes that may hit the same pixel may not.
    EXPECT_TRUE(W1.may_pass(W0));
    EXPECT_TRUE(Wo.may_pass(W1));
    EXPECT_FALSE(W1b.may_pass(W1));
    // A read after a write of the same pixel stays; after one at another x it may pass.
    EXPECT_FALSE(R.may_pass(W1b));
    EXPECT_TRUE(R.may_pass(W0));
    // Channels of one read are one operation.
    EXPECT_TRUE(impl::image_accesses_independent(dynamic_cast<impl::op_mem&>(*r[0]),
                                                 dynamic_cast<impl::op_mem&>(*r[1])));
    // Linear accesses, atomics and barriers never hold an image access back, nor the reverse.
    res_ptr buf(gpu_ti<float>::info.uav_create(1));
    buf->write(zero, f);
    auto& head = impl::varlist<impl::op_mem_deporder>::head;
    // The buffer write was recorded just before, and its entry is expected next to the list head.
    // The cast to a reference throws if another kind of operation stands there, so the checks
    // below cannot run on the wrong node.
    auto& linear_write = dynamic_cast<impl::op_mem_linear&>(
        *impl::varlist<impl::op_mem_deporder>::member(head.next));
    EXPECT_TRUE(W0.may_pass_write(linear_write));
    EXPECT_TRUE(W0.may_pass_atomic(linear_write));
    EXPECT_TRUE(W0.may_pass_barrier(linear_write));
    EXPECT_TRUE(linear_write.may_pass(W0));
    EXPECT_TRUE(W1.may_pass(linear_write));

    // Merging: the same coordinates, type, channel and mode.
    EXPECT_TRUE(r[0]->equals(*r_same[0]));
    EXPECT_FALSE(r[0]->equals(*r_same[1]));
    EXPECT_FALSE(r[0]->equals(*r_mode[0]));
    EXPECT_THROW(r[0]->equals(*w0), std::bad_cast);
  });
}

// ---------------------------------------------------------------------------------------------
// Kernels on Soft Metal.

using softmetal::ref;

// Covers 1D and 2D textures and their arrays; it sets no depth, so the 3D test fills its own
// descriptor. Both usages are requested because the helper serves images that kernels read and
// images they write. The descriptor is released on return.
ref<softmetal::texture> make_texture(softmetal::device* dev, softmetal::texture_type type,
                                     softmetal::pixel_format format, std::uint64_t w,
                                     std::uint64_t h, std::uint64_t layers = 1) {
  auto d = ref<softmetal::texture_descriptor>::adopt(softmetal::texture_descriptor::create());
  d->set_texture_type(type);
  d->set_pixel_format(format);
  d->set_width(w);
  d->set_height(h);
  d->set_array_length(layers);
  d->set_usage(softmetal::texture_usage_shader_read | softmetal::texture_usage_shader_write);
  return ref<softmetal::texture>::adopt(dev->new_texture(d.get()));
}

class image_kernels : public image_nodes {
 protected:
  // The base fixture is set up first, since the kernels are generated with its state before they
  // are compiled for this device.
  void SetUp() override {
    image_nodes::SetUp();
    dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  }
  // Compiles and runs the text with one group of the given threads.
  void run(const std::string& text, std::initializer_list<softmetal::buffer*> buffers,
           std::initializer_list<softmetal::texture*> textures, std::uint64_t threads) {
    // The buffers and the textures are passed as two separate lists, each in the order the kernel
    // declares them. A failed ASSERT returns from run only, so the caller still goes on to look at
    // the results.
    auto pipeline = compile_tamrix_kernel(dev.get(), text);
    ASSERT_TRUE(pipeline);
    ASSERT_EQ(run_tamrix_kernel(dev.get(), pipeline.get(), buffers, {1, 1, 1}, {threads, 1, 1},
                                textures),
              softmetal::command_buffer_status::completed)
        << text;
  }
  ref<softmetal::buffer> buffer(std::uint64_t bytes) {
    return ref<softmetal::buffer>::adopt(dev->new_buffer(bytes, softmetal::resource_options{}));
  }
  ref<softmetal::device> dev;
};

TEST_F(image_kernels, pixel_reads_of_narrow_channels_and_writes_of_array_layers) {
  // Thread t reads pixel (t, 1) of an unsigned char image into unsigned char variables, stores
  // channel 0 plus channel 1 into a buffer, and writes the four channels reversed, as float
  // values, into layer 1 of a float array image at (t, 0).
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string text = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in = image(2, false, type_uchar);
          res_ptr out = image(2, true, type_float);
          const std::string sums = add_buffer_parameter(&gpu_ti<unsigned char>::info);
          coordinates xy({"local_id", "1u"}, uint_type);
          channels c(&gpu_ti<unsigned char>::info);
          ASSERT_EQ(tamrix_4E_image_read(in.get(), xy.get(), c.get(), 0x48), 0);
          store(sums + "[local_id]",
                binary("+", c.vars[0]->read(), c.vars[1]->read()));
          coordinates xyl({"local_id", "0u", "1u"}, uint_type);
          // The same four records are passed in reverse order. They hold unsigned char results of
          // the read, and the conversion to the image's float channels happens in the write.
          gpu_writer_base_impl* values[4] = {c.vars[3].get(), c.vars[2].get(), c.vars[1].get(),
                                             c.vars[0].get()};
          ASSERT_EQ(tamrix_4E_image_write(out.get(), xyl.get(), values), 0);
        },
        optimise);
    auto in = make_texture(dev.get(), softmetal::texture_type::type_2d,
                           softmetal::pixel_format::rgba8_uint, 4, 2);
    auto out = make_texture(dev.get(), softmetal::texture_type::type_2d_array,
                            softmetal::pixel_format::rgba32_float, 4, 1, 2);
    std::uint8_t pixels[2][4][4];
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x)
        for (int ch = 0; ch < 4; ++ch) pixels[y][x][ch] = std::uint8_t(100 * y + 10 * x + ch);
    ASSERT_TRUE(in->replace_region({{0, 0, 0}, {4, 2, 1}}, 0, 0, pixels, 16, 0));
    auto sums = buffer(4);
    run(text, {sums.get()}, {in.get(), out.get()}, 4);
    const auto* s = static_cast<const std::uint8_t*>(sums->contents());
    float layer[4][4] = {};
    // Reads back slice 1, the layer the kernel wrote, with 64 bytes a row: four pixels of four
    // floats.
    ASSERT_TRUE(out->get_bytes(layer, 64, 0, {{0, 0, 0}, {4, 1, 1}}, 0, 1));
    for (int x = 0; x < 4; ++x) {
      // The sum is cut to a byte, as in the kernel's unsigned char buffer. At x = 3 it is 130 +
      // 131 = 261, which is stored as 5.
      EXPECT_EQ(s[x], std::uint8_t(pixels[1][x][0] + pixels[1][x][1])) << x;
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(layer[x][ch], float(pixels[1][x][3 - ch])) << x;
    }
  }
}

TEST_F(image_kernels, one_read_statement_serves_channels_used_in_different_blocks) {
  // Thread t reads pixel (t, 0) of an unsigned int image: even threads store channel 0 inside an
  // if, every thread stores channel 2 plus channel 1 after it. The read is written once, where
  // every channel's reader sees it.
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string text = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in = image(2, false, type_uint);
          const std::string out = add_buffer_parameter(uint_type);
          coordinates xy({"local_id", "0u"}, uint_type);
          channels c(uint_type);
          ASSERT_EQ(tamrix_4E_image_read(in.get(), xy.get(), c.get(), 0x48), 0);
          {
            // The if stays open for the lifetime of this object, so the inner braces decide where
            // it closes. The second store is recorded after them and so stands outside the if,
            // which forces the read to be placed before it.
            const auto even = open_if(value("(local_id & 1u) == 0u", &gpu_ti<bool>::info));
            store(out + "[2u * local_id]", c.vars[0]->read());
          }
          store(out + "[2u * local_id + 1u]", binary("+", c.vars[2]->read(), c.vars[1]->read()));
        },
        optimise);
    std::size_t reads = 0;
    // Counts the read calls in the text. One per channel, or one per block, would still give the
    // right numbers on the device, so only the count can show the sharing.
    for (auto at = text.find(".read("); at != std::string::npos; at = text.find(".read(", at + 1))
      ++reads;
    EXPECT_EQ(reads, 1u) << text;
    auto in = make_texture(dev.get(), softmetal::texture_type::type_2d,
                           softmetal::pixel_format::rgba32_uint, 4, 1);
    std::uint32_t pixels[4][4];
    for (std::uint32_t x = 0; x < 4; ++x)
      for (std::uint32_t ch = 0; ch < 4; ++ch) pixels[x][ch] = 1000 * x + 10 * ch + 1;
    ASSERT_TRUE(in->replace_region({{0, 0, 0}, {4, 1, 1}}, 0, 0, pixels, 64, 0));
    auto out = buffer(8 * sizeof(std::uint32_t));
    auto* o = static_cast<std::uint32_t*>(out->contents());
    // The 7 marks elements the kernel must not touch. Channel 0 values are 1, 1001, 2001 and 3001,
    // so a store by an odd thread could not be mistaken for it. For x = 2 the sum is 2021 + 2011 =
    // 4032.
    std::fill(o, o + 8, 7u);
    run(text, {out.get()}, {in.get()}, 4);
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(o[2 * x], x % 2 == 0 ? pixels[x][0] : 7u) << x << "\n" << text;
      EXPECT_EQ(o[2 * x + 1], pixels[x][2] + pixels[x][1]) << x << "\n" << text;
    }
  }
}

TEST_F(image_kernels, samples_at_pixel_coordinates_clamp_to_the_edge_and_sizes_are_read) {
  // Thread t samples a 3-pixel float image of 2 layers at x = t - 0.5 (nearest, clamped to the
  // edge) in layer 1 and stores the red channel; thread 0 also stores the width and the layers.
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string text = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr img = image(1, true, type_float);
          const std::string out = add_buffer_parameter(float_type);
          const std::string sizes = add_buffer_parameter(uint_type);
          // The layer is given as a floating-point value like x, because the coordinates share one
          // type and that type is what selects sampling.
          coordinates xl({"(float)local_id - 0.5f", "1.0f"}, float_type);
          channels c(float_type);
          ASSERT_EQ(tamrix_4E_image_read(img.get(), xl.get(), c.get(), 0x48), 0);
          store(out + "[local_id]", c.vars[0]->read());
          record_ptr width = variable("0u", uint_type);
          record_ptr layers = variable("0u", uint_type);
          tamrix_4_resource_info(img.get(), width.get(), 0);
          tamrix_4_resource_info(img.get(), layers.get(), 1);
          // Neither store is inside a condition, so each of the five threads writes the same two
          // numbers and their order does not matter.
          store(sizes + "[0]", width->read());
          store(sizes + "[1]", layers->read());
        },
        optimise);
    auto tex = make_texture(dev.get(), softmetal::texture_type::type_1d_array,
                            softmetal::pixel_format::rgba32_float, 3, 1, 2);
    float texels[2][3][4] = {};
    for (int l = 0; l < 2; ++l)
      for (int x = 0; x < 3; ++x) texels[l][x][0] = float(10 * l + x);
    for (int l = 0; l < 2; ++l)
      ASSERT_TRUE(tex->replace_region({{0, 0, 0}, {3, 1, 1}}, 0, l, texels[l], 48, 0));
    // Five threads over three pixels reach past both ends. Thread 3 samples at 2.5 and gets pixel
    // 2, which holds 12; thread 4 at 3.5 lies outside and gets the same pixel.
    auto out = buffer(5 * sizeof(float));
    auto sizes = buffer(2 * sizeof(std::uint32_t));
    run(text, {out.get(), sizes.get()}, {tex.get()}, 5);
    const auto* r = static_cast<const float*>(out->contents());
    // x = -0.5, 0.5, 1.5, 2.5, 3.5: pixels 0 (clamped), 0, 1, 2, 2 (clamped).
    const float expected[5] = {10, 10, 11, 12, 12};
    for (int t = 0; t < 5; ++t) EXPECT_EQ(r[t], expected[t]) << t << "\n" << text;
    const auto* z = static_cast<const std::uint32_t*>(sizes->contents());
    EXPECT_EQ(z[0], 3u);
    EXPECT_EQ(z[1], 2u);
  }
}

// The pixels read have y = 0, z = 1 and those written y = 1, z = 0, so no thread writes what
// another reads and the order of the threads is irrelevant.
TEST_F(image_kernels, a_three_dimensional_image_read_and_written_by_one_kernel) {
  // Thread t reads the int pixel (t, 0, 1) and writes it, channels rotated, to (t, 1, 0).
  const std::string text = build(
      [&] {
        impl::current_param_lists().clear();
        res_ptr img = image(3, false, type_int);
        coordinates from({"local_id", "0u", "1u"}, uint_type);
        coordinates to({"local_id", "1u", "0u"}, uint_type);
        channels c(&gpu_ti<int>::info);
        ASSERT_EQ(tamrix_4E_image_read(img.get(), from.get(), c.get(), 0x48), 0);
        gpu_writer_base_impl* rotated[4] = {c.vars[1].get(), c.vars[2].get(), c.vars[3].get(),
                                            c.vars[0].get()};
        ASSERT_EQ(tamrix_4E_image_write(img.get(), to.get(), rotated), 0);
      },
      true);
  EXPECT_NE(text.find("texture3d<int, access::read_write> image0"), std::string::npos) << text;
  auto d = ref<softmetal::texture_descriptor>::adopt(softmetal::texture_descriptor::create());
  d->set_texture_type(softmetal::texture_type::type_3d);
  // The channels are stored in 16 bits while the kernel's texture type is int, so negative values
  // also test that the sign survives the way in and out.
  d->set_pixel_format(softmetal::pixel_format::rgba16_sint);
  d->set_width(3);
  d->set_height(2);
  d->set_depth(2);
  d->set_usage(softmetal::texture_usage_shader_read | softmetal::texture_usage_shader_write);
  auto tex = ref<softmetal::texture>::adopt(dev->new_texture(d.get()));
  std::int16_t slice1[2][3][4] = {};
  for (int x = 0; x < 3; ++x)
    for (int ch = 0; ch < 4; ++ch) slice1[0][x][ch] = std::int16_t(-10 * x - ch);
  // Fills the slice at z = 1. A row is 3 pixels of 4 two-byte channels, 24 bytes, and a slice of
  // two rows 48. Row 1 of the array is uploaded as zeros.
  ASSERT_TRUE(tex->replace_region({{0, 0, 1}, {3, 2, 1}}, 0, 0, slice1, 24, 48));
  run(text, {}, {tex.get()}, 3);
  std::int16_t row[3][4] = {};
  ASSERT_TRUE(tex->get_bytes(row, 24, 0, {{0, 1, 0}, {3, 1, 1}}, 0, 0));
  // For x = 1 the source holds -10, -11, -12, -13 and the written pixel has to hold -11, -12, -13,
  // -10.
  for (int x = 0; x < 3; ++x)
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(row[x][ch], slice1[0][x][(ch + 1) % 4]) << x;
}

TEST_F(image_kernels, a_normalized_device_image_reads_as_floats) {
  // A device image of normalised unsigned char channels, filled from the host, read by a kernel
  // whose image resource is bound to it.
  auto queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(10));
  impl::tamrix_device metal =
      impl::tamrix_device::adopt(new impl::metal_device(nullptr, queue.get()));
  const std::uint32_t extents[2] = {4, 1};
  impl::texbuf* t = nullptr;
  ASSERT_EQ(tamrix_43E_image_create(&t, metal.get(), 2, extents, false, nullptr, 3, nullptr,
                                    type_uchar, 4, true),
            0);
  // Gives the image back at the end of the test, also when an ASSERT returns early. Declared after
  // the device and the queue, it is released before them.
  std::unique_ptr<impl::texbuf, int (*)(impl::texbuf*)> held(t, tamrix_4_tab_unlock);
  std::uint8_t pixels[16];
  // 17 * 15 is 255, so the sixteen channels cover the byte range from end to end in equal steps.
  for (int i = 0; i < 16; ++i) pixels[i] = std::uint8_t(17 * i);
  const std::uint32_t zero[2] = {0, 0};
  const std::uint32_t no_pitch[1] = {0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(t, pixels, zero, extents, no_pitch), 0);

  const std::string text = build(
      [&] {
        impl::current_param_lists().clear();
        resource_impl* r = nullptr;
        // The link flag is true and the image is given, so the resource is bound to it.
        // Dimensions, type index, channels and the normalised flag repeat those the image was
        // created with.
        ASSERT_EQ(tamrix_4E_image_resource_create(&r, 2, false, t, true, type_uchar, 4, true), 0);
        res_ptr img(r);
        tamrix_4_delete_resource_base(r);
        const std::string out = add_buffer_parameter(float_type);
        coordinates xy({"local_id", "0u"}, uint_type);
        channels c(float_type);
        ASSERT_EQ(tamrix_4E_image_read(img.get(), xy.get(), c.get(), 0x48), 0);
        for (int ch = 0; ch < 4; ++ch)
          store(out + "[4u * local_id + " + std::to_string(ch) + "u]", c.vars[ch]->read());
      },
      false);
  EXPECT_NE(text.find("texture2d<float, access::sample> image0"), std::string::npos) << text;
  softmetal::object* texture = nullptr;
  // Fetches the texture behind the device image so that the kernel runs on the very object the
  // host copy filled.
  ASSERT_EQ(impl::interface::tamrix_4E_get_metal_texbuf(&texture, t), 0);
  auto out = buffer(16 * sizeof(float));
  run(text, {out.get()}, {dynamic_cast<softmetal::texture*>(texture)}, 4);
  const auto* f = static_cast<const float*>(out->contents());
  // Normalised channels arrive as value / 255: byte 85, at i = 5, reads as one third.
  // EXPECT_FLOAT_EQ allows for rounding in the last places.
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(f[i], pixels[i] / 255.0f) << i;
}

}  // namespace
}  // namespace tamrix::test
