// The generation state, its reset and the layout of a kernel text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/resource.hpp"

using namespace tamrix::impl;

namespace {

// A buffer description as the memory classes make them: words and name prefix of one space.
struct test_buffer_info : resource_info {
  // Prefix and word are kept as pointers, not copied, so the caller must pass strings that outlive
  // the description. The tests pass literals.
  test_buffer_info(const gpu_ti_base* type, const char* prefix, const char* word)
      : resource_info(type), prefix(prefix), word(word) {}
  // Goes through the pointer descriptor, whose name depends on the backend, so a build device must
  // be current when this is called.
  std::string ptr_type_name() const override { return type->pointer_type()->type_name(); }
  std::string name_prefix() const override { return prefix; }
  std::pair<const char*, const char*> addrspace_metal() const override { return {word, word}; }
  const char* prefix;
  const char* word;
};

// The written flag decides on const in the parameter: a float buffer gives "device float* gb0"
// when written and "device const float* gb0" when not. Each description also takes the next number
// of a shared counter, so the order of calls fixes the names.
intrusive_ptr<resource_info> buffer(const gpu_ti_base* type, bool written = false) {
  intrusive_ptr<resource_info> r(new test_buffer_info(type, "gb", "device"));
  r->is_written = written;
  return r;
}

// Dimensions and array choose the texture class, type and normalized its element type, and the
// written and read flags its access mode.
intrusive_ptr<resource_info> image(const gpu_ti_base* type, int dims, bool array, bool normalized,
                                   bool written, bool read) {
  intrusive_ptr<resource_info> r(new image_resource_info(type, {4, normalized}, dims, array));
  r->is_written = written;
  r->is_read = read;
  return r;
}

std::string text_of(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// The fixed lines right after the prelude. Their length also tells parameter_line where the
// parameters begin.
const std::string signature_head =
    "using namespace metal;\n"
    "kernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],\n"
    "uint group_id [[threadgroup_position_in_grid]],\n";

class writer : public testing::Test {
 protected:
  // The generation state is shared by the whole process, so the reset drops what earlier tests
  // left and restarts the numbering at 0. The device has to be Metal and current because the type
  // names in the text come from it.
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    reset_generation_state();
  }
  // Clears the state while the device is still current, then unregisters the device before the
  // fixture and its member are destroyed.
  void TearDown() override {
    reset_generation_state();
    set_current_build_device(nullptr);
  }
  // The parameter line of the text (between the fixed signature lines and ")").
  static std::string parameter_line(const std::string& text) {
    // The text must contain the signature; there is no handling for a failed search. The end
    // marker is looked for from the start position on, so an equal sequence in the prelude cannot
    // match.
    const auto start = text.find(signature_head) + signature_head.size();
    return text.substr(start, text.find("\n)\n{\n", start) - start);
  }

  tamrix_device_impl device;
};

TEST_F(writer, layout_without_includes) {
  generation_state& g = gen_state();
  // Created first and written, hence gb0 without const in the expected text; the second buffer is
  // only read and gets const.
  g.mapped_params.push_back(buffer(&gpu_ti<float>::info, true));
  g.unmapped_params.push_back(buffer(&gpu_ti<unsigned int>::info));
  // Deferred writers run when the text is put together, and their output stands before the plain
  // text of the same section: lb7 before v0, pb8 before r0.
  g.decl_writers.push_back([](std::ostream& o) { o << "threadgroup uint lb7[64];\n"; });
  g.decls << "float4 v0;\n";
  g.body_writers.push_back([](std::ostream& o) { o << "int pb8[4];\n"; });
  g.body << "float r0 = 1.0f;\n";

  // With no includes, the prelude follows the blank line directly. The whole text is compared, so
  // an extra or missing newline anywhere fails.
  const std::string expected = "// Kernel: my_kernel\n\n" + std::string(metal_prelude()) +
                               signature_head +
                               "device float* gb0, device const uint* gb1\n"
                               ")\n"
                               "{\n"
                               "threadgroup uint lb7[64];\n"
                               "float4 v0;\n"
                               "int pb8[4];\n"
                               "float r0 = 1.0f;\n"
                               "}\n";
  EXPECT_EQ(text_of(write_kernel_source("my_kernel")), expected);
}

TEST_F(writer, the_name_line_holds_only_printable_ascii_without_backslashes) {
  struct name_case {
    std::string name, line;
  };
  const name_case cases[] = {
      {"tamrix::test::k<1u, true>", "// Kernel: tamrix::test::k<1u, true>\n"},
      {"my kernel\n#define r1 (", "// Kernel: my kernel\\x0a#define r1 (\n"},
      {"ends in a backslash\\", "// Kernel: ends in a backslash\\x5c\n"},
      {"\"quoted\" */ \r\t", "// Kernel: \"quoted\" */ \\x0d\\x09\n"},
      {std::string("nul\0\xff", 5), "// Kernel: nul\\x00\\xff\n"},
  };
  for (const name_case& c : cases) {
    const std::string text = text_of(write_kernel_source(c.name));
    // Takes the text up to the first newline, so a newline let through from the name would cut the
    // line short and fail.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line) << c.name;
    EXPECT_EQ(text.substr(text.find('\n') + 1, 1), "\n");
  }
}

TEST_F(writer, include_names_in_byte_order) {
  // Inserted out of order on purpose. Byte order puts "Zeta" before "a", as upper-case letters
  // have smaller codes than lower-case ones.
  for (const char* name : {"metal_atomic", "b_header", "Zeta", "a"}) gen_state().includes.insert(name);
  const std::string text = text_of(write_kernel_source("k"));
  const std::string expected_head = "// Kernel: k\n\n"
                                    "#include \"Zeta\"\n"
                                    "#include \"a\"\n"
                                    "#include \"b_header\"\n"
                                    "#include \"metal_atomic\"\n" +
                                    std::string(metal_prelude());
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
}

TEST_F(writer, mapped_parameters_come_first_whatever_the_creation_order) {
  generation_state& g = gen_state();
  g.unmapped_params.push_back(buffer(&gpu_ti<int>::info, true));           // gb0
  g.mapped_params.push_back(buffer(&gpu_ti<unsigned char>::info));         // gb1
  g.unmapped_params.push_back(buffer(&gpu_ti<long long>::info));           // gb2
  g.mapped_params.push_back(buffer(&gpu_ti<half_float::half>::info, true));  // gb3
  // Names keep their creation numbers while the list is regrouped: mapped gb1 and gb3, then
  // unmapped gb0 and gb2, each group in the order it was pushed.
  EXPECT_EQ(parameter_line(text_of(write_kernel_source("k"))),
            "device const uchar* gb1, device half* gb3, device int* gb0, "
            "device const tamrix_int64* gb2");
}

TEST_F(writer, image_parameters) {
  struct image_case {
    const gpu_ti_base* type;
    int dims;
    bool array, normalized, written, read;
    const char* expected;
  };
  // Written and read together give read_write, written alone gives write, and anything else gives
  // sample, even with neither flag set. A normalized image has float elements whatever its type;
  // without that, uchar widens to uint, and half is named float.
  const image_case cases[] = {
      {&gpu_ti<float>::info, 2, false, false, true, true, "texture2d<float, access::read_write> "},
      {&gpu_ti<float>::info, 2, false, false, true, false, "texture2d<float, access::write> "},
      {&gpu_ti<float>::info, 2, false, false, false, true, "texture2d<float, access::sample> "},
      {&gpu_ti<float>::info, 1, false, false, false, false, "texture1d<float, access::sample> "},
      {&gpu_ti<int>::info, 3, false, false, true, false, "texture3d<int, access::write> "},
      {&gpu_ti<unsigned char>::info, 2, true, false, false, true,
       "texture2d_array<uint, access::sample> "},
      {&gpu_ti<unsigned char>::info, 1, true, true, true, true,
       "texture1d_array<float, access::read_write> "},
      {&gpu_ti<short>::info, 2, false, true, false, true, "texture2d<float, access::sample> "},
      {&gpu_ti<half_float::half>::info, 2, false, false, true, true,
       "texture2d<float, access::read_write> "},
  };
  for (const auto& c : cases) {
    // Restarts the numbering and removes the previous image, so each case has a single parameter
    // named image0.
    reset_generation_state();
    gen_state().mapped_params.push_back(
        image(c.type, c.dims, c.array, c.normalized, c.written, c.read));
    EXPECT_EQ(parameter_line(text_of(write_kernel_source("k"))), std::string(c.expected) + "image0")
        << c.expected;
  }
}

TEST_F(writer, reset_empties_everything_but_keeps_the_stream_settings) {
  generation_state& g = gen_state();
  g.unmapped_params.push_back(buffer(&gpu_ti<int>::info));
  g.mapped_params.push_back(buffer(&gpu_ti<int>::info));
  g.extensions.insert("cl_khr_fp64");
  g.includes.insert("metal_atomic");
  g.declared_samplers.insert(69);
  g.union_counter = 3;
  g.scope_counter = 4;
  g.reg_counter = 5;
  // Empty functions would throw if called, so this also shows that the reset discards deferred
  // writers without running them.
  g.decl_writers.push_back(nullptr);
  g.body_writers.push_back(nullptr);
  g.gather_buffer_name = "gb1";
  g.decls << "float v0;\n";
  g.body << "int r0 = 1;\n";
  // This reference keeps the description alive through the reset, which therefore has to unlink it
  // from the list and cannot rely on its destruction.
  intrusive_ptr<resource_info> kept = buffer(&gpu_ti<int>::info);  // held beyond the loop
  // Two pushed buffers and the kept one.
  EXPECT_EQ(g.resource_counter, 3u);
  EXPECT_FALSE(varlist<resource_info>::empty());

  // Works on the same object in place, so the reference g stays valid for the checks below.
  reset_generation_state();
  EXPECT_TRUE(g.unmapped_params.empty());
  EXPECT_TRUE(g.mapped_params.empty());
  EXPECT_TRUE(g.extensions.empty());
  EXPECT_TRUE(g.includes.empty());
  EXPECT_TRUE(g.declared_samplers.empty());
  EXPECT_EQ(g.union_counter, 0u);
  EXPECT_EQ(g.scope_counter, 0u);
  EXPECT_EQ(g.reg_counter, 0u);
  EXPECT_EQ(g.resource_counter, 0u);
  EXPECT_TRUE(g.decl_writers.empty());
  EXPECT_TRUE(g.body_writers.empty());
  EXPECT_EQ(g.gather_buffer_name, "");
  EXPECT_EQ(g.decls.str(), "");
  EXPECT_EQ(g.body.str(), "");
  EXPECT_TRUE(varlist<resource_info>::empty());
  EXPECT_FALSE(static_cast<varlist<resource_info>&>(*kept).linked());
  EXPECT_EQ(g.extensions.max_load_factor(), 1.0f);

  // New descriptions are numbered from 0 again; a floating value keeps 20 significant digits;
  // stream failures still throw.
  EXPECT_EQ(buffer(&gpu_ti<int>::info)->name(), "gb0");
  // The double nearest to 0.1 shows its 20 digits here; a stream with default precision would
  // print 0.1, so this proves the setting survived the reset.
  g.body << 0.1;
  EXPECT_EQ(g.body.str(), "0.10000000000000000555");
  EXPECT_TRUE(g.body.exceptions() & std::ios::failbit);
  EXPECT_TRUE(g.decls.exceptions() & std::ios::badbit);
}

TEST_F(writer, empty_deferred_writer_throws) {
  // An empty entry is not skipped: calling an empty std::function throws, and the exception
  // reaches the caller.
  gen_state().decl_writers.push_back(nullptr);
  EXPECT_THROW(write_kernel_source("k"), std::bad_function_call);
  // Removes the empty declaration writer; otherwise it could throw again and hide whether the body
  // writers behave the same.
  reset_generation_state();
  gen_state().body_writers.push_back(nullptr);
  EXPECT_THROW(write_kernel_source("k"), std::bad_function_call);
}

TEST_F(writer, prelude_defines_the_support_types_and_ends_its_last_line) {
  const std::string prelude(metal_prelude());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(prelude.rfind("#define METAL_WORKAROUND 1\nusing namespace metal;\n", 0), 0u);
  // The signature is appended straight after the prelude, so its first line would otherwise run
  // into the last one.
  EXPECT_EQ(prelude.back(), '\n');
  for (const char* name :
       {"class tamrix_integer64", "typedef tamrix_integer64<true, int> tamrix_int64;",
        "typedef tamrix_integer64<false, uint> tamrix_uint64;", "divmnu", "make_vec",
        "reinterpret_help", "from_uint2", "to_uint2", "rotate", "clz", "popcount"})
    EXPECT_NE(prelude.find(name), std::string::npos) << name;
}

TEST_F(writer, prelude_is_its_source_file_byte_for_byte) {
  // Binary mode prevents newline translation, which could hide or create a difference from the
  // embedded text.
  std::ifstream file(TAMRIX_PRELUDE_FILE, std::ios::binary);
  ASSERT_TRUE(file) << TAMRIX_PRELUDE_FILE;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(metal_prelude(), text);
}

TEST(resource_info, name_and_pointer_words) {
  // This test runs outside the fixture with no device of its own, so it resets by hand; names and
  // address space words ask for no type name.
  reset_generation_state();
  test_buffer_info a(&gpu_ti<int>::info, "gb", "device");
  test_buffer_info b(&gpu_ti<int>::info, "lb", "threadgroup");
  EXPECT_EQ(a.name(), "gb0");
  // The counter is shared by all prefixes, so the second description is lb1, not lb0, and the
  // image below becomes image2.
  EXPECT_EQ(b.name(), "lb1");
  EXPECT_STREQ(ptr_addrspace_metal(&gpu_ti<int>::info, 0).first, "");
  EXPECT_STREQ(ptr_addrspace_metal(&gpu_ti<int>::info, 0).second, "thread");
  EXPECT_STREQ(ptr_addrspace_metal(&gpu_ti<int>::info, 1).second, "threadgroup");
  EXPECT_STREQ(ptr_addrspace_metal(&gpu_ti<int>::info, 2).second, "device");
  // Only 0, 1 and 2 choose an address space; 3 aborts, in a child process.
  EXPECT_DEATH(ptr_addrspace_metal(&gpu_ti<int>::info, 3), "TAMRIX: Internal error.");
  image_resource_info img(&gpu_ti<float>::info, {}, 2, false);
  EXPECT_EQ(img.name(), "image2");
  // An image is not passed through a pointer, so asking for its pointer type name is an internal
  // error.
  EXPECT_DEATH(img.ptr_type_name(), "TAMRIX: Internal error.");
  // The three local descriptions are still alive here; the reset unlinks them before they are
  // destroyed and leaves the counter at 0 for the next test.
  reset_generation_state();
}

}  // namespace
