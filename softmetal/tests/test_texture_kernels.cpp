// Kernels that read, write, sample and query textures, compiled from source and dispatched:
// every texture type with every pixel format, every sampler mode against the host reference, size
// queries and texture binding by declaration order and by [[texture(n)]].
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../kernel_include/softmetal_pixel.h"
#include "softmetal/softmetal.hpp"

namespace px = softmetal::pixel;
using softmetal::ref;

namespace {

// What the library's kernel prelude provides for building coordinate vectors.
const char* const prelude = R"(
using namespace metal;
template <typename T> inline T make_vec(T a) { return a; }
template <typename RET, typename A, typename B> inline RET make_vec(A a, B b)
{ RET r; r.x = a; r.y = b; return r; }
template <typename RET, typename A, typename B, typename C> inline RET make_vec(A a, B b, C c)
{ RET r; r.x = a; r.y = b; r.z = c; return r; }
template <typename RET, typename A, typename B, typename C, typename D> inline RET make_vec(A a, B b, C c, D d)
{ RET r; r.x = a; r.y = b; r.z = c; r.w = d; return r; }
)";

// One row gives both the kernel text and the textures it runs on. The name and the two argument
// strings are pasted into generated source, while the numbers go to new_texture, so a row must
// describe the same shape in both halves. Extents a type does not have are 1, which lets the
// product of all four be the texel count.
struct texture_kind {
  const char* name;  // kernel type name
  uint32_t type;
  uint32_t w, h, d, layers;
  // Pasted between the parentheses of image0.read, so an array type carries its layer as a second
  // argument after the coordinate vector.
  const char* read_args;   // coordinates of a read from the thread position gid
  const char* write_args;  // coordinates of a write
};

const texture_kind kinds[] = {
    {"texture1d", 0, 5, 1, 1, 1, "make_vec<uint>(gid.x)", "(uint)(gid.x)"},
    {"texture1d_array", 1, 5, 1, 1, 3, "make_vec<uint>(gid.x), gid.y", "(uint)(gid.x), gid.y"},
    {"texture2d", 2, 5, 3, 1, 1, "make_vec<uint2>(gid.x, gid.y)", "make_vec<uint2>(gid.x, gid.y)"},
    {"texture2d_array", 3, 4, 3, 1, 2, "make_vec<uint2>(gid.x, gid.y), gid.z",
     "make_vec<uint2>(gid.x, gid.y), gid.z"},
    {"texture3d", 7, 3, 3, 2, 1, "make_vec<uint3>(gid.x, gid.y, gid.z)",
     "make_vec<uint3>(gid.x, gid.y, gid.z)"},
};

// Indexed by px::texel_type, so the order here must follow the values of that enumeration.
const char* const texel_names[] = {"float", "int", "uint"};

// The extent along each thread-grid axis: layers of a 1D array run along y, of a 2D array along z.
void grid_extent(const texture_kind& k, uint32_t e[3]) {
  // The product of the three extents equals the texel count, so one thread serves one texel. The
  // 1D array of width 5 with 3 layers gives {5, 3, 1}, and the 4 by 3 array with 2 layers gives
  // {4, 3, 2}.
  e[0] = k.w;
  e[1] = k.type == 1 ? k.layers : k.h;
  e[2] = k.type == 3 ? k.layers : k.d;
}

// These raw values are cast to softmetal::pixel_format for the textures and passed unchanged to
// px::describe, so the two numberings have to agree.
const uint32_t all_formats[] = {10, 12, 13, 14, 20, 22, 23, 24, 25, 30, 32, 33, 34, 53, 54, 55, 60, 62,
                                63, 64, 65, 70, 72, 73, 74, 103, 104, 105, 110, 112, 113, 114, 115,
                                123, 124, 125};

px::texel_type natural_texel(uint32_t format) {
  // Normalised and floating formats both fall through to float, since kernels see them as float
  // texels. The result picks the kernel variant and also the host codec's texel type, which keeps
  // the two sides comparable.
  uint8_t kind = px::describe(format).kind;
  return kind == px::kind_uint ? px::texel_uint : kind == px::kind_sint ? px::texel_int : px::texel_float;
}

// A value for channel c of texel i that every format of the kind stores exactly.
px::texel pattern_texel(uint32_t format, uint32_t i) {
  px::texel t;
  for (int c = 0; c < 4; ++c) {
    // Texel 0 gets -11, 2, -8 and 5 in its four channels, and texel 1 starts at -4. Since 7 and 23
    // share no factor, a channel repeats only after 23 texels, so a read from a neighbouring texel
    // or a swapped channel shows up.
    int32_t n = int32_t((i * 7 + uint32_t(c) * 13) % 23) - 11;  // -11 .. 11
    // The scaling keeps values inside the narrowest format of each kind: unorm covers 0 to 1,
    // snorm -1 to 1, and signed integers -99 to 99, which fits 8 bits. The float values are
    // multiples of 3/8 up to 4.125, which a half stores exactly.
    switch (px::describe(format).kind) {
      case px::kind_unorm: t.f[c] = float(n + 11) / 22.0f; break;
      case px::kind_snorm: t.f[c] = float(n) / 11.0f; break;
      case px::kind_float: t.f[c] = float(n) * 0.375f; break;
      case px::kind_sint: t.i[c] = n * 9; break;
      // Unsigned formats land here with 0 to 242, still within 8 bits.
      default: t.u[c] = uint32_t(n + 11) * 11; break;
    }
  }
  return t;
}

// Owns a device and a queue for each test and wraps the usual sequence: compile, pipeline,
// new_texture and fill, then run or dispatch, then contents. The helpers that return objects
// report failures without stopping, because gtest's ASSERT macros need a void function, so callers
// must check the returned refs before using them.
class TextureKernels : public testing::Test {
 protected:
  void SetUp() override {
    dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use dev and queue
    // unchecked.
    ASSERT_TRUE(dev);
    queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(16));
    ASSERT_TRUE(queue);
  }

  ref<softmetal::library> compile(const std::string& source) {
    softmetal::error* err = nullptr;
    auto lib = ref<softmetal::library>::adopt(dev->new_library_with_source(source, &err));
    // The text is copied into a string before the error is released, because the message is still
    // needed for the expectation below.
    std::string why = err && err->localized_failure_reason() ? err->localized_failure_reason()->str() : "";
    softmetal::release(err);
    EXPECT_TRUE(lib) << why << "\n" << source;
    return lib;
  }

  ref<softmetal::compute_pipeline_state> pipeline(softmetal::library* lib, const std::string& name) {
    auto fn = ref<softmetal::function>::adopt(lib->new_function(name));
    EXPECT_TRUE(fn) << name;
    // An empty ref goes back to the caller here, so that a missing kernel is reported by name and
    // not passed on to pipeline creation.
    if (!fn) return {};
    softmetal::error* err = nullptr;
    auto p = ref<softmetal::compute_pipeline_state>::adopt(dev->new_compute_pipeline_state(fn.get(), &err));
    softmetal::release(err);
    EXPECT_TRUE(p) << name;
    return p;
  }

  // Layers count only for the array types and depth only for the 3D type; callers pass 1 for the
  // rest.
  ref<softmetal::texture> new_texture(uint32_t type, uint32_t format, uint32_t w, uint32_t h, uint32_t d,
                                      uint32_t layers) {
    auto desc = ref<softmetal::texture_descriptor>::adopt(softmetal::texture_descriptor::create());
    desc->set_texture_type(softmetal::texture_type(type));
    desc->set_pixel_format(softmetal::pixel_format(format));
    desc->set_width(w);
    desc->set_height(h);
    desc->set_depth(d);
    desc->set_array_length(layers);
    // Both usages are set for each texture, so the same helper serves kernel sources, destinations
    // and read_write textures.
    desc->set_usage(softmetal::texture_usage_shader_read | softmetal::texture_usage_shader_write);
    auto t = ref<softmetal::texture>::adopt(dev->new_texture(desc.get()));
    EXPECT_TRUE(t) << "type " << type << " format " << format;
    return t;
  }

  ref<softmetal::buffer> new_buffer(const void* data, size_t bytes) {
    auto b = ref<softmetal::buffer>::adopt(dev->new_buffer(bytes, softmetal::resource_storage_mode_shared));
    EXPECT_TRUE(b);
    // With null data the contents are left as allocated, which suits a buffer that the kernel
    // fills completely.
    if (b && data) std::memcpy(b->contents(), data, bytes);
    return b;
  }

  // Runs one dispatch and waits for it; returns its command buffer.
  ref<softmetal::command_buffer> dispatch(softmetal::compute_pipeline_state* p,
                                          std::vector<softmetal::texture*> textures,
                                          std::vector<softmetal::buffer*> buffers,
                                          softmetal::size groups, softmetal::size threads) {
    // Shared by run and by the fault test. It makes no check of the outcome itself, so a dispatch
    // that is expected to fail can be inspected through the returned command buffer.
    auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
    auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
    enc->set_compute_pipeline_state(p);
    // The position in the list is the binding index, so callers order textures and buffers to
    // match the kernel's indices.
    for (size_t i = 0; i < textures.size(); ++i) enc->set_texture(textures[i], i);
    for (size_t i = 0; i < buffers.size(); ++i) enc->set_buffer(buffers[i], 0, i);
    // The first size counts threadgroups and the second gives the threads in each. Most callers
    // pass one group that holds the whole grid, so the thread position in the grid runs over the
    // second size.
    enc->dispatch_threadgroups(groups, threads);
    enc->end_encoding();
    cb->commit();
    // After this wait the status, the error and the memory the kernel wrote can be read from the
    // host.
    cb->wait_until_completed();
    return cb;
  }

  // Runs one dispatch and waits for it; false (with a test failure) when it did not complete.
  bool run(softmetal::compute_pipeline_state* p, std::vector<softmetal::texture*> textures,
           std::vector<softmetal::buffer*> buffers, softmetal::size groups, softmetal::size threads) {
    auto cb = dispatch(p, std::move(textures), std::move(buffers), groups, threads);
    // The error is not adopted or released here; it is read while cb still holds the command
    // buffer.
    const softmetal::error* e = cb->error();
    EXPECT_EQ(cb->status(), softmetal::command_buffer_status::completed)
        << (e && e->localized_description() ? e->localized_description()->str() : "");
    // The status is returned as well as checked, so a caller can stop before it reads output that
    // was never produced.
    return cb->status() == softmetal::command_buffer_status::completed;
  }

  // Runs a sampling kernel (coords, modes, out) over the texture, a thread a sample in groups of
  // 64; the out buffer of 16 bytes a sample, or null when the run did not complete.
  ref<softmetal::buffer> sample_each(softmetal::compute_pipeline_state* p, softmetal::texture* tex,
                                     std::vector<float> coords, std::vector<uint32_t> modes) {
    // Rounds up to whole groups: 100 samples would give 2 groups and 128 threads, while the 960
    // samples of the tests below make exactly 15.
    const uint32_t group = 64, groups = (uint32_t(modes.size()) + group - 1) / group;
    // Each thread of the last group indexes the buffers, so they are padded to the full thread
    // count. Both vectors are taken by value, which leaves the caller's copies at their real
    // length.
    coords.resize(size_t(groups) * group * 4, 0.0f);
    // Mode 0 matches no case in the sampling kernels, so a padding thread just writes a zero
    // vector.
    modes.resize(size_t(groups) * group, 0);
    auto cbuf = new_buffer(coords.data(), coords.size() * 4);
    auto mbuf = new_buffer(modes.data(), modes.size() * 4);
    // Four 32-bit channels for each thread, padding threads included.
    auto obuf = new_buffer(nullptr, modes.size() * 16);
    if (!run(p, {tex}, {cbuf.get(), mbuf.get(), obuf.get()}, {groups, 1, 1}, {group, 1, 1})) return {};
    return obuf;
  }

  // Host copy of a whole texture, slices one after another, rows and images packed.
  std::vector<uint8_t> contents(softmetal::texture* t) {
    size_t bpp = px::bytes_per_pixel(uint32_t(t->pixel_format()));
    // Depth is part of one image, so a 3D texture moves in a single call and only array layers are
    // looped over. A 3 by 3 by 2 texture with 4 bytes a pixel has 12-byte rows and a 72-byte
    // image.
    size_t row = bpp * t->width(), image = row * t->height() * t->depth();
    std::vector<uint8_t> out(image * t->array_length());
    for (uint64_t s = 0; s < t->array_length(); ++s) {
      // Covers one whole slice of level 0; the slice itself is chosen by the last argument of the
      // call below.
      softmetal::region r{{0, 0, 0}, {t->width(), t->height(), t->depth()}};
      EXPECT_TRUE(t->get_bytes(out.data() + s * image, row, row * t->height(), r, 0, s));
    }
    return out;
  }

  // The inverse of contents, with the same packed layout, so bytes written here can be compared
  // directly with a later copy. The vector must hold an image for each layer.
  void fill(softmetal::texture* t, const std::vector<uint8_t>& bytes) {
    size_t bpp = px::bytes_per_pixel(uint32_t(t->pixel_format()));
    size_t row = bpp * t->width(), image = row * t->height() * t->depth();
    for (uint64_t s = 0; s < t->array_length(); ++s) {
      softmetal::region r{{0, 0, 0}, {t->width(), t->height(), t->depth()}};
      EXPECT_TRUE(t->replace_region(r, 0, s, bytes.data() + s * image, row, row * t->height()));
    }
  }

  // Declared before the queue, so that the queue's ref is destroyed first.
  ref<softmetal::device> dev;
  ref<softmetal::command_queue> queue;
};

// A host view over packed bytes, as the reference sampler reads them.
sm_texture_view host_view(std::vector<uint8_t>& bytes, uint32_t type, uint32_t format, uint32_t w, uint32_t h,
                          uint32_t d, uint32_t layers) {
  sm_texture_view v{};
  // The view borrows the vector's storage, so the vector has to outlive it and must not be resized
  // while the view is in use.
  v.data = bytes.data();
  v.texture_type = type;
  v.pixel_format = format;
  v.width = w, v.height = h, v.depth = d, v.array_length = layers;
  // The strides are tight, the same layout that fill uploads, so one byte vector feeds both the
  // texture and the reference sampler.
  v.bytes_per_pixel = px::bytes_per_pixel(format);
  v.bytes_per_row = v.bytes_per_pixel * w;
  v.bytes_per_image = v.bytes_per_row * h;
  return v;
}

}  // namespace

// Every texture type with every pixel format: a kernel reads each texel of one texture into a
// buffer and writes it into another. Reads give the format's conversion (missing channels 0,
// alpha 1), and the written texture equals the source.
TEST_F(TextureKernels, EveryTypeReadsAndWritesEveryFormat) {
  // All 15 variants, five texture types by three texel types, go into one library. It is compiled
  // once and each format then picks the variant of its natural texel type.
  std::string source = prelude;
  for (const texture_kind& k : kinds)
    for (const char* t : texel_names) {
      // Neither texture parameter names an index, so image0 and image1 take 0 and 1 by declaration
      // order, which is the order of the list given to run. The buffers do name theirs.
      source += std::string("kernel void copy_") + k.name + "_" + t + "(" + k.name + "<" + t +
                ", access::sample> image0, " + k.name + "<" + t + ", access::write> image1, device " + t +
                "4* out [[buffer(0)]], device const uint* grid [[buffer(1)]], uint3 gid "
                "[[thread_position_in_grid]]) {\n" +
                "  " + t + "4 v = image0.read(" + k.read_args + ");\n" +
                "  out[gid.x + grid[0] * (gid.y + grid[1] * gid.z)] = v;\n" +
                "  image1.write(v, " + k.write_args + ");\n}\n";
    }
  auto lib = compile(source);
  ASSERT_TRUE(lib);
  for (const texture_kind& k : kinds) {
    for (uint32_t format : all_formats) {
      SCOPED_TRACE(std::string(k.name) + " format " + std::to_string(format));
      px::texel_type type = natural_texel(format);
      px::format_info fi = px::describe(format);
      auto p = pipeline(lib.get(), std::string("copy_") + k.name + "_" + texel_names[type]);
      auto src = new_texture(k.type, format, k.w, k.h, k.d, k.layers);
      auto dst = new_texture(k.type, format, k.w, k.h, k.d, k.layers);
      ASSERT_TRUE(p && src && dst);
      uint32_t n = k.w * k.h * k.d * k.layers, bpp = fi.bytes_per_pixel();
      std::vector<uint8_t> bytes(size_t(n) * bpp);
      // Texels are encoded in the order of the packed host copy, x fastest and layers outermost,
      // which is also the order the kernel uses for its output index.
      for (uint32_t i = 0; i < n; ++i) px::encode(&bytes[size_t(i) * bpp], fi, type, pattern_texel(format, i));
      fill(src.get(), bytes);

      uint32_t e[3];
      grid_extent(k, e);
      uint32_t grid[3] = {e[0], e[1], e[2]};
      // The filler makes an output texel that no thread wrote differ from the expected value, even
      // where zero is expected.
      std::vector<uint32_t> out_init(size_t(grid[0]) * grid[1] * grid[2] * 4, 0xdeadbeef);
      auto out = new_buffer(out_init.data(), out_init.size() * 4);
      auto grid_buf = new_buffer(grid, sizeof grid);
      // One threadgroup spans the whole grid, so each texel is read and written by one thread.
      ASSERT_TRUE(run(p.get(), {src.get(), dst.get()}, {out.get(), grid_buf.get()}, {1, 1, 1},
                      {grid[0], grid[1], grid[2]}));

      const px::texel* got = static_cast<const px::texel*>(out->contents());
      for (uint32_t z = 0; z < grid[2]; ++z)
        for (uint32_t y = 0; y < grid[1]; ++y)
          for (uint32_t x = 0; x < grid[0]; ++x) {
            const px::texel& g = got[x + grid[0] * (y + grid[1] * z)];
            bool inside = x < e[0] && y < e[1] && z < e[2];
            // texel index in the packed host copy: slices (layers) outermost
            uint32_t i = x + e[0] * (y + e[1] * z);
            // The expectation comes from decoding the stored bytes, not from the pattern value, so
            // rounding done while encoding does not matter.
            px::texel want = inside ? px::decode(&bytes[size_t(i) * bpp], fi, type) : px::texel{};
            for (int c = 0; c < 4; ++c) {
              // Channels are compared as raw 32-bit values, so float results must match bit for
              // bit.
              ASSERT_EQ(g.u[c], want.u[c]) << "at " << x << "," << y << "," << z << " channel " << c;
              // Checks the filled-in channels against literals, independently of px::decode,
              // because a wrong default there could otherwise appear on both sides. A one-channel
              // float format must read as (r, 0, 0, 1).
              if (inside && c >= fi.channels) {
                if (type == px::texel_float) ASSERT_EQ(g.f[c], c == 3 ? 1.0f : 0.0f);
                else ASSERT_EQ(g.u[c], c == 3 ? 1u : 0u);
              }
            }
          }
      // Holds only if converting to texels and back restores each byte, in each slice.
      EXPECT_TRUE(contents(dst.get()) == bytes);
    }
  }
}

// An integer read or write outside its texture ends the dispatch with the fault of an access
// outside an object: the texture's binding and the texel's number (x fastest, a negative
// coordinate counting as negative). The read gives 0, the write goes nowhere.
TEST_F(TextureKernels, ReadsAndWritesOutsideTheTextureAreFaultsOfTheDispatch) {
  // One thread does one read and one write at coordinates taken from a buffer, so a single
  // pipeline covers each row of the table. Signed coordinates are cast to uint in the kernel,
  // which turns -1 into the largest value.
  const std::string source = std::string(prelude) + R"(
kernel void shift(texture2d<float, access::read> image0 [[texture(0)]],
                  texture2d<float, access::write> image1 [[texture(1)]],
                  device const int* at [[buffer(0)]], device float* out [[buffer(1)]]) {
  float4 v = image0.read(make_vec<uint2>(uint(at[0]), uint(at[1])));
  out[0] = v.x;
  image1.write(v, make_vec<uint2>(uint(at[2]), uint(at[3])));
}
)";
  auto lib = compile(source);
  ASSERT_TRUE(lib);
  auto p = pipeline(lib.get(), "shift");
  auto src = new_texture(2, px::r32float, 4, 2, 1, 1);
  auto dst = new_texture(2, px::r32float, 4, 2, 1, 1);
  ASSERT_TRUE(p && src && dst);
  // 32 bytes are 4 by 2 texels of 4 bytes. The 0xee filler marks destination texels that no write
  // has reached.
  std::vector<uint8_t> texels(32), blank(32, 0xee);
  for (int i = 0; i < 8; ++i) {
    // Texel number n holds n + 1, so the value read tells which texel it came from, and zero can
    // only mean a read that found none.
    const float f = float(i + 1);
    std::memcpy(&texels[size_t(i) * 4], &f, 4);
  }
  fill(src.get(), texels);
  fill(dst.get(), blank);
  // The first two coordinates are the read position and the last two the write position.
  struct row {
    int32_t at[4];
    const char* fault;  // null: the dispatch completes
    float read;
  };
  // The texel number is x + 4 * y. Reading (0, 2) gives 8, one past the last texel. Writing (4, 1)
  // also gives 8, after a good read of texel 5, which holds 6. The last row reads and writes texel
  // 7, which holds 8.
  const row rows[] = {
      {{-1, 0, 0, 0}, "load outside texture 0 at index -1", 0.0f},
      {{0, 2, 1, 0}, "load outside texture 0 at index 8", 0.0f},
      {{1, 1, 4, 1}, "store outside texture 1 at index 8", 6.0f},
      {{3, 1, 3, 1}, nullptr, 8.0f},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fault ? r.fault : "inside");
    // Differs from the 0 of a faulting read, so finding 0 afterwards proves that the kernel stored
    // the result of the read.
    const float none = -1.0f;
    auto at = new_buffer(r.at, sizeof r.at);
    auto out = new_buffer(&none, sizeof none);
    // Uses dispatch and not run, since run would fail the test for the rows whose dispatch is
    // meant to end in a fault.
    auto cb = dispatch(p.get(), {src.get(), dst.get()}, {at.get(), out.get()}, {1, 1, 1}, {1, 1, 1});
    const softmetal::error* e = cb->error();
    const std::string reason =
        e && e->localized_failure_reason() ? e->localized_failure_reason()->str() : "";
    EXPECT_EQ(reason, r.fault ? r.fault : "");
    EXPECT_EQ(*static_cast<const float*>(out->contents()), r.read);
  }
  EXPECT_TRUE(contents(src.get()) == texels);
  // Of the texels no read fault's thread went on to write (0 and 1), only the last row's write
  // inside reached the texture.
  std::vector<uint8_t> want = blank;
  // Byte 28 is texel 7, at (3, 1), the target of the last row.
  std::memcpy(&want[28], &texels[28], 4);
  const std::vector<uint8_t> got = contents(dst.get());
  // The first 8 bytes are the write targets of the two rows with a faulting read, (0, 0) and (1,
  // 0), and are left out. The rest must still hold the filler, which also shows that the store
  // outside wrote to no other texel.
  EXPECT_TRUE(std::equal(got.begin() + 8, got.end(), want.begin() + 8));
}

// Kernel writes convert to the format: normalised formats clamp and round, integer formats
// saturate, half rounds to nearest even.
TEST_F(TextureKernels, WritesConvertToTheFormat) {
  // One kernel writes a float and an integer texture, so each table row checks two formats in a
  // single dispatch. The inputs include values below and above the range of the narrower formats.
  std::string source = std::string(prelude) + R"(
kernel void put(texture2d<float, access::write> image0, texture2d<int, access::write> image1,
                uint2 gid [[thread_position_in_grid]]) {
  image0.write(make_vec<float4>(-0.5f, 0.25f, 2.0f, 0.1f), make_vec<uint2>(gid.x, gid.y));
  image1.write(make_vec<int4>(-200, 300, -7, 2147483647), make_vec<uint2>(gid.x, gid.y));
}
)";
  auto lib = compile(source);
  ASSERT_TRUE(lib);
  auto p = pipeline(lib.get(), "put");
  // The byte lists hold one texel, little-endian. In the first row 0.25 * 255 = 63.75 rounds to
  // 64, and 2.0 clamps to 255. In the second, -0.5 * 127 = -63.5 rounds to the even -64, stored as
  // 0xc0. For signed 8-bit integers, -200 saturates to 0x80 and 300 to 0x7f. The last row has two
  // channels, so the other two inputs are dropped.
  struct row {
    uint32_t float_format, int_format;
    std::vector<uint8_t> float_bytes, int_bytes;
  } table[] = {
      {70, 74, {0, 64, 255, 26}, {0x80, 0x7f, 0xf9, 0x7f}},
      {72, 114, {0xc0, 32, 127, 13}, {0x38, 0xff, 0x2c, 0x01, 0xf9, 0xff, 0xff, 0x7f}},
      {115, 124, {0x00, 0xb8, 0x00, 0x34, 0x00, 0x40, 0x66, 0x2e},
       {0x38, 0xff, 0xff, 0xff, 0x2c, 0x01, 0, 0, 0xf9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {30, 34, {0, 64}, {0x80, 0x7f}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.float_format);
    auto a = new_texture(2, r.float_format, 2, 1, 1, 1);
    auto b = new_texture(2, r.int_format, 2, 1, 1, 1);
    ASSERT_TRUE(run(p.get(), {a.get(), b.get()}, {}, {1, 1, 1}, {2, 1, 1}));
    std::vector<uint8_t> fa = r.float_bytes, fb = r.int_bytes;
    // Two threads write the same value to two neighbouring texels, so the expected bytes are the
    // one-texel list twice.
    fa.insert(fa.end(), r.float_bytes.begin(), r.float_bytes.end());
    fb.insert(fb.end(), r.int_bytes.begin(), r.int_bytes.end());
    EXPECT_EQ(contents(a.get()), fa);
    EXPECT_EQ(contents(b.get()), fb);
  }
}

// A texture with read_write access is read and written by the same kernel.
TEST_F(TextureKernels, ReadWriteTextureUpdatesInPlace) {
  // Each thread reads and writes only its own texel, so the result does not depend on the order in
  // which threads run.
  std::string source = std::string(prelude) + R"(
kernel void bump(texture2d_array<uint, access::read_write> image0, uint3 gid [[thread_position_in_grid]]) {
  uint4 v = image0.read(make_vec<uint2>(gid.x, gid.y), gid.z);
  image0.write(v * 2u + make_vec<uint4>(1u, 2u, 3u, 4u), make_vec<uint2>(gid.x, gid.y), gid.z);
}
)";
  auto lib = compile(source);
  ASSERT_TRUE(lib);
  auto p = pipeline(lib.get(), "bump");
  auto t = new_texture(3, px::rg16uint, 3, 2, 1, 2);
  ASSERT_TRUE(p && t);
  // 3 by 2 texels in 2 layers at 4 bytes each give 48 bytes, or 24 16-bit channels.
  std::vector<uint8_t> bytes(3 * 2 * 2 * 4);
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    // The largest input is 2300, which becomes 4602, so nothing saturates at 16 bits.
    uint16_t v = uint16_t(i * 100);
    std::memcpy(&bytes[i * 2], &v, 2);
  }
  fill(t.get(), bytes);
  // The third grid axis is the layer, so both slices are updated in one dispatch.
  ASSERT_TRUE(run(p.get(), {t.get()}, {}, {1, 1, 1}, {3, 2, 2}));
  std::vector<uint8_t> after = contents(t.get());
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    uint16_t v;
    std::memcpy(&v, &after[i * 2], 2);
    // Channels alternate: an even index is the first channel, which gains 1, and an odd one the
    // second, which gains 2. Index 3 goes from 300 to 602. The third and fourth components have no
    // storage in this format.
    EXPECT_EQ(v, uint16_t(i * 100 * 2 + (i % 2 ? 2 : 1))) << i;
  }
}

// Size queries of every type, textures bound by [[texture(n)]] in any order; an unbound texture
// reports 0 and reads 0.
TEST_F(TextureKernels, SizeQueriesAndExplicitBindings) {
  // The parameters are declared in a different order from their indices, so binding by position
  // would give wrong sizes. Index 9 is the one that run never sets.
  std::string source = std::string(prelude) + R"(
kernel void sizes(texture3d<float> image4 [[texture(4)]], texture1d<float> image0 [[texture(0)]],
                  texture2d_array<float, access::read> image3 [[texture(3)]],
                  texture1d_array<int> image1 [[texture(1)]], texture2d<uint, access::write> image2 [[texture(2)]],
                  texture2d<float> image5 [[texture(9)]], device uint* out [[buffer(0)]]) {
  out[0] = image0.get_width();
  out[1] = image1.get_width();
  out[2] = image1.get_array_size();
  out[3] = image2.get_width();
  out[4] = image2.get_height();
  out[5] = image3.get_width();
  out[6] = image3.get_height();
  out[7] = image3.get_array_size();
  out[8] = image4.get_width();
  out[9] = image4.get_height();
  out[10] = image4.get_depth();
  out[11] = image5.get_width();
  out[12] = as_type<uint>(image5.read(make_vec<uint2>(0u, 0u)).w);
}
)";
  auto lib = compile(source);
  ASSERT_TRUE(lib);
  auto p = pipeline(lib.get(), "sizes");
  // The queried sizes within a texture differ from one another, so a query that returned the wrong
  // dimension would be noticed.
  auto t0 = new_texture(0, px::r8unorm, 7, 1, 1, 1);
  auto t1 = new_texture(1, px::r32sint, 6, 1, 1, 5);
  auto t2 = new_texture(2, px::rgba8uint, 9, 4, 1, 1);
  auto t3 = new_texture(3, px::rg16float, 3, 8, 1, 2);
  auto t4 = new_texture(7, px::r32float, 2, 5, 11, 1);
  // Filled with a nonzero value, so the two zeros expected for the unbound texture must have been
  // written by the kernel.
  std::vector<uint32_t> init(13, 0xdeadbeef);
  auto out = new_buffer(init.data(), init.size() * 4);
  ASSERT_TRUE(run(p.get(), {t0.get(), t1.get(), t2.get(), t3.get(), t4.get()}, {out.get()}, {1, 1, 1},
                  {1, 1, 1}));
  const uint32_t* got = static_cast<const uint32_t*>(out->contents());
  // The last two entries belong to the unbound texture. Its alpha is 0 too, unlike a bound texture
  // with missing channels, where alpha reads 1.
  const uint32_t want[13] = {7, 6, 5, 9, 4, 3, 8, 2, 2, 5, 11, 0, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

namespace {

// The sampler modes a kernel can declare: normalised or pixel coordinates (repeat modes only with
// normalised ones), five address modes, two filters.
std::vector<uint32_t> sampler_modes() {
  // Bit 0 selects normalised coordinates, bits 1 to 5 the address mode and bits 6 and 7 the
  // filter. The mask 0x6 covers the two repeat modes, which are dropped for pixel coordinates,
  // leaving 10 + 6 = 16 modes.
  std::vector<uint32_t> modes;
  for (uint32_t coords : {1u, 0u})
    for (uint32_t address : {0x2u, 0x4u, 0x8u, 0x10u, 0x20u})
      for (uint32_t filter : {0x40u, 0x80u})
        if (coords || !(address & 0x6)) modes.push_back(coords | address | filter);
  return modes;
}

// Turns a mode into a sampler constant named by its decimal value, which the generated switch
// refers to. Mode 0x85 is 133 and becomes sampler133 with coord::normalized, address::repeat and
// filter::linear.
std::string sampler_declaration(uint32_t mode) {
  static const char* const words[] = {"address::mirrored_repeat", "address::repeat", "address::clamp_to_edge",
                                      "address::clamp_to_border", "address::clamp_to_zero",
                                      "filter::nearest", "filter::linear"};
  std::string s = "constexpr sampler sampler" + std::to_string(mode) + "(" +
                  (mode & 1 ? "coord::normalized" : "coord::pixel");
  // Starts at 1 because bit 0 has been handled above; bit b belongs to words[b - 1].
  for (int b = 1; b < 8; ++b)
    if (mode & (1u << b)) s += std::string(", ") + words[b - 1];
  return s + ");\n";
}

// The host side of the same bit layout. It must agree with sampler_declaration, or the kernel and
// the reference would sample in different modes under one number.
px::sampler_state state_of(uint32_t mode) {
  uint8_t address = mode & 0x2 ? px::address_mirrored_repeat
                  : mode & 0x4 ? px::address_repeat
                  : mode & 0x8 ? px::address_clamp_to_edge
                  : mode & 0x10 ? px::address_clamp_to_border
                                : px::address_clamp_to_zero;
  // A mode with none of the four tested address bits is clamp to zero, and one without 0x80 is
  // nearest.
  return px::sampler_state{uint8_t(mode & 1), address, uint8_t(mode & 0x80 ? 1 : 0)};
}

// Like texture_kind, this feeds both the kernel text and the host call.
struct sample_case {
  const char* name;
  uint32_t type, format, w, h, d, layers;
  // The number of spatial coordinates given to the reference sampler; a layer is passed separately
  // and not counted.
  int dims;
  const char* coords;  // the sample arguments after the sampler, from float4 c
};

}  // namespace

// Every sampler mode on every texture type, at coordinates inside, on the edges and far outside
// the texture, matches the host reference sampler; a few rows are also checked by hand. Four
// float channels are the format whose nearest samples are one load (in every address mode; its
// linear samples take the general path).
TEST_F(TextureKernels, SamplingMatchesTheHostReference) {
  // Together the rows cover five texture types. Some types appear twice with different formats, so
  // the format is part of the kernel's name.
  const sample_case cases[] = {
      {"texture1d", 0, px::r32float, 4, 1, 1, 1, 1, "c.x"},
      {"texture1d_array", 1, px::rgba16snorm, 3, 1, 1, 2, 1, "c.x, c.w"},
      {"texture2d", 2, px::rgba8unorm, 4, 3, 1, 1, 2, "make_vec<float2>(c.x, c.y)"},
      {"texture2d_array", 3, px::r16unorm, 3, 2, 1, 3, 2, "make_vec<float2>(c.x, c.y), c.w"},
      {"texture3d", 7, px::rg16float, 3, 2, 2, 1, 3, "make_vec<float3>(c.x, c.y, c.z)"},
      {"texture2d", 2, px::rgba32float, 4, 3, 1, 1, 2, "make_vec<float2>(c.x, c.y)"},
      {"texture2d_array", 3, px::rgba32float, 3, 2, 1, 3, 2, "make_vec<float2>(c.x, c.y), c.w"},
      {"texture3d", 7, px::rgba32float, 3, 2, 2, 1, 3, "make_vec<float3>(c.x, c.y, c.z)"},
  };
  const std::vector<uint32_t> modes = sampler_modes();
  std::string source = prelude;
  for (uint32_t m : modes) source += sampler_declaration(m);
  for (const sample_case& sc : cases) {
    // Samplers are compile-time constants in the kernel, so a thread cannot pick one by value. The
    // switch on modes[gid] provides that choice, and one dispatch can then cover all modes.
    source += std::string("kernel void sample_") + sc.name + "_" + std::to_string(sc.format) + "(" + sc.name +
              "<float, access::sample> image0, device const float4* coords [[buffer(0)]], device const uint* "
              "modes [[buffer(1)]], device float4* out [[buffer(2)]], uint gid [[thread_position_in_grid]]) {\n"
              "  float4 c = coords[gid];\n  float4 v = 0.0f;\n  switch (modes[gid]) {\n";
    for (uint32_t m : modes)
      source += "    case " + std::to_string(m) + ": v = image0.sample(sampler" + std::to_string(m) + ", " +
                sc.coords + "); break;\n";
    source += "  }\n  out[gid] = v;\n}\n";
  }
  auto lib = compile(source);
  ASSERT_TRUE(lib);

  // Chosen as normalised coordinates: inside, on both edges, a little and far outside. The huge
  // values and the NaN exercise the conversion from coordinate to texel index, where the kernel
  // and the host must agree.
  const float along[] = {-1.3f, -0.55f, -0.1f, 0.0f, 0.1f, 0.3f, 0.5f, 0.62f, 0.9f, 1.0f, 1.2f, 2.45f,
                         1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN()};
  // Negative, fractional and too large layers check that both sides turn a float layer into the
  // same slice.
  const float layers[] = {-1.0f, 0.0f, 1.7f, 5.0f};
  const size_t n_along = sizeof along / sizeof along[0];
  for (const sample_case& sc : cases) {
    SCOPED_TRACE(sc.name);
    SCOPED_TRACE(sc.format);
    auto p = pipeline(lib.get(), std::string("sample_") + sc.name + "_" + std::to_string(sc.format));
    auto tex = new_texture(sc.type, sc.format, sc.w, sc.h, sc.d, sc.layers);
    ASSERT_TRUE(p && tex);
    px::format_info fi = px::describe(sc.format);
    uint32_t n = sc.w * sc.h * sc.d * sc.layers;
    std::vector<uint8_t> bytes(size_t(n) * fi.bytes_per_pixel());
    for (uint32_t i = 0; i < n; ++i)
      px::encode(&bytes[size_t(i) * fi.bytes_per_pixel()], fi, px::texel_float, pattern_texel(sc.format, i * 5 + 1));
    // Replaces the pattern before the upload and before the host view is used, so the reference
    // comparison still runs over the same texels.
    if (sc.type == 0) {  // the texels of the hand-made table below
      const float v[4] = {1, 2, 4, 8};
      std::memcpy(bytes.data(), v, sizeof v);
    }
    fill(tex.get(), bytes);
    sm_texture_view view = host_view(bytes, sc.type, sc.format, sc.w, sc.h, sc.d, sc.layers);

    std::vector<float> coords;
    std::vector<uint32_t> mode_of;
    for (uint32_t m : modes)
      for (size_t i = 0; i < n_along; ++i)
        for (float layer : layers) {
          float scale[3] = {float(sc.w), float(sc.h), float(sc.d)};
          // Different strides pair each x with other y and z values without testing all
          // combinations. For i = 1 the indices are 1, 8 and 9, giving -0.55, 0.9 and 1.0.
          float c[4] = {along[i], along[(i * 5 + 3) % n_along], along[(i * 7 + 2) % n_along], layer};
          if (!(m & 1))
            for (int k = 0; k < 3; ++k) c[k] *= scale[k];
          // The layer travels in the fourth component and is not scaled for pixel coordinates,
          // unlike the first three.
          coords.insert(coords.end(), c, c + 4);
          mode_of.push_back(m);
        }
    const uint32_t count = uint32_t(mode_of.size());
    // Keeps the buffer alive for as long as got points into it.
    const auto obuf = sample_each(p.get(), tex.get(), coords, mode_of);
    ASSERT_TRUE(obuf);
    const float* got = static_cast<const float*>(obuf->contents());
    for (uint32_t i = 0; i < count; ++i) {
      const float* c = &coords[size_t(i) * 4];
      // Types without layers pass 0, although the fourth component still varies for them.
      uint32_t layer = sc.type == 1 || sc.type == 3 ? px::float_to_uint(c[3]) : 0;
      // The host reads the same bytes the texture was filled with. The comparison below has no
      // tolerance, so the kernel must do the same arithmetic as the reference, down to rounding.
      px::texel want = px::sample(&view, px::texel_float, sc.dims, state_of(mode_of[i]), c, layer);
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(got[i * 4 + ch], want.f[ch]) << "mode " << mode_of[i] << " at (" << c[0] << ", " << c[1]
                                               << ", " << c[2] << ") layer " << c[3] << " channel " << ch;
    }
    // The comparison above cannot reveal a mistake common to both samplers, so a few results are
    // also checked against values worked out independently.
    if (sc.type == 0) {
      // by hand, over texels 1, 2, 4, 8: linear between texels 3 and 0 by repeat, nearest texel 0
      // by mirrored repeat, clamp to zero and to border blending in opaque and transparent black
      struct { uint32_t mode; float u, red, alpha; } hand[] = {
          {0x85, 0.0f, 4.5f, 1}, {0x43, -0.1f, 1, 1}, {0xa1, 0.0f, 0.5f, 1}, {0x91, 0.0f, 0.5f, 0.5f},
          {0x48, 0.62f * 4, 4, 1}, {0x88, 0.9f * 4, 8, 1}, {0x60, -0.1f * 4, 0, 1},
      };
      // For 0x85 at 0, the position 0 * 4 - 0.5 lies halfway between texel 3 and texel 0, giving
      // (8 + 1) / 2 = 4.5. For 0x48, pixel 2.48 falls in texel 2, which holds 4. For 0x91, half of
      // texel 0 blends with transparent black, so red and alpha are both 0.5; 0xa1 blends with
      // opaque black and keeps alpha 1.
      for (auto& h : hand) {
        int seen = 0;
        // The exact float match works because the table forms its pixel coordinates by the same
        // multiplication as the sample list. Each row is found once for each of the four layer
        // values.
        for (uint32_t i = 0; i < count; ++i)
          if (mode_of[i] == h.mode && coords[size_t(i) * 4] == h.u) {
            ++seen;
            EXPECT_EQ(got[i * 4], h.red) << h.mode << " " << h.u;
            EXPECT_EQ(got[i * 4 + 3], h.alpha) << h.mode << " " << h.u;
          }
        // Without this a row whose coordinate is no longer in the list would pass unchecked.
        EXPECT_GT(seen, 0) << h.mode << " " << h.u;
      }
    }
  }
}

// Integer textures sample their nearest texel in every sampler mode (a linear filter too), four
// 32-bit channels by one load at a computed offset, other formats through their codec; both match
// the host reference sampler inside, on the edges and far outside, in every layer of an array.
TEST_F(TextureKernels, IntegerSamplesTakeTheNearestTexel) {
  // The texel name and the texel type have to match, since one goes into the kernel source and the
  // other into the host codec and sampler.
  struct integer_case {
    const char* texel;  // the kernel's texel type
    px::texel_type type;
    uint32_t texture, format, w, h, layers;
  };
  // Each texture type appears with a four-channel 32-bit format and with another one, so both load
  // paths run for plain and array textures.
  const integer_case cases[] = {
      {"uint", px::texel_uint, 2, px::rgba32uint, 5, 3, 1},
      {"uint", px::texel_uint, 2, px::rgba8uint, 5, 3, 1},
      {"int", px::texel_int, 3, px::rgba32sint, 3, 4, 3},
      {"int", px::texel_int, 3, px::r32sint, 3, 4, 3},
  };
  const std::vector<uint32_t> modes = sampler_modes();
  std::string source = prelude;
  for (uint32_t m : modes) source += sampler_declaration(m);
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const integer_case& ic = cases[k];
    const std::string texel = ic.texel, array = ic.texture == 3 ? "_array" : "";
    // Kernels are numbered by table row, and the pipeline lookup below relies on the same
    // numbering.
    source += "kernel void integer_sample" + std::to_string(k) + "(texture2d" + array + "<" + texel +
              ", access::sample> image0, device const float4* coords [[buffer(0)]], device const uint* modes "
              "[[buffer(1)]], device " + texel + "4* out [[buffer(2)]], uint gid [[thread_position_in_grid]]) {\n"
              "  float4 c = coords[gid];\n  " + texel + "4 v = 0;\n  switch (modes[gid]) {\n";
    for (uint32_t m : modes)
      source += "    case " + std::to_string(m) + ": v = image0.sample(sampler" + std::to_string(m) +
                ", make_vec<float2>(c.x, c.y)" + (ic.texture == 3 ? ", c.w" : "") + "); break;\n";
    source += "  }\n  out[gid] = v;\n}\n";
  }
  auto lib = compile(source);
  ASSERT_TRUE(lib);

  // Twelve coordinates, five layers and 16 modes make 960 samples for each case.
  const float along[] = {-2.5f, -0.3f, 0.0f, 0.2f, 0.5f, 0.99f, 1.0f, 1.4f, 3.0f, 1e30f, -1e30f,
                         std::numeric_limits<float>::quiet_NaN()};
  const float layers[] = {-1.0f, 0.0f, 1.7f, 2.0f, 9.0f};
  const size_t n_along = sizeof along / sizeof along[0];
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const integer_case& ic = cases[k];
    SCOPED_TRACE(ic.format);
    auto p = pipeline(lib.get(), "integer_sample" + std::to_string(k));
    auto tex = new_texture(ic.texture, ic.format, ic.w, ic.h, 1, ic.layers);
    ASSERT_TRUE(p && tex);
    const px::format_info fi = px::describe(ic.format);
    const uint32_t n = ic.w * ic.h * ic.layers;
    std::vector<uint8_t> bytes(size_t(n) * fi.bytes_per_pixel());
    for (uint32_t i = 0; i < n; ++i)
      px::encode(&bytes[size_t(i) * fi.bytes_per_pixel()], fi, ic.type, pattern_texel(ic.format, i * 3 + 2));
    fill(tex.get(), bytes);
    sm_texture_view view = host_view(bytes, ic.texture, ic.format, ic.w, ic.h, 1, ic.layers);

    std::vector<float> coords;
    std::vector<uint32_t> mode_of;
    for (uint32_t m : modes)
      for (size_t i = 0; i < n_along; ++i)
        for (float layer : layers) {
          // The stride 5 shares no factor with 12, so y also takes each listed value once for each
          // layer and mode. The third coordinate is unused by a 2D sample.
          float c[4] = {along[i], along[(i * 5 + 3) % n_along], 0.0f, layer};
          // Only x and y are scaled for pixel coordinates; the layer stays an index.
          if (!(m & 1)) c[0] *= float(ic.w), c[1] *= float(ic.h);
          coords.insert(coords.end(), c, c + 4);
          mode_of.push_back(m);
        }
    const uint32_t count = uint32_t(mode_of.size());
    const auto obuf = sample_each(p.get(), tex.get(), coords, mode_of);
    ASSERT_TRUE(obuf);
    const uint32_t* got = static_cast<const uint32_t*>(obuf->contents());
    for (uint32_t i = 0; i < count; ++i) {
      const float* c = &coords[size_t(i) * 4];
      const uint32_t layer = ic.texture == 3 ? px::float_to_uint(c[3]) : 0;
      // The mode is passed on unchanged, linear filter included, so the reference too has to fall
      // back to the nearest texel for integer types.
      const px::texel want = px::sample(&view, ic.type, 2, state_of(mode_of[i]), c, layer);
      // Signed results are compared through their raw 32-bit values as well, so one loop serves
      // both texel types.
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(got[i * 4 + ch], want.u[ch]) << "mode " << mode_of[i] << " at (" << c[0] << ", " << c[1]
                                               << ") layer " << c[3] << " channel " << ch;
    }
  }
}

// A texture parameter the texture header has no type for is a compile error that says what is
// wrong with it.
TEST_F(TextureKernels, UnsupportedTextureParametersSayWhatIsWrong) {
  const char* const says = "texture element type not supported: textures are over float, int or uint";
  // Covers an unsupported scalar, a const-qualified parameter of another texture type, and a
  // vector used as the element type.
  const char* const parameters[] = {"texture2d<half, access::read> t0", "const texture3d<short> t0",
                                    "texture2d<float4, access::write> t0"};
  for (const char* parameter : parameters) {
    SCOPED_TRACE(parameter);
    // The kernel body never uses the texture, so the error has to come from the parameter's
    // declaration alone.
    const std::string source = std::string("using namespace metal;\nkernel void k(") + parameter +
                               ", device float* out [[buffer(0)]])\n{\nout[0] = 1.0f;\n}\n";
    softmetal::error* err = nullptr;
    auto lib = ref<softmetal::library>::adopt(dev->new_library_with_source(source, &err));
    EXPECT_FALSE(lib);
    // Fatal, because the lines below dereference the error.
    ASSERT_NE(err, nullptr);
    const std::string first = err->localized_description() ? err->localized_description()->str() : "";
    const std::string all = err->localized_failure_reason() ? err->localized_failure_reason()->str() : "";
    // Both texts have been copied into strings by now, so the checks below do not touch the
    // released error.
    softmetal::release(err);
    // The short description must already name the cause, while the full reason must not contain
    // the more general wording.
    EXPECT_NE(first.find(says), std::string::npos) << first;
    EXPECT_EQ(all.find("not supported yet"), std::string::npos) << all;
  }
}
