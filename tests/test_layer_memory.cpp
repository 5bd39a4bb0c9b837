// Kernels of the header layer with local and private arrays, barriers, pointers, images,
// assertions and the output stream, called on the Soft Metal default device and checked against
// the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tamrix.hpp"
#include "printing_errors.hpp"

namespace tamrix::test {
namespace {

constexpr unsigned int local = 32, groups = 4, threads = local * groups;

struct layer_memory : testing::Test {
  device d = device::default_device();

  template <class K>
  void sized(K& k) {
    k.set_local_size(d, local);
    k.set_global_size(d, threads);
  }
};

// Each work-group sums its elements in a local array, halving the active threads with a barrier
// between the steps; thread 0 stores the group's sum.
struct group_sums : kernel<group_sums> {
  void program() override {
    buffer_arg<unsigned int> in, sums;
    local_array<unsigned int> partial(local_size());
    const gpu_type<unsigned int> l = local_id();
    partial[l] = in[global_id()];
    barrier(partial);
    for (unsigned int s = local_size() / 2; s > 0; s /= 2) {
      tamrix_if (l < s) {
        partial[l] = partial[l] + partial[l + s];
      }
      barrier(partial);
    }
    tamrix_if (l == 0u) {
      sums[group_id()] = partial[0u];
    }
  }
};

TEST_F(layer_memory, GroupSumsInLocalMemoryMatchTheHost) {
  group_sums k;
  sized(k);
  std::vector<unsigned int> values(threads);
  for (unsigned int i = 0; i < threads; ++i) values[i] = i * i % 97 + 1;
  buffer<unsigned int> in(d, values), sums(d, groups);
  for (int run = 0; run < 3; ++run) {
    k.run(d, {&in, &sums}).wait();
    const std::vector<unsigned int> out = sums.to_vector();
    for (unsigned int g = 0; g < groups; ++g) {
      unsigned int want = 0;
      for (unsigned int i = 0; i < local; ++i) want += values[g * local + i];
      ASSERT_EQ(out[g], want) << "run " << run << " group " << g;
    }
  }
}

// A private array of eight values per thread, written forwards and read backwards in kernel
// loops: out[t] = sum over j of (t + j) * (8 - j), plus the array's size and what pointers into it
// give.
struct private_weights : kernel<private_weights> {
  void program() override {
    buffer_arg<int> out;
    private_array<int> a(8);
    const gpu_type<int> t = convert<int>(global_id());
    for (auto& j : range(0, 8)) a[convert<unsigned int>(j)] = t + j;
    gpu_type<int> sum = 0;
    for (auto& j : range(0, 8)) sum = sum + a[convert<unsigned int>(7 - j)] * (j + 1);
    // Pointers into the thread's array: the last element less the first, and their distance.
    const gpu_type<int*> last = a.data() + 7;
    out[global_id()] = sum + int(a.size()) * 1000 + (*last - last[-7]) * 100 +
                       convert<int>(last - a.data()) * 10000;
  }
};

TEST_F(layer_memory, PrivateArraysAreEachThreadsOwn) {
  private_weights k;
  sized(k);
  buffer<int> out(d, threads);
  k.run(d, {&out}).wait();
  const std::vector<int> got = out.to_vector();
  for (int t = 0; t < int(threads); ++t) {
    int want = 8000 + 700 + 70000;
    for (int j = 0; j < 8; ++j) want += (t + j) * (8 - j);
    ASSERT_EQ(got[t], want) << t;
  }
}

// Thread t walks four elements of the buffer from element 4t with a pointer, through * and [],
// and stores the sum and how far the pointer went.
struct pointer_walk : kernel<pointer_walk> {
  void program() override {
    buffer_arg<float> in, sums;
    buffer_arg<int> distances;
    const gpu_type<float*, memory::global> first = address_of(in) + convert<int>(global_id() * 4u);
    gpu_type<float*, memory::global> p = first;
    gpu_type<float> sum = first[3] * 100.0f;
    for (auto& i : range(0, 3)) {
      (void)i;
      sum = sum + *p;
      p = p + 1;
    }
    sums[global_id()] = sum;
    distances[global_id()] = convert<int>(p - first);
  }
};

TEST_F(layer_memory, PointerWalkOverABufferReadsItsElements) {
  pointer_walk k;
  sized(k);
  std::vector<float> values(4 * threads);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 13) * 0.5f;
  buffer<float> in(d, values), sums(d, threads);
  buffer<int> distances(d, threads);
  k.run(d, {&in, &sums, &distances}).wait();
  const std::vector<float> got = sums.to_vector();
  for (unsigned int t = 0; t < threads; ++t) {
    const float* e = &values[4 * t];
    ASSERT_EQ(got[t], e[3] * 100.0f + e[0] + e[1] + e[2]) << t;
  }
  EXPECT_EQ(distances.to_vector(), std::vector<int>(threads, 3));
}

// Writes through a pointer into a local array reach its elements: each thread stores 3 × its id
// through data() + id, reads its neighbour's element after a barrier.
struct local_pointer : kernel<local_pointer> {
  void program() override {
    buffer_arg<unsigned int> out;
    local_array<unsigned int> shared(local_size());
    const gpu_type<unsigned int> l = local_id();
    *(shared.data() + convert<int>(l)) = global_id() * 3u;
    barrier();
    out[global_id()] = shared[(l + 1u) % local_size()];
  }
};

TEST_F(layer_memory, WritesThroughPointersIntoLocalMemoryAreSeenAfterTheBarrier) {
  local_pointer k;
  sized(k);
  buffer<unsigned int> out(d, threads);
  k.run(d, {&out}).wait();
  const std::vector<unsigned int> got = out.to_vector();
  for (unsigned int t = 0; t < threads; ++t) {
    const unsigned int g = t / local, next = g * local + (t % local + 1) % local;
    ASSERT_EQ(got[t], next * 3) << t;
  }
}

template <template <class> class V>
struct particle {
  V<float> x;
  V<unsigned int> hits;
};

// Records in a local array: each thread writes its own, then copies the previous thread's.
struct local_records : kernel<local_records> {
  void program() override {
    buffer_arg<particle<host>> out;
    local_array<particle<host>> shared(local_size());
    const gpu_type<unsigned int> l = local_id();
    shared[l].x = convert<float>(global_id()) * 0.5f;
    shared[l].hits = l * 2u;
    barrier(shared);
    particle<gpu> previous = shared[(l + local_size() - 1u) % local_size()];
    out[global_id()].x = previous.x;
    out[global_id()].hits = previous.hits + shared.size();
  }
};

TEST_F(layer_memory, LocalArraysHoldStructures) {
  local_records k;
  sized(k);
  buffer<particle<host>> out(d, threads);
  k.run(d, {&out}).wait();
  const std::vector<particle<host>> got = out.to_vector();
  for (unsigned int t = 0; t < threads; ++t) {
    const unsigned int l = (t % local + local - 1) % local, from = t / local * local + l;
    ASSERT_EQ(got[t].x, float(from) * 0.5f) << t;
    ASSERT_EQ(got[t].hits, l * 2 + local) << t;
  }
}

// Thread t handles pixel (t % width, t / width): out = the channels reversed plus one; sizes go
// to a buffer, channel 2 of the pixel on the right (sampled) to another.
struct reverse_pixels : kernel<reverse_pixels> {
  void program() override {
    image_arg<float> in, out;
    buffer_arg<unsigned int> sizes;
    buffer_arg<float> sampled;
    const gpu_type<unsigned int> w = in.width(), h = in.height(), t = global_id();
    tamrix_if (t < w * h) {
      const gpu_type<unsigned int> x = t % w, y = t / w;
      const pixel<float> p = in.read(x, y);
      out.write({p[3] + 1.0f, p[2] + 1.0f, p[1] + 1.0f, p[0] + 1.0f}, x, y);
      // The pixel's centre, one pixel to the right: the neighbour, or the edge pixel again.
      sampled[t] = in.sample(address_clamp_to_edge | filter_nearest,
                             convert<float>(x) + 1.5f, convert<float>(y) + 0.5f)[2];
    }
    tamrix_if (t == 0u) {
      sizes[0u] = w;
      sizes[1u] = h;
    }
  }
};

TEST_F(layer_memory, ImageKernelReadsAndWritesPixels) {
  reverse_pixels k;
  sized(k);
  image<float> in(d, {5, 3}), out(d, {5, 3});
  EXPECT_EQ(in.extents(), (std::vector<std::uint32_t>{5, 3}));
  ASSERT_EQ(in.size(), 60u);
  std::vector<float> pixels(60);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i) * 0.25f;
  in.copy_from_host(pixels.data());
  buffer<unsigned int> sizes(d, 2);
  buffer<float> sampled(d, threads);
  k.run(d, {&in, &out, &sizes, &sampled}).wait();
  const std::vector<float> got = out.to_vector();
  for (std::size_t p = 0; p < 15; ++p)
    for (std::size_t c = 0; c < 4; ++c)
      ASSERT_EQ(got[4 * p + c], pixels[4 * p + 3 - c] + 1.0f) << p << " " << c;
  EXPECT_EQ(sizes.to_vector(), (std::vector<unsigned int>{5, 3}));
  const std::vector<float> right = sampled.to_vector();
  for (std::size_t p = 0; p < 15; ++p)
    ASSERT_EQ(right[p], pixels[4 * (p % 5 == 4 ? p : p + 1) + 2]) << p;
}

// Pixel 0 of a normalised unsigned char image written with channels of its own type, pixel 1
// with floating channels (below 0, above 1 and between two steps among them); the same values
// go to pixel 2 through half channels.
struct normalized_writes : kernel<normalized_writes> {
  void program() override {
    image_arg<unsigned char> out(4, true);
    const gpu_type<unsigned int> y = 0u;
    const gpu_type<unsigned char> a = 60, b = 120, z = 0, top = 255;
    out.write({a, b, z, top}, gpu_type<unsigned int>(0u), y);
    const pixel<float> f{gpu_type<float>(60.0f / 255.0f), gpu_type<float>(-0.5f),
                         gpu_type<float>(2.0f), gpu_type<float>(120.4f / 255.0f)};
    out.write(f, gpu_type<unsigned int>(1u), y);
    out.write(pixel<half_float::half>{convert<half_float::half>(f[0]),
                                      convert<half_float::half>(f[1]),
                                      convert<half_float::half>(f[2]), gpu_type<half_float::half>(
                                                                           half_float::half(0.5f))},
              gpu_type<unsigned int>(2u), y);
  }
};

// Floating channels for an integer image that is not normalised.
struct floating_into_integers : kernel<floating_into_integers> {
  void program() override {
    image_arg<unsigned char> out;
    const gpu_type<float> v = 0.5f;
    const gpu_type<unsigned int> x = 0u;
    out.write(pixel<float>{v, v, v, v}, x, x);
  }
};

TEST_F(layer_memory, NormalisedImagesStoreWhatTheKernelWrites) {
  normalized_writes k;
  k.set_local_size(d, 1);
  k.set_global_size(d, 1);
  image<unsigned char> out(d, {3, 1}, false, true);
  const std::vector<unsigned char> none(12, 7);
  out.copy_from_host(none.data());
  k.run(d, {&out}).wait();
  EXPECT_EQ(out.to_vector(),
            (std::vector<unsigned char>{60, 120, 0, 255, 60, 0, 255, 120, 60, 0, 255, 128}));

  const printing_errors printing;  // the test reads the printed messages
  floating_into_integers bad;
  testing::internal::CaptureStderr();
  EXPECT_THROW(bad.compile(d), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: error: image_arg::write: floating channels written to an "
            "integer image that is not normalised; convert them to the image's type.\n");
}

// A floating-point read with two address modes is refused while the kernel is built.
struct bad_sampler : kernel<bad_sampler> {
  void program() override {
    image_arg<float> in;
    const gpu_type<float> x = 0.5f;
    in.sample(address_clamp_to_edge | address_clamp_to_zero | filter_linear, x, x);
  }
};

TEST_F(layer_memory, SamplerWithTwoAddressModesIsRefused) {
  const printing_errors printing;  // the test reads the printed messages
  bad_sampler k;
  testing::internal::CaptureStderr();
  EXPECT_THROW(k.compile(d), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: sampler_mode: Need to specify exactly one address mode.\n");
}

TEST_F(layer_memory, ImagesNeedOneToThreeExtents) {
  const printing_errors printing;  // the test reads the printed messages
  struct row {
    std::vector<std::uint32_t> extents;
    bool is_array;
    const char* message;
  };
  const row rows[] = {
      {{}, false, "0 extents given."},
      {{4, 4, 4, 4}, false, "4 extents given."},
      {{4}, true, "1 extents given for an image array."},
      {{4, 4, 4, 2}, true, "4 extents given for an image array."},
  };
  for (const row& r : rows) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(image<float>(d, r.extents, r.is_array), EX::syntax);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("TAMRIX: Got exception: error: an image has 1 to 3 extents (its "
                          "dimensions, then the layer count of an array), with at least one "
                          "dimension; ") +
                  r.message + "\n");
  }
  image<float> layers(d, {4, 2, 3}, true);
  EXPECT_EQ(layers.extents(), (std::vector<std::uint32_t>{4, 2, 3}));
  EXPECT_EQ(layers.size(), 96u);
  EXPECT_EQ(image<float>().extents(), std::vector<std::uint32_t>());
}

int assertion_line = 0;
// Every thread stores 5; the assertion fails in the thread named by the parameter.
struct asserting : kernel<asserting> {
  asserting() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = 5u;
    assertion_line = __LINE__ + 1;
    tamrix_assert(global_id() != param(0));
  }
};

TEST_F(layer_memory, FailedAssertionArrivesAsAnExceptionWithItsPlace) {
  const printing_errors printing;  // the test reads the printed messages
  asserting k;
  sized(k);
  buffer<unsigned int> out(d, threads);
  testing::internal::CaptureStderr();
  std::string what;
  try {
    k.run(d, {&out}, {37u}).wait();
  } catch (const EX::assertion& e) {
    what = e.what();
  }
  const std::string place = std::string(__FILE__) + ":" + std::to_string(assertion_line);
  // The exception's text names the kernel, the place, the expression and the thread.
  EXPECT_EQ(what, "gpu_assertion failed in kernel " + impl::type_name(typeid(asserting)) + ": " +
                      place + ": global_id() != param(0) for thread 37");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: assertion failed: " + place +
                ": GPU assertion failed: global_id() != param(0) for thread 37\n"
                "TAMRIX: Got exception: " + what + "\n");
  EXPECT_EQ(out.to_vector(), std::vector<unsigned int>(threads, 5u));  // the kernel ran on
  // No thread fails: the same kernel runs clean.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(k.run(d, {&out}, {threads}).wait());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Thread 0 of each group prints a line with signed and unsigned values; thread 1 of group 0
// prints a record without an end of line, which comes after all lines.
struct printing : kernel<printing> {
  void program() override {
    const gpu_type<unsigned int> g = group_id();
    tamrix_if (local_id() == 0u) {
      gpu_cout << "group " << g << " of " << num_groups() << ": " << convert<int>(g) - 2
               << gpu_endl;
    }
    tamrix_if (global_id() == 1u) {
      gpu_cout << "[tail " << gpu_type<short>(-7) << "]";
    }
  }
};

TEST_F(layer_memory, StreamOutputIsPrintedOnStandardOutputAfterTheRun) {
  printing k;
  sized(k);
  testing::internal::CaptureStdout();
  k.run(d, {}).wait();
  const std::string text = testing::internal::GetCapturedStdout();
  const std::string tail = "[tail -7]";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::vector<std::string> lines;
  std::string rest = text.substr(0, text.size() - tail.size());
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
    lines.push_back(rest.substr(0, at));
  EXPECT_EQ(rest, "");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"group 0 of 4: -2", "group 1 of 4: -1",
                                             "group 2 of 4: 0", "group 3 of 4: 1"}));
}

// Thread 0 prints one value of each floating-point and 64-bit type, constants and values computed
// at run time; a 64-bit value's high word, its sign and the order of its two words show.
struct printing_wide : kernel<printing_wide> {
  void program() override {
    tamrix_if (global_id() == 0u) {
      const gpu_type<unsigned int> id = global_id();
      gpu_cout << "float " << gpu_type<float>(-1.5f) << " " << convert<float>(id) + 3.25f
               << gpu_endl;
      gpu_cout << "half " << gpu_type<half_float::half>(half_float::half(-2.25f)) << gpu_endl;
      gpu_cout << "double " << gpu_type<double>(1e300) << " " << convert<double>(id) + 0.125
               << gpu_endl;
      gpu_cout << "long " << convert<long long>(id) - 5000000000ll << " "
               << gpu_type<long long>(-1) << gpu_endl;
      gpu_cout << "ulong " << gpu_type<unsigned long long>(0xFFFFFFFF00000001ull) << " "
               << convert<unsigned long long>(id) + 0x100000002ull << gpu_endl;
    }
  }
};

TEST_F(layer_memory, StreamPrintsFloatingPointAndWideValues) {
  printing_wide k;
  sized(k);
  testing::internal::CaptureStdout();
  k.run(d, {}).wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "float -1.5 3.25\n"
            "half -2.25\n"
            "double 1e+300 0.125\n"
            "long -5000000000 -1\n"
            "ulong 18446744069414584321 4294967298\n");
}

}  // namespace
}  // namespace tamrix::test
