// Votes, ballots, shuffles and work-group reductions and scans in kernels of the header layer,
// run on the Soft Metal default device and checked against the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

struct vote_runs : testing::Test {
  device d = device::default_device();
};

// ---------------------------------------------------------------------------------------------
// Work-group reductions and scans: nine results per thread for each element type.

using element_types = std::tuple<int, unsigned int, float, long long, unsigned char>;
constexpr unsigned int functions = 9;

template <class T>
void record_functions(const buffer_arg<T>& in, const buffer_arg<T>& out) {
  const gpu_type<unsigned int> i = global_id();
  const gpu_type<T> x = in[i];
  const gpu_type<T> r[functions] = {
      work_group_reduce_add(x),         work_group_reduce_min(x),
      work_group_reduce_max(x),         work_group_scan_exclusive_add(x),
      work_group_scan_exclusive_min(x), work_group_scan_exclusive_max(x),
      work_group_scan_inclusive_add(x), work_group_scan_inclusive_min(x),
      work_group_scan_inclusive_max(x)};
  for (unsigned int f = 0; f < functions; ++f) out[i * functions + f] = r[f];
}

// Buffers: for each element type its input and its output, the 64-bit type's last and only when
// `wide`. The library writes that type as a class in the kernel text, which keeps Soft Metal's
// groups on fibers; the others alone run as lanes there. The results are the same.
struct all_functions : kernel<all_functions> {
  explicit all_functions(bool wide) : wide(wide) {}
  void program() override {
    buffer_arg<int> in0, out0;
    buffer_arg<unsigned int> in1, out1;
    buffer_arg<float> in2, out2;
    buffer_arg<unsigned char> in4, out4;
    record_functions(in0, out0);
    record_functions(in1, out1);
    record_functions(in2, out2);
    record_functions(in4, out4);
    if (wide) {
      buffer_arg<long long> in3, out3;
      record_functions(in3, out3);
    }
  }
  bool wide;
};

template <class T>
T host_min(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <class T>
T host_max(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

// The nine results of one thread, combining the group's values in thread order.
template <class T>
std::vector<T> host_functions(const std::vector<T>& group, unsigned int t) {
  const std::function<T(T, T)> ops[3] = {[](T a, T b) { return T(a + b); }, host_min<T>,
                                         host_max<T>};
  using lim = std::numeric_limits<T>;
  const T identity[3] = {T(0), lim::has_infinity ? lim::infinity() : lim::max(),
                         lim::has_infinity ? -lim::infinity() : lim::lowest()};
  std::vector<T> r;
  for (unsigned int form = 0; form < 3; ++form)  // reduce, exclusive, inclusive
    for (unsigned int op = 0; op < 3; ++op) {
      const std::size_t end = form == 0 ? group.size() : form == 1 ? t : t + 1;
      T v = end == 0 ? identity[op] : group[0];
      for (std::size_t k = 1; k < end; ++k) v = ops[op](v, group[k]);
      r.push_back(v);
    }
  return r;
}

template <class T>
std::vector<T> inputs(unsigned int n) {
  std::vector<T> x(n);
  for (unsigned int i = 0; i < n; ++i) {
    const std::uint32_t h = i * 2654435761u;
    if constexpr (std::is_floating_point_v<T>)
      x[i] = T(int(h % 41) - 20) * T(0.25);
    else if constexpr (sizeof(T) == 8)
      x[i] = T((std::uint64_t(h) << 31) ^ h);  // sums carry into the high word
    else
      x[i] = T(h);  // sums wrap
  }
  if constexpr (std::is_floating_point_v<T>)
    if (n > 40) x[40] = std::numeric_limits<T>::quiet_NaN();  // min and max pass over it
  return x;
}

template <class T>
bool same(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return std::memcmp(&a, &b, sizeof a) == 0;
  return a == b;
}

template <class T>
void check_functions(const buffer<T>& out, const std::vector<T>& x, unsigned int local) {
  SCOPED_TRACE(typeid(T).name());
  const std::vector<T> got = out.to_vector();
  for (unsigned int g = 0; g * local < x.size(); ++g) {
    const std::vector<T> group(x.begin() + g * local, x.begin() + (g + 1) * local);
    for (unsigned int t = 0; t < local; ++t) {
      const std::vector<T> want = host_functions(group, t);
      for (unsigned int f = 0; f < functions; ++f)
        ASSERT_TRUE(same(got[(g * local + t) * functions + f], want[f]))
            << "group " << g << " thread " << t << " function " << f << ": "
            << +got[(g * local + t) * functions + f] << " != " << +want[f];
    }
  }
}

TEST_F(vote_runs, WorkGroupReductionsAndScansCombineTheGroupInThreadOrder) {
  // A single thread, a work-group that is not a power of two, and one of several SIMD groups.
  for (const bool wide : {true, false})
    for (unsigned int local : {1u, 96u, 128u}) {
      SCOPED_TRACE(testing::Message() << "local " << local << (wide ? ", with 64 bits" : ""));
      const unsigned int n = 2 * local;
      all_functions k(wide);
      k.set_local_size(d, local);
      k.set_global_size(d, n);
      const auto xi = inputs<int>(n);
      const auto xu = inputs<unsigned int>(n);
      const auto xf = inputs<float>(n);
      const auto xl = inputs<long long>(n);
      const auto xc = inputs<unsigned char>(n);
      buffer<int> i0(d, xi), o0(d, functions * n);
      buffer<unsigned int> i1(d, xu), o1(d, functions * n);
      buffer<float> i2(d, xf), o2(d, functions * n);
      buffer<long long> i3(d, xl), o3(d, functions * n);
      buffer<unsigned char> i4(d, xc), o4(d, functions * n);
      (wide ? k.run(d, {&i0, &o0, &i1, &o1, &i2, &o2, &i4, &o4, &i3, &o3})
            : k.run(d, {&i0, &o0, &i1, &o1, &i2, &o2, &i4, &o4}))
          .wait();
      check_functions(o0, xi, local);
      check_functions(o1, xu, local);
      check_functions(o2, xf, local);
      check_functions(o4, xc, local);
      if (wide) check_functions(o3, xl, local);
    }
}

// ---------------------------------------------------------------------------------------------
// Shuffles of a structure.

template <template <class> class V>
struct trio {
  V<float> x;
  V<bool> flag;
  V<unsigned long long> wide;
};

// The values of thread i (global id).
float x_of(unsigned int i) { return float(i) * 0.5f - 3.0f; }
bool flag_of(unsigned int i) { return i % 3 == 0; }
unsigned long long wide_of(unsigned int i) { return (std::uint64_t(i) << 40) | (i * 3u); }

// beyond: an index past the block, which reads the work-group's last thread.
enum class index_form { neighbour, spread, fixed, beyond };

// Every thread shuffles its trio with the index of the form; out: x, flag, and the two words of
// wide per thread.
struct shuffle_trio : kernel<shuffle_trio> {
  shuffle_trio(unsigned int width, index_form form) : width(width), form(form) {}
  void program() override {
    buffer_arg<float> xs;
    buffer_arg<unsigned int> words;
    const gpu_type<unsigned int> i = global_id(), lid = local_id();
    trio<gpu> t;
    t.x = convert<float>(i) * 0.5f - 3.0f;
    t.flag = i % 3u == 0u;
    t.wide = convert<unsigned long long>(i) * (1ull << 40) + convert<unsigned long long>(i * 3u);
    gpu_type<unsigned int> index =
        form == index_form::neighbour ? (lid & 1u) ^ 1u
        : form == index_form::spread  ? (lid * 7u + 3u) % gpu_type<unsigned int>(width)
        : form == index_form::fixed   ? gpu_type<unsigned int>(width - 1)
                                      : lid + 1000u;
    const trio<gpu> s = shuffle(t, index, width);
    xs[i] = s.x;
    words[3u * i] = convert<unsigned int>(s.flag);
    words[3u * i + 1u] = convert<unsigned int>(s.wide);
    words[3u * i + 2u] = convert<unsigned int>(s.wide / (1ull << 32));
  }
  unsigned int width;
  index_form form;
};

TEST_F(vote_runs, ShufflesGiveEveryMemberOfTheThreadAtBlockStartPlusIndex) {
  const struct {
    unsigned int local, width;
    index_form form;
  } cases[] = {
      {64, 2, index_form::neighbour},  // neighbours swap: index (local id AND 1) XOR 1
      {64, 64, index_form::spread},
      {96, 96, index_form::spread},  // the whole work-group, not a power of two
      {96, 32, index_form::spread},
      {64, 1, index_form::fixed},  // every thread its own values
      {64, 16, index_form::fixed},
      {64, 16, index_form::beyond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + " threads, width " + std::to_string(c.width));
    const unsigned int n = 2 * c.local;
    shuffle_trio k(c.width, c.form);
    k.set_local_size(d, c.local);
    k.set_global_size(d, n);
    buffer<float> xs(d, n);
    buffer<unsigned int> words(d, 3 * n);
    k.run(d, {&xs, &words}).wait();
    const std::vector<float> x = xs.to_vector();
    const std::vector<unsigned int> w = words.to_vector();
    for (unsigned int i = 0; i < n; ++i) {
      const unsigned int lid = i % c.local;
      const unsigned int index = c.form == index_form::neighbour ? (lid & 1u) ^ 1u
                                 : c.form == index_form::spread  ? (lid * 7 + 3) % c.width
                                 : c.form == index_form::fixed   ? c.width - 1
                                                                 : lid + 1000;
      const unsigned int from =
          i - lid + std::min((lid / c.width) * c.width + index, c.local - 1);
      ASSERT_EQ(x[i], x_of(from)) << i;
      ASSERT_EQ(w[3 * i], unsigned(flag_of(from))) << i;
      ASSERT_EQ(w[3 * i + 1], unsigned(wide_of(from))) << i;
      ASSERT_EQ(w[3 * i + 2], unsigned(wide_of(from) >> 32)) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ballots and votes.

constexpr unsigned int ballot_widths[] = {1, 8, 32, 64, 128};

// out: per thread the words of the ballots of every width in ballot_widths, in that order.
struct ballots : kernel<ballots> {
  void program() override {
    buffer_arg<unsigned int> flags, out;
    const gpu_type<unsigned int> i = global_id();
    const gpu_type<bool> b = flags[i] != 0u;
    unsigned int at = 0;
    for (unsigned int width : ballot_widths) {
      const std::vector<gpu_type<unsigned int>> words = ballot(b, width);
      for (const gpu_type<unsigned int>& w : words) out[i * 9u + at++] = w;
    }
  }
};

TEST_F(vote_runs, BallotsSetBitKOfWordIOfTheirBlockFromThreadBlockStartPlus32IPlusK) {
  const unsigned int local = 128, n = 2 * local;
  std::vector<unsigned int> flags(n);
  for (unsigned int i = 0; i < n; ++i) flags[i] = (i * 2654435761u >> 7) % 3 == 0;
  ballots k;
  k.set_local_size(d, local);
  k.set_global_size(d, n);
  buffer<unsigned int> f(d, flags), out(d, 9 * n);
  k.run(d, {&f, &out}).wait();
  const std::vector<unsigned int> got = out.to_vector();
  for (unsigned int i = 0; i < n; ++i) {
    unsigned int at = 0;
    for (unsigned int width : ballot_widths) {
      const unsigned int start = i & ~(width - 1);
      for (unsigned int word = 0; word < std::max(1u, width / 32); ++word) {
        unsigned int want = 0;
        for (unsigned int b = 0; b < std::min(32u, width); ++b)
          want |= flags[start + 32 * word + b] << b;
        ASSERT_EQ(got[9 * i + at++], want) << "thread " << i << " width " << width << " word " << word;
      }
    }
  }
}

// out: per thread all (bit 0) and any (bit 1) of its flag.
struct votes : kernel<votes> {
  void program() override {
    buffer_arg<unsigned int> flags, out;
    const gpu_type<unsigned int> i = global_id();
    const gpu_type<bool> b = flags[i] != 0u;
    out[i] = select(work_group_all(b), gpu_type<unsigned int>(1u), gpu_type<unsigned int>(0u)) +
             select(work_group_any(b), gpu_type<unsigned int>(2u), gpu_type<unsigned int>(0u));
  }
};

TEST_F(vote_runs, AllAndAnyVoteOverTheWorkGroup) {
  const unsigned int local = 64;
  // Groups: all true, one false, all false, one true.
  std::vector<unsigned int> flags(4 * local, 0);
  for (unsigned int t = 0; t < local; ++t) flags[t] = 1, flags[local + t] = t != 37;
  flags[3 * local + 5] = 1;
  votes k;
  k.set_local_size(d, local);
  k.set_global_size(d, 4 * local);
  buffer<unsigned int> f(d, flags), out(d, 4 * local);
  k.run(d, {&f, &out}).wait();
  const std::vector<unsigned int> got = out.to_vector();
  const unsigned int want[4] = {3, 2, 0, 2};
  for (unsigned int i = 0; i < 4 * local; ++i) ASSERT_EQ(got[i], want[i / local]) << i;
}

// out: per thread the sums over blocks of 8 and 64 and the inclusive and exclusive prefix sums
// (identity 7) over blocks of 32.
struct block_sums : kernel<block_sums> {
  void program() override {
    buffer_arg<unsigned int> in, out;
    const gpu_type<unsigned int> i = global_id();
    const gpu_type<unsigned int> x = in[i];
    out[4u * i] = impl::vote_reduce_add_uint(x, 8);
    out[4u * i + 1u] = impl::vote_reduce_add_uint(x, 64);
    out[4u * i + 2u] = impl::vote_scan_add_uint(x, true, 0, 32);
    out[4u * i + 3u] = impl::vote_scan_add_uint(x, false, 7, 32);
  }
};

TEST_F(vote_runs, SumsAndPrefixSumsOverBlocksWrap) {
  const unsigned int local = 64, n = 2 * local;
  std::vector<unsigned int> x(n);
  for (unsigned int i = 0; i < n; ++i) x[i] = i * 2654435761u;
  block_sums k;
  k.set_local_size(d, local);
  k.set_global_size(d, n);
  buffer<unsigned int> in(d, x), out(d, 4 * n);
  k.run(d, {&in, &out}).wait();
  const std::vector<unsigned int> got = out.to_vector();
  for (unsigned int i = 0; i < n; ++i) {
    auto sum = [&](unsigned int from, unsigned int to) {
      unsigned int s = 0;
      for (unsigned int k = from; k < to; ++k) s += x[k];
      return s;
    };
    const unsigned int b32 = i & ~31u;
    ASSERT_EQ(got[4 * i], sum(i & ~7u, (i & ~7u) + 8)) << i;
    ASSERT_EQ(got[4 * i + 1], sum(i & ~63u, (i & ~63u) + 64)) << i;
    ASSERT_EQ(got[4 * i + 2], sum(b32, i + 1)) << i;
    ASSERT_EQ(got[4 * i + 3], i == b32 ? 7u : sum(b32, i)) << i;
  }
}

}  // namespace
}  // namespace tamrix::test
