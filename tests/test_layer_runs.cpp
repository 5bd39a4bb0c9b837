// Kernels of the header layer called on the Soft Metal default device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

template <template <class> class V>
struct particle {
  V<float> x;
  V<unsigned int> hits;
};

// Particles below the parameter's count move by their own hits and count the move; the others
// stay. A select of whole structures chooses the new record.
struct move_particles : kernel<move_particles> {
  move_particles() : kernel(1) {}
  void program() override {
    buffer_arg<particle<host>> ps;
    const gpu_type<unsigned int> i = global_id();
    particle<gpu> moved = ps[i];
    moved.x = moved.x + convert<float>(moved.hits);
    moved.hits = moved.hits + 1u;
    select_into(ps[i], i < param(0), moved, ps[i]);
  }
};

struct layer_runs : testing::Test {
  device d = device::default_device();
};

TEST_F(layer_runs, StructureKernelsReadAndWriteMembers) {
  move_particles k;
  k.set_local_size(d, 8);
  k.set_global_size(d, 32);
  std::vector<particle<host>> records(32);
  for (unsigned int i = 0; i < 32; ++i) records[i] = {float(i) * 0.5f, i};
  buffer<particle<host>> b(d, records);
  k.run(d, {&b}, {20u}).wait();
  const std::vector<particle<host>> out = b.to_vector();
  for (unsigned int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const bool moved = i < 20;
    EXPECT_EQ(out[i].x, moved ? float(i) * 0.5f + float(i) : float(i) * 0.5f);
    EXPECT_EQ(out[i].hits, moved ? i + 1 : i);
  }
}

template <template <class> class V>
struct tally {
  V<unsigned int> count;
  V<float> weight;
};

// Adds one to each thread's count. First, while the build holds the library's lock, the program
// function lets another thread ask for the record's member table (which then waits for that lock)
// and gives it time to get there; the kernel's first access to the buffer then needs the table.
struct count_tallies : kernel<count_tallies> {
  std::function<void()> first;
  void program() override {
    first();
    buffer_arg<tally<host>> ts;
    tally<gpu>& t = ts[global_id()];
    t.count = t.count + 1u;
  }
};

TEST_F(layer_runs, AMemberTableAskedForByAHostThreadDuringABuildThatNeedsItDoesNotDeadlock) {
  count_tallies k;
  k.set_local_size(d, 4);
  k.set_global_size(d, 8);
  std::thread asker;
  std::atomic<bool> asking{false};
  k.first = [&] {
    if (asker.joinable()) return;  // a build may run the program function more than once
    asker = std::thread([&] {
      asking = true;
      EXPECT_EQ(impl::member_table<tally<host>>().count, 2u);
    });
    while (!asking) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  std::atomic<bool> built{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !built; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!built) {
      std::fprintf(stderr, "the build and the thread asking for the member table deadlocked\n");
      std::_Exit(1);
    }
  });
  k.compile(d);
  built = true;
  watchdog.join();
  asker.join();
  std::vector<tally<host>> records(8);
  for (unsigned int i = 0; i < 8; ++i) records[i] = {i, 0.5f};
  buffer<tally<host>> b(d, records);
  k.run(d, {&b}).wait();
  const std::vector<tally<host>> out = b.to_vector();
  for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(out[i].count, i + 1) << i;
}

// Negative elements turn positive, the others double.
struct scale : kernel<scale> {
  void program() override {
    buffer_arg<float> data;
    auto& x = data[global_id()];
    tamrix_if (x < 0.0f) {
      x = -x;
    } tamrix_else {
      x = x * 2.0f;
    }
  }
};

TEST_F(layer_runs, AnElementBoundToMemoryIsReadAndWrittenInBranches) {
  std::vector<float> values(d.default_global_size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 2 ? -1.5f : float(i);
  buffer<float> b(d, values);
  scale k;
  k.run(d, {&b}).wait();
  const std::vector<float> out = b.to_vector();
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(out[i], i % 2 ? 1.5f : 2.0f * float(i)) << i;
}

// Differences through the operator, the compiled subtraction and the compiled element access of
// unsigned int and float buffers.
struct differences : kernel<differences> {
  void program() override {
    buffer_arg<unsigned int> words;
    buffer_arg<float> floats;
    const gpu_type<unsigned int> three = 3u, five = 5u, zero = 0u, one = 1u;
    words[0u] = three - five;
    const gpu_type<unsigned int> d(impl::adopt, impl::gpu_uint_sub(three.handle(), five.handle()));
    *impl::resource_uint_ref(&words, &one) = d;
    *impl::resource_float_ref(&floats, &zero) = gpu_type<float>(1.5f) - 4.0f;
    floats[1u] = -gpu_type<float>(2.0f);
  }
};

TEST_F(layer_runs, SubtractionWrapsForUnsignedValues) {
  differences k;
  k.set_global_size(d, d.default_local_size());
  buffer<unsigned int> words(d, 2);
  buffer<float> floats(d, 2);
  k.run(d, {&words, &floats}).wait();
  EXPECT_EQ(words.to_vector(), (std::vector<unsigned int>{4294967294u, 4294967294u}));
  EXPECT_EQ(floats.to_vector(), (std::vector<float>{-2.5f, -2.0f}));
}

// Every operator and function of int values, for a range of operands, against the host.
constexpr int operator_results = 25;
int operand_a(unsigned int t) { return int(t) - 20; }
int operand_b(unsigned int t) { return int(t % 5) + 1; }
std::vector<int> host_operators(int a, int b) {
  return {a + b,
          a - b,
          a * b,
          a / b,
          a % b,
          a & b,
          a | b,
          a ^ b,
          a << 2,
          a >> 1,
          -a,
          ~a,
          a == b,
          a != b,
          a < b,
          a > b,
          a <= b,
          a >= b,
          std::min(a, b),
          std::max(a, b),
          std::clamp(a, -5, 5),
          a < b ? a : b,
          int(unsigned(a < 0 ? -a : a)),
          int(float(a) * 1.5f),
          !(a < b) && (a != 3)};
}
struct int_operators : kernel<int_operators> {
  void program() override {
    buffer_arg<int> out;
    const gpu_type<unsigned int> t = global_id();
    const gpu_type<int> a = convert<int>(t) - 20;
    const gpu_type<int> b = convert<int>(t % 5u) + 1;
    const gpu_type<int> results[] = {a + b,
                                     a - b,
                                     a * b,
                                     a / b,
                                     a % b,
                                     a & b,
                                     a | b,
                                     a ^ b,
                                     a << 2,
                                     a >> 1,
                                     -a,
                                     ~a,
                                     convert<int>(a == b),
                                     convert<int>(a != b),
                                     convert<int>(a < b),
                                     convert<int>(a > b),
                                     convert<int>(a <= b),
                                     convert<int>(a >= b),
                                     min(a, b),
                                     max(a, b),
                                     clamp(a, gpu_type<int>(-5), gpu_type<int>(5)),
                                     select(a < b, a, b),
                                     convert<int>(abs(a)),
                                     convert<int>(convert<float>(a) * 1.5f),
                                     convert<int>(!(a < b) && (a != 3))};
    for (int j = 0; j < operator_results; ++j)
      out[t * unsigned(operator_results) + unsigned(j)] = results[j];
  }
};

TEST_F(layer_runs, OperatorsOfIntValuesAgreeWithTheHost) {
  int_operators k;
  k.set_global_size(d, 64);
  buffer<int> out(d, 64 * operator_results);
  k.run(d, {&out}).wait();
  const std::vector<int> got = out.to_vector();
  for (unsigned int t = 0; t < 64; ++t) {
    const std::vector<int> want = host_operators(operand_a(t), operand_b(t));
    for (int j = 0; j < operator_results; ++j)
      EXPECT_EQ(got[t * operator_results + j], want[j]) << "thread " << t << ", result " << j;
  }
}

// Thread 0 of every work-group gathers two words: ten times its group's number and the group's
// size.
struct gather_groups : kernel<gather_groups> {
  gather_groups() : kernel(0, 2) {}
  void program() override {
    const gpu_type<unsigned int> g = group_id();
    tamrix_if (local_id() == 0u) {
      gather(g, g * 10u);
      gather(g + num_groups(), gpu_type<unsigned int>(local_size()));
    }
  }
};

TEST_F(layer_runs, GatheredWordsArriveWithTheFuture) {
  gather_groups k;
  k.set_local_size(d, 16);
  k.set_global_size(d, 64);
  future f = k.run(d);
  f.wait();
  ASSERT_EQ(f.num_groups(), 4u);
  EXPECT_THAT(std::vector<std::uint32_t>(f.gathered(), f.gathered() + 8),
              testing::ElementsAre(0, 10, 20, 30, 16, 16, 16, 16));
}

struct custom_error {
  int code;
};
struct throwing : kernel<throwing> {
  void program() override { throw custom_error{7}; }
};

TEST_F(layer_runs, AUserExceptionInTheProgramFunctionArrivesAtTheCall) {
  throwing k;
  try {
    k.run(d);
    ADD_FAILURE() << "no exception";
  } catch (const custom_error& e) {
    EXPECT_EQ(e.code, 7);
  }
}

// c = a b over n x n matrices by a grid-stride loop, each element summing a number of products
// of its own (col % 5 + row), so the lanes of a group end their inner loops apart.
struct ragged_product : kernel<ragged_product> {
  ragged_product() : kernel(1) {}
  void program() override {
    buffer_arg<float> a, b, c;
    const gpu_type<unsigned int> n = param(0);
    for (auto& p : range(global_id(), n * n, global_size())) {
      const gpu_type<unsigned int> row = p / n, col = p % n;
      gpu_type<float> sum = 0.0f;
      for (auto& k : range(0u, col % 5u + row)) sum += a[row * n + k % n] * b[(k % n) * n + col];
      c[p] = sum;
    }
  }
};

TEST_F(layer_runs, GridStrideLoopsWithInnerLoopsOfEveryLengthHaveTheHostResults) {
  const unsigned int n = 37;  // rows straddle the groups' lanes
  std::vector<float> a(n * n), b(n * n), want(n * n);
  for (unsigned int i = 0; i < n * n; ++i) a[i] = float(int(i * 7 % 5) - 2), b[i] = float(int(i * 3 % 7) - 3);
  for (unsigned int row = 0; row < n; ++row)
    for (unsigned int col = 0; col < n; ++col) {
      float sum = 0.0f;
      for (unsigned int k = 0; k < col % 5 + row; ++k) sum += a[row * n + k % n] * b[(k % n) * n + col];
      want[row * n + col] = sum;
    }
  buffer<float> da(d, a), db(d, b);
  for (const unsigned int threads : {32u, 96u}) {
    SCOPED_TRACE(threads);
    buffer<float> dc(d, std::vector<float>(n * n, -1.0f));  // each run writes every element
    ragged_product k;
    k.set_local_size(d, 32);
    k.set_global_size(d, threads);
    k.run(d, {&da, &db, &dc}, {n}).wait();
    EXPECT_EQ(dc.to_vector(), want);
  }
}

// Counts the elements below a bound with an atomic add; the count stays on the device.
struct count_below : kernel<count_below> {
  count_below() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> values;
    buffer_arg<unsigned int> count;
    tamrix_if (values[global_id()] < param(0)) {
      atomic_add(count[0u], 1u);
    }
  }
};

TEST_F(layer_runs, FuturesWaitPollAndCallBack) {
  count_below k;
  k.set_local_size(d, 16);
  k.set_global_size(d, 64);
  std::vector<unsigned int> values(64);
  for (unsigned int i = 0; i < 64; ++i) values[i] = (i * 37) % 64;
  buffer<unsigned int> v(d, values);
  buffer<unsigned int> count(d, std::vector<unsigned int>{0});
  std::atomic<int> called{0};
  future f = k.run(d, {&v, &count}, {10u});
  f.then([&] { ++called; });
  f.wait();
  EXPECT_TRUE(f.ready());
  // The callback comes from the completion, on another thread, soon after.
  for (int i = 0; i < 200 && called.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(count.to_vector(), std::vector<unsigned int>{10});
  EXPECT_EQ(f.num_groups(), 4u);
}

TEST_F(layer_runs, TheCallTakesExactlyTheKernelsParameterWords) {
  count_below k;
  buffer<unsigned int> v(d, 64), count(d, 1);
  EXPECT_THROW(k.run(d, {&v, &count}), EX::syntax);
  EXPECT_THROW(k.run(d, {&v, &count}, {1u, 2u}), EX::syntax);
}

}  // namespace
}  // namespace tamrix::test
