// Kernels stay inside their memory objects: accesses outside a buffer, a threadgroup or private
// array end the run with an error that names the kernel function, the object and the first index,
// a load there reads 0 and a store there is lost, and nothing outside the objects changes. Stack
// overflows end the run the same way; kernels that declare more memory than the device serves are
// refused when their pipeline is made.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "softmetal/compiler_hooks.hpp"

using namespace sm_test;
using softmetal::ref;

namespace {

// Buffer 0: control words (an index), buffers 1 and 2: 16 floats each, buffer 3: 6 floats.
// The parameters of every kernel below.
const std::string args =
    "(device const int* ctl [[buffer(0)]], device float* a [[buffer(1)]], device float* b [[buffer(2)]], "
    "device const float* c [[buffer(3)]], uint lid [[thread_index_in_threadgroup]])";

std::string with_args(std::string text) {
  for (size_t at; (at = text.find("(ARGS)")) != std::string::npos;) text.replace(at, 6, args);
  return text;
}

const std::string kernels = with_args(R"(#include "metal_atomic"
using namespace metal;
kernel void store_index(ARGS) { b[ctl[0]] = 1.0f; }
kernel void store_before(ARGS) { device float* p = b - 1; *p = 2.0f; }
kernel void store_past(ARGS) { device float* p = a + ctl[0]; *p = 3.0f; }
kernel void store_run(ARGS) {
  for (int i = 0; i < 1000; ++i) a[ctl[0] + i] = 4.0f;
}
kernel void load_past(ARGS) { b[lid] = a[ctl[0] + lid] + 5.0f; }
kernel void group_array(ARGS) {
  threadgroup float t[32];
  t[lid + ctl[0]] = 1.0f;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  b[lid] = t[lid] + 6.0f;
}
kernel void private_array(ARGS) {
  float p[8];
  for (int i = 0; i < 8; ++i) p[i] = float(i);
  b[lid] = p[ctl[0]] + 7.0f;
}
kernel void atomic_past(ARGS) {
  atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)a)[ctl[0]], 1u, memory_order_relaxed);
}
kernel void vector_load(ARGS) {
  float4 v = ((const device float4*)c)[ctl[0]];
  b[0] = v.x + v.y;
}
kernel void from_address(ARGS) {
  device float* q = (device float*)(reinterpret_cast<size_t>(a) + ctl[0]);
  *q = 8.0f;
}
kernel void fill(ARGS) { a[lid] = 9.0f; b[lid] = 9.0f; }
)");

class bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/softmetal-bounds-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cache_home = pattern;
    setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    dev = default_device().detach();
    softmetal::error* err = nullptr;
    library = dev->new_library_with_source(kernels, &err);
    ASSERT_NE(library, nullptr) << (err ? err->localized_failure_reason()->str() : std::string());
  }
  static void TearDownTestSuite() {
    softmetal::release(library);
    softmetal::release(dev);
    ASSERT_EQ(std::system(("rm -rf '" + cache_home + "'").c_str()), 0);
  }

  void SetUp() override {
    queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(8));
    for (auto* b : {&ctl, &a, &b, &c}) *b = ref<softmetal::buffer>::adopt(dev->new_buffer(b == &c ? 24 : 64, {}));
    // Neighbours in memory: whatever lies around the buffers must stay as it is.
    for (auto* b : {&a, &b}) fill(b->get(), 16, -1.0f);
    fill(c.get(), 6, 0.5f);
  }

  static void fill(softmetal::buffer* buf, int n, float v) {
    auto* f = static_cast<float*>(buf->contents());
    for (int i = 0; i < n; ++i) f[i] = v;
  }
  void c_values(const std::vector<float>& v) { std::memcpy(c->contents(), v.data(), 6 * sizeof(float)); }
  static std::vector<float> floats(softmetal::buffer* buf, int n) {
    auto* f = static_cast<const float*>(buf->contents());
    return std::vector<float>(f, f + n);
  }

  // Runs kernel `name` over one group of 4 threads with ctl[0] = index; returns the error text.
  std::string run(const char* name, int index) {
    *static_cast<int*>(ctl->contents()) = index;
    auto fn = ref<softmetal::function>::adopt(library->new_function(name));
    EXPECT_TRUE(fn) << name;
    if (!fn) return "no function";
    auto p = ref<softmetal::compute_pipeline_state>::adopt(dev->new_compute_pipeline_state(fn.get(), nullptr));
    auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
    encode_dispatch(cb.get(), p.get(), {ctl.get(), a.get(), b.get(), c.get()}, {1, 1, 1}, {4, 1, 1});
    cb->commit();
    cb->wait_until_completed();
    return error_text(cb.get());
  }

  static inline std::string cache_home;
  static inline softmetal::device* dev = nullptr;
  static inline softmetal::library* library = nullptr;
  ref<softmetal::command_queue> queue;
  ref<softmetal::buffer> ctl, a, b, c;
};

TEST_F(bounds, accesses_outside_their_object_end_the_run_and_touch_nothing_else) {
  struct row {
    const char* kernel;
    int index;
    const char* fault;
    float b0;  // what the faulting thread left in b[0]
  };
  const row table[] = {
      {"store_index", 1000000000, "store outside buffer 2 at index 1000000000", -1},
      {"store_before", 0, "store outside buffer 2 at index -1", -1},
      {"store_past", 16 + 128, "store outside buffer 1 at index 144", -1},
      {"store_run", 16 + (1 << 17), "store outside buffer 1 at index 131088", -1},
      // Loads outside read 0, and the thread that made them runs on to its next call of the
      // executor (the end of the kernel here).
      {"load_past", 16, "load outside buffer 1 at index 16", 5},
      {"private_array", 9, "load outside private array p at index 9", 7},
      {"private_array", -1, "load outside private array p at index -1", 7},
      // The barrier stops the threads.
      {"group_array", 31, "store outside threadgroup array t at index 32", -1},
      {"atomic_past", 100, "atomic operation outside buffer 1 at index 100", -1},
      // A vector load may run into the padding behind a buffer, but not start there.
      {"vector_load", 2, "load outside buffer 3 at index 2", 0},
      // A pointer made of an address outside every object reaches nothing.
      {"from_address", -(1 << 30), "store outside the object of a pointer made from an address at index 0", -1},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.kernel);
    SetUp();
    EXPECT_EQ(run(r.kernel, r.index), std::string("kernel function \"") + r.kernel + "\": " + r.fault);
    EXPECT_EQ(floats(a.get(), 16), std::vector<float>(16, -1.0f));
    const std::vector<float> after = floats(b.get(), 16);
    EXPECT_EQ(after[0], r.b0);
    for (int i = 1; i < 16; ++i)
      EXPECT_TRUE(after[i] == -1.0f || (i < 4 && after[i] == r.b0)) << i << ": " << after[i];
    EXPECT_EQ(floats(c.get(), 6), std::vector<float>(6, 0.5f));
    // The next run of the queue is untouched by the fault.
    EXPECT_EQ(run("fill", 0), "");
    EXPECT_EQ(floats(a.get(), 5), (std::vector<float>{9, 9, 9, 9, -1}));
  }
}

TEST_F(bounds, accesses_inside_their_objects_run_as_written) {
  // Elements 4 and 5 of the six, with the padding behind the buffer in the vector's last lanes.
  c_values({1, 2, 3, 4, 10, 20});
  EXPECT_EQ(run("vector_load", 1), "");
  EXPECT_EQ(floats(b.get(), 1)[0], 30.0f);
  // A pointer made of the address of an element of a buffer reaches the buffer.
  EXPECT_EQ(run("from_address", 3 * 4), "");
  EXPECT_EQ(floats(a.get(), 4), (std::vector<float>{-1, -1, -1, 8}));
  EXPECT_EQ(run("private_array", 7), "");
  EXPECT_EQ(floats(b.get(), 4), std::vector<float>(4, 14.0f));
}

}  // namespace

namespace {

const std::string limit_kernels = R"(using namespace metal;
int deep(int n) {
  int f[64];
  for (int i = 0; i < 64; ++i) f[i] = n + i;
  if (n > 0) f[n % 64] += deep(n - 1);
  return f[(n * 7) % 64];
}
kernel void recursion(device int* a [[buffer(0)]], uint lid [[thread_index_in_threadgroup]]) {
  a[lid] = deep(a[4]);
}
kernel void group_fits(device float* a [[buffer(0)]], uint lid [[thread_index_in_threadgroup]]) {
  threadgroup float t[16384];
  t[16383 - lid] = 2.0f;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  a[lid] = t[16383 - lid];
}
kernel void group_big(device float* a [[buffer(0)]], uint lid [[thread_index_in_threadgroup]]) {
  threadgroup float t[16385];
  t[lid] = 1.0f;
  a[lid] = t[lid];
}
kernel void private_big(device float* a [[buffer(0)]], uint lid [[thread_index_in_threadgroup]]) {
  float p[262144];
  p[lid] = 1.0f;
  a[lid] = p[lid];
}
)";

class limits : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/softmetal-limits-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cache_home = pattern;
    setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    dev = default_device();
    queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(8));
    softmetal::error* err = nullptr;
    library = ref<softmetal::library>::adopt(dev->new_library_with_source(limit_kernels, &err));
    ASSERT_TRUE(library) << (err ? err->localized_failure_reason()->str() : std::string());
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + cache_home + "'").c_str()), 0); }

  // The pipeline of a function, or null and the error's description.
  ref<softmetal::compute_pipeline_state> pipeline(const char* name, std::string* error = nullptr) {
    auto fn = ref<softmetal::function>::adopt(library->new_function(name));
    softmetal::error* err = nullptr;
    auto p = ref<softmetal::compute_pipeline_state>::adopt(dev->new_compute_pipeline_state(fn.get(), &err));
    if (error) *error = err ? err->localized_description()->str() : std::string();
    softmetal::release(err);
    return p;
  }

  std::string run(softmetal::compute_pipeline_state* p, softmetal::buffer* buf) {
    auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
    encode_dispatch(cb.get(), p, {buf}, {2, 1, 1}, {4, 1, 1});
    cb->commit();
    cb->wait_until_completed();
    return error_text(cb.get());
  }

  std::string cache_home;
  ref<softmetal::device> dev;
  ref<softmetal::command_queue> queue;
  ref<softmetal::library> library;
};

TEST_F(limits, the_device_refuses_kernels_that_declare_more_memory_than_it_serves) {
  EXPECT_EQ(dev->max_threadgroup_memory_length(), 65536u);
  std::string error;
  EXPECT_FALSE(pipeline("group_big", &error));
  EXPECT_EQ(error,
            "kernel function \"group_big\": 65540 bytes of threadgroup memory exceed the device's limit of "
            "65536 bytes");
  EXPECT_FALSE(pipeline("private_big", &error));
  EXPECT_EQ(error,
            "kernel function \"private_big\": 1048576 bytes of private arrays per thread exceed Soft Metal's "
            "limit of 196608 bytes");
  // All the device's threadgroup memory can be had.
  auto fits = pipeline("group_fits");
  ASSERT_TRUE(fits);
  auto buf = ref<softmetal::buffer>::adopt(dev->new_buffer(64, {}));
  EXPECT_EQ(run(fits.get(), buf.get()), "");
  EXPECT_EQ(static_cast<float*>(buf->contents())[3], 2.0f);
}

TEST_F(limits, a_stack_overflow_ends_the_run_and_the_next_run_works) {
  auto deep = pipeline("recursion");
  ASSERT_TRUE(deep);
  auto buf = ref<softmetal::buffer>::adopt(dev->new_buffer(64, {}));
  auto* words = static_cast<int*>(buf->contents());
  words[4] = 1000000;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run(deep.get(), buf.get()),
              "kernel function \"recursion\": stack overflow of a kernel thread (deep calls or large private "
              "arrays)");
  EXPECT_EQ(words[0], 0);
  words[4] = 10;
  EXPECT_EQ(run(deep.get(), buf.get()), "");
  EXPECT_NE(words[0], 0);
}

}  // namespace
