// WELL512 generators: seeding of the thread states, their buffer on the device's destroy list,
// and the kernel-side library against a host implementation of the recurrence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/rnd.hpp"
#include "bits/rundata.hpp"
#include "buffer_fixture.hpp"
#include "tamrix.hpp"
#include "tamrix_bits/rnd.hpp"

namespace rnd_test {
namespace {

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::ElementsAre;

using record = std::array<std::uint32_t, 16>;

// The thread states that seeding words s give R threads, from the standard library's
// minimal-standard generator.
std::vector<record> seeded_states(const std::vector<std::uint32_t>& s, std::size_t records) {
  std::minstd_rand lcg(s[0] % 2147483647u);  // a start of 0 becomes 1
  std::vector<record> out(records);
  for (record& r : out)
    for (std::size_t j = 0; j < 16; ++j) r[j] = std::uint32_t(lcg()) + s[j % s.size()];
  return out;
}

// WELL512a in its usual form, one thread.
struct well512_ref {
  record s;
  unsigned idx = 0;
  std::uint32_t next() {
    std::uint32_t a = s[idx], c = s[(idx + 13) & 15];
    const std::uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
    c = s[(idx + 9) & 15];
    c ^= c >> 11;
    a = s[idx] = b ^ c;
    const std::uint32_t d = a ^ ((a << 5) & 0xDA442D24u);
    idx = (idx + 15) & 15;
    a = s[idx];
    s[idx] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
    return s[idx];
  }
};

std::vector<std::uint32_t> flat(const std::vector<record>& records) {
  std::vector<std::uint32_t> w;
  for (const record& r : records) w.insert(w.end(), r.begin(), r.end());
  return w;
}

// ---------------------------------------------------------------------------------------------
// Seeding

TEST(WELL512Seed, WordsFollowTheMinimalStandardSequencePlusTheSeedWords) {
  struct seed_case {
    std::vector<std::uint32_t> s;
    std::size_t records;
  };
  const seed_case cases[] = {
      {{0}, 2},
      {{2147483647u}, 1},           // s[0] mod (2^31 - 1) is 0: the sequence starts at 1
      {{4294967294u}, 1},           // likewise
      {{1, 2, 3, 4, 5, 6, 7, 8}, 3},
      {{0xFFFFFFFFu, 7}, 2},        // the sums wrap modulo 2^32
      {{123456789u, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 2},
  };
  for (const seed_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(well512_seed_words(c.s.data(), std::uint32_t(c.s.size()), std::uint32_t(c.records)),
              flat(seeded_states(c.s, c.records)));
  }
  const std::uint32_t zero = 0;
  const std::vector<std::uint32_t> w = well512_seed_words(&zero, 1, 1);
  EXPECT_EQ(w[0], 48271u);
  EXPECT_EQ(w[1], std::uint32_t(48271ull * 48271ull % 2147483647ull));
  // 2^31 - 1 and 4294967294 start where 0 does (each word has its own seed word added).
  for (const std::uint32_t start : {2147483647u, 4294967294u}) {
    std::vector<std::uint32_t> v = well512_seed_words(&start, 1, 2);
    for (std::uint32_t& x : v) x -= start;
    EXPECT_EQ(v, well512_seed_words(&zero, 1, 2)) << start;
  }
}

TEST(WELL512Seed, TheRecordTableHasSixteenWordMembers) {
  const sitem_table_base& t = member_table<std::array<unsigned int, 16>>();
  ASSERT_EQ(t.count, 16u);
  EXPECT_EQ(t.size, 64u);
  for (std::uint32_t k = 0; k < 16; ++k) {
    EXPECT_EQ(t.entries[k].offset, 4 * k);
    EXPECT_EQ(t.entries[k].type, std::uint32_t(type_index_v<unsigned int>));
  }
  const sitem_table_base& holder = member_table<vecWELL512_state>();
  ASSERT_EQ(holder.count, 16u);
  EXPECT_EQ(holder.entries[15].offset, 15 * sizeof(void*));
}

// ---------------------------------------------------------------------------------------------
// Generators on a device of their own

struct callback_log {
  int calls = 0;
  tamrix_device_impl* device = nullptr;
  bool buffer_alive = false;
  WELL512_impl* g = nullptr;
};
int log_release(void* user, tamrix_device_impl* d) {
  auto* log = static_cast<callback_log*>(user);
  ++log->calls;
  log->device = d;
  log->buffer_alive = log->g->states && log->g->states->object();
  return 0;
}

struct WELL512Device : buffer_test::BufferTest {
  callback_log log;
  WELL512_impl* make(std::uint32_t threads) {
    device->default_global_size = threads;
    WELL512_impl* g = nullptr;
    EXPECT_EQ(tamrix_4E_well512_create(&g, device, &log, &log_release), 0) << tamrix_4_ex_what();
    log.g = g;
    return g;
  }
  std::vector<std::uint32_t> states(WELL512_impl* g) {
    EXPECT_EQ(tamrix_4E_rd_wait_all(device), 0);
    return flat(g->states->to_vector());
  }
};

TEST_F(WELL512Device, ANewGeneratorHasOneSeededStatePerDefaultThread) {
  const int refs = device->refcount.load();
  WELL512_impl* g = make(24);
  EXPECT_EQ(device->refcount.load(), refs);  // the states do not hold the device
  ASSERT_EQ(g->states->size(), 24u);
  EXPECT_EQ(g->seed.size(), 8u);
  EXPECT_EQ(states(g), flat(seeded_states(g->seed, 24)));
  EXPECT_EQ(g->use_count, 0);
  tamrix_4_delete_WELL512_impl(g);
  EXPECT_FALSE(device->destroy_list.linked());
  EXPECT_EQ(device->refcount.load(), refs);
}

TEST_F(WELL512Device, SeedingOverwritesEveryStateTheSameWayEachTime) {
  WELL512_impl* g = make(5);
  const std::vector<std::uint32_t> s = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(tamrix_4E_well512_setseed(g, s.data(), 8), 0);
  const std::vector<std::uint32_t> first = states(g);
  EXPECT_EQ(first, flat(seeded_states(s, 5)));
  const std::uint32_t other = 1;
  ASSERT_EQ(tamrix_4E_well512_setseed(g, &other, 1), 0);
  ASSERT_EQ(tamrix_4E_well512_setseed(g, s.data(), 8), 0);
  EXPECT_EQ(states(g), first);
  EXPECT_EQ(g->seed, s);
  tamrix_4_delete_WELL512_impl(g);
}

TEST_F(WELL512Device, SeedingWithoutWordsIsRefused) {
  WELL512_impl* g = make(2);
  const std::vector<std::uint32_t> before = g->seed;
  EXPECT_EQ(tamrix_4E_well512_setseed(g, nullptr, 0), 1);
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "error: a WELL512 generator needs at least one seed word.");
  EXPECT_EQ(g->seed, before);
  tamrix_4_delete_WELL512_impl(g);
}

TEST_F(WELL512Device, ReleasingTheDeviceCallsBackWhileTheStatesExistThenFreesThem) {
  WELL512_impl* g = make(4);
  const tamrix::WELL512 layer(tamrix::device{device});
  EXPECT_FALSE(layer.device_released());
  tamrix_device_impl* d = device;
  testing::internal::CaptureStderr();
  handle = tamrix_device();  // the last reference: the destroy walk runs
  EXPECT_TRUE(layer.device_released());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.device, d);
  EXPECT_TRUE(log.buffer_alive);
  EXPECT_EQ(g->states->object(), nullptr);
  // Without states seeding keeps the words only, and no library object can be made.
  const std::uint32_t s = 5;
  EXPECT_EQ(tamrix_4E_well512_setseed(g, &s, 1), 0);
  EXPECT_EQ(g->seed, std::vector<std::uint32_t>{5});
  tamrix_4_delete_WELL512_impl(g);
  EXPECT_EQ(log.calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Kernels

// Values of T as a buffer holds them (bool as unsigned char).
template <class T>
using stored_t = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;

// Each thread draws N values of T into out[id * N + k].
template <class T, unsigned N>
struct draw : tamrix::kernel<draw<T, N>> {
  explicit draw(tamrix::WELL512& g) : gen(&g) {}
  tamrix::WELL512* gen;
  void program() override {
    tamrix::buffer_arg<stored_t<T>> out;
    tamrix::WELL512lib rnd(*gen);
    const tamrix::gpu_type<unsigned int> base = tamrix::global_id() * N;
    for (unsigned k = 0; k < N; ++k)
      out[base + k] = tamrix::convert<stored_t<T>>(rnd.template next<T>());
  }
};

struct WELL512Kernels : testing::Test {
  tamrix::device d = tamrix::device::default_device();

  // Runs a draw kernel of local size l and global size g; its output.
  template <class T, unsigned N>
  std::vector<stored_t<T>> run(tamrix::WELL512& gen, unsigned l, unsigned g, int runs = 1) {
    draw<T, N> k(gen);
    k.set_local_size(d, l);
    k.set_global_size(d, g);
    tamrix::buffer<stored_t<T>> out(d, std::uint64_t(g) * N);
    std::vector<stored_t<T>> all;
    for (int r = 0; r < runs; ++r) {
      k.run(d, {&out}).wait();
      const std::vector<stored_t<T>> v = out.to_vector();
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  }
};

// The host generators of threads 0 .. g-1 seeded with s.
std::vector<well512_ref> references(const std::vector<std::uint32_t>& s, unsigned g) {
  std::vector<well512_ref> refs;
  for (const record& r : seeded_states(s, g)) refs.push_back(well512_ref{r});
  return refs;
}

TEST_F(WELL512Kernels, EveryThreadFollowsTheRecurrenceFromItsSeededState) {
  const unsigned dg = d.default_global_size();
  struct size_case {
    std::vector<std::uint32_t> seed;
    unsigned local, global;
  };
  const size_case cases[] = {
      {{1}, 8, 16},
      {{0xDEADBEEFu, 5, 6}, 16, 64},
      {{7, 7, 7, 7, 7, 7, 7, 7}, 4, 2 * dg},  // more threads than states: grown and reseeded
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.global);
    tamrix::WELL512 gen(d);
    gen.seed(c.seed);
    const std::vector<unsigned> got = run<unsigned, 20>(gen, c.local, c.global);
    std::vector<well512_ref> refs = references(c.seed, c.global);
    for (unsigned t = 0; t < c.global; ++t)
      for (unsigned k = 0; k < 20; ++k) ASSERT_EQ(got[t * 20 + k], refs[t].next()) << t << " " << k;
    EXPECT_EQ(gen.handle()->states->size(), std::max(dg, c.global));
    EXPECT_EQ(gen.handle()->use_count, 0);
  }
}

TEST_F(WELL512Kernels, TheStatesPersistBetweenRuns) {
  tamrix::WELL512 gen(d);
  gen.seed({42, 43});
  const unsigned g = 16;
  const std::vector<unsigned> got = run<unsigned, 16>(gen, 8, g, 2);
  std::vector<well512_ref> refs = references({42, 43}, g);
  for (int r = 0; r < 2; ++r)
    for (unsigned t = 0; t < g; ++t)
      for (unsigned k = 0; k < 16; ++k)
        ASSERT_EQ(got[r * g * 16 + t * 16 + k], refs[t].next()) << r << " " << t << " " << k;
  // Two full turns: the stored states are the host generators' states.
  const std::vector<record> stored = gen.handle()->states->to_vector();
  for (unsigned t = 0; t < g; ++t) EXPECT_EQ(stored[t], refs[t].s) << t;
}

// One thread's values of each type, made from the host generator's outputs as the kernels make
// them: narrow values are cut from the least significant bits of an output first, 64-bit values
// take the first output as their low half.
struct host_draw {
  well512_ref r;
  std::uint32_t reservoir = 0;
  unsigned bits = 0;

  std::uint32_t take(unsigned b) {
    if (bits < b) {
      reservoir = r.next();
      bits = 32;
    }
    const std::uint32_t v = reservoir & ((1u << b) - 1u);
    reservoir >>= b;
    bits -= b;
    return v;
  }
  std::uint64_t wide() {
    const std::uint64_t lo = r.next();
    return lo | std::uint64_t(r.next()) << 32;
  }
  template <class T, class W>
  static T bits_as(W w) {
    T v;
    std::memcpy(static_cast<void*>(&v), &w, sizeof v);
    return v;
  }
  template <class T>
  T value() {
    if constexpr (std::is_same_v<T, unsigned int> || std::is_same_v<T, int>)
      return bits_as<T>(r.next());
    else if constexpr (std::is_same_v<T, float>)
      return float(r.next()) * bits_as<float>(0x2F7FFFFFu);
    else if constexpr (std::is_same_v<T, unsigned long long> || std::is_same_v<T, long long>)
      return bits_as<T>(wide());
    else if constexpr (std::is_same_v<T, double>)
      return double(wide()) * bits_as<double>(0x3BEFFFFFFFFFFFFFull);
    else if constexpr (std::is_same_v<T, half_float::half>)
      return half_float::half(float(std::min(take(16), 65504u)) * 0x1p-16f);
    else if constexpr (std::is_same_v<T, bool>)
      return take(1) != 0;
    else
      return T(take(8 * sizeof(T)));
  }
};

template <class T, unsigned N>
struct type_case {
  using type = T;
  static constexpr unsigned n = N;
};

template <class C>
struct WELL512Types : WELL512Kernels {};
// Most draw past the end of a batch or of a word's bits; the others exactly one batch (16 words),
// which an optimised build stores as whole vectors.
using type_cases =
    testing::Types<type_case<int, 18>, type_case<float, 18>, type_case<unsigned long long, 9>,
                   type_case<long long, 9>, type_case<double, 9>, type_case<unsigned short, 34>,
                   type_case<short, 34>, type_case<half_float::half, 34>,
                   type_case<unsigned char, 40>, type_case<signed char, 40>, type_case<bool, 40>,
                   type_case<float, 16>, type_case<double, 8>, type_case<unsigned long long, 8>,
                   type_case<half_float::half, 32>>;
TYPED_TEST_SUITE(WELL512Types, type_cases);

TYPED_TEST(WELL512Types, ValuesAreCutFromTheOutputsBitExact) {
  using T = typename TypeParam::type;
  constexpr unsigned n = TypeParam::n;
  tamrix::WELL512 gen(this->d);
  gen.seed({2024, 11});
  const unsigned g = 8;
  const std::vector<stored_t<T>> got = this->template run<T, n>(gen, 4, g);
  const std::vector<well512_ref> refs = references({2024, 11}, g);
  for (unsigned t = 0; t < g; ++t) {
    host_draw h{refs[t]};
    for (unsigned k = 0; k < n; ++k) {
      const stored_t<T> want = h.template value<T>();
      ASSERT_EQ(std::memcmp(&got[t * n + k], &want, sizeof want), 0)
          << t << " " << k << ": " << +got[t * n + k] << " != " << +want;
      if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, half_float::half>) {
        ASSERT_GE(float(got[t * n + k]), 0.0f);
        ASSERT_LT(float(got[t * n + k]), 1.0f);
      }
    }
  }
}

// A half value from a word above the largest finite half stays below 1.
TEST_F(WELL512Kernels, HalfValuesOfTheLargestWordsStayBelowOne) {
  // A seed whose first thread's first output has a low half of 65520 or more (which would round
  // to infinity as a half).
  std::uint32_t seed = 1;
  while ((references({seed}, 1)[0].next() & 0xFFFFu) < 65520u) ++seed;
  tamrix::WELL512 gen(d);
  gen.seed({seed});
  const std::vector<half_float::half> got = run<half_float::half, 1>(gen, 4, 4);
  EXPECT_EQ(float(got[0]), 65504.0f * 0x1p-16f);
}

// Records every batch's count for a type index; takes all values of each batch.
struct count_batches : tamrix::kernel<count_batches> {
  count_batches(tamrix::WELL512& g, std::vector<int> types) : gen(&g), types(std::move(types)) {}
  tamrix::WELL512* gen;
  std::vector<int> types;
  std::vector<int> counts;
  void program() override {
    counts.clear();
    vecWELL512lib_impl* lib = nullptr;
    check(tamrix_4E_rnd_vecwell_create(&lib, gen->handle()));
    for (const int type : types) {
      int n = -1;
      check(tamrix_4E_well512_genvec(&n, lib, type));
      counts.push_back(n);
      for (int k = 0; k < n; ++k) {
        gpu_writer_base_impl* v = tamrix_4_gpu_type_uninit(type & ~1, 0);
        check(tamrix_4E_well512_genvec_extract(lib, v));
        tamrix_4_delete_gpu_writer_base_impl(v);
      }
    }
    tamrix_4_delete_vecWELL512lib_impl(lib);
  }
};

TEST_F(WELL512Kernels, EachBatchIsOneTurnOfTheState) {
  // Type index and values per batch; an odd index is the debug flavour of the even one.
  const std::pair<int, int> cases[] = {
      {type_index_v<unsigned int>, 16}, {type_index_v<int>, 16},
      {type_index_v<float>, 16},        {type_index_v<unsigned long long>, 8},
      {type_index_v<long long>, 8},     {type_index_v<double>, 8},
      {type_index_v<unsigned short>, 32}, {type_index_v<short>, 32},
      {type_index_v<half_float::half>, 32}, {type_index_v<unsigned char>, 64},
      {type_index_v<signed char>, 64},  {type_index_v<bool>, 512},
      {type_index_v<float> + 1, 16},
  };
  std::vector<int> types, want;
  for (const auto& [type, n] : cases) {
    types.push_back(type);
    want.push_back(n);
  }
  tamrix::WELL512 gen(d);
  count_batches k(gen, types);
  k.set_local_size(d, 4);
  k.set_global_size(d, 4);
  k.compile(d);
  EXPECT_EQ(k.counts, want);
  EXPECT_EQ(gen.handle()->use_count, 0);
}

// Draws inside a branch taken by the even threads and inside a loop of two rounds, then one after
// both: out[4t] the branch's value (0 where not taken), out[4t+1..2] the loop's, out[4t+3] the
// last.
struct draws_in_blocks : tamrix::kernel<draws_in_blocks> {
  explicit draws_in_blocks(tamrix::WELL512& g) : gen(&g) {}
  tamrix::WELL512* gen;
  void program() override {
    tamrix::buffer_arg<unsigned int> out;
    tamrix::WELL512lib rnd(*gen);
    const tamrix::gpu_type<unsigned int> id = tamrix::global_id();
    tamrix_if ((id & 1u) == 0u) {
      out[id * 4u] = rnd.next<unsigned int>();
    }
    tamrix::gpu_type<unsigned int> k = 0u;
    tamrix_while (k < 2u) {
      out[id * 4u + 1u + k] = rnd.next<unsigned int>();
      k = k + 1u;
    }
    out[id * 4u + 3u] = rnd.next<unsigned int>();
  }
};

TEST_F(WELL512Kernels, DrawsInsideBranchesAndLoopsStartBatchesOfTheirOwn) {
  tamrix::WELL512 gen(d);
  gen.seed({9, 8, 7});
  draws_in_blocks k(gen);
  k.set_local_size(d, 4);
  k.set_global_size(d, 8);
  tamrix::buffer<unsigned int> out(d, std::vector<unsigned int>(32, 0));
  k.run(d, {&out}).wait();
  const std::vector<unsigned int> got = out.to_vector();
  std::vector<well512_ref> refs = references({9, 8, 7}, 8);
  for (unsigned t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    // Every block records a batch of one turn (16 outputs) and uses its first value.
    const auto batch_first = [&] {
      const std::uint32_t v = refs[t].next();
      for (int i = 1; i < 16; ++i) refs[t].next();
      return v;
    };
    EXPECT_EQ(got[t * 4], t % 2 == 0 ? batch_first() : 0u);
    EXPECT_EQ(got[t * 4 + 1], batch_first());
    EXPECT_EQ(got[t * 4 + 2], batch_first());
    EXPECT_EQ(got[t * 4 + 3], batch_first());
  }
  EXPECT_EQ(gen.handle()->use_count, 0);
}

// Two library objects of one generator in one kernel.
struct two_libraries : tamrix::kernel<two_libraries> {
  explicit two_libraries(tamrix::WELL512& g) : gen(&g) {}
  tamrix::WELL512* gen;
  void program() override {
    tamrix::buffer_arg<unsigned int> out;
    tamrix::WELL512lib a(*gen);
    tamrix::WELL512lib b(*gen);
    out[tamrix::global_id()] = a.next<unsigned int>() ^ b.next<unsigned int>();
  }
};

TEST_F(WELL512Kernels, ASecondLibraryObjectWarnsAndWorks) {
  tamrix::WELL512 gen(d);
  gen.seed({3});
  two_libraries k(gen);
  k.set_local_size(d, 4);
  k.set_global_size(d, 4);
  tamrix::buffer<unsigned int> out(d, 4);
  testing::internal::CaptureStderr();
  k.run(d, {&out}).wait();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning =
      "TAMRIX: WARNING: WELL512 object used from more than one WELL512lib instance. This is "
      "usually not a good idea.\n";
  // Once for every write loop of the build, which makes both objects each time.
  ASSERT_FALSE(err.empty());
  std::string repeated;
  while (repeated.size() < err.size()) repeated += warning;
  EXPECT_EQ(err, repeated);
  // Both start from the same state: the same first value.
  EXPECT_THAT(out.to_vector(), testing::Each(0u));
}

TEST_F(WELL512Device, ALibraryObjectOfAGeneratorWithoutStatesIsRefused) {
  WELL512_impl* g = make(4);
  handle = tamrix_device();
  vecWELL512lib_impl* lib = nullptr;
  // The library object records kernel code: it is made while a kernel is recorded.
  tamrix_device_impl recording;
  recording.backend_id = backend_metal;
  set_current_build_device(&recording);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_rnd_vecwell_create(&lib, g), 1);
  testing::internal::GetCapturedStderr();
  set_current_build_device(nullptr);
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "error: the device of the WELL512 generator was released.");
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(g->use_count, 0);
  tamrix_4_delete_WELL512_impl(g);
}

// A batch asked for while the last one is still queued: the queued values give way.
struct early_batch : tamrix::kernel<early_batch> {
  explicit early_batch(tamrix::WELL512& g) : gen(&g) {}
  tamrix::WELL512* gen;
  int second = 0;
  void program() override {
    vecWELL512lib_impl* lib = nullptr;
    check(tamrix_4E_rnd_vecwell_create(&lib, gen->handle()));
    int n = 0;
    check(tamrix_4E_well512_genvec(&n, lib, type_index_v<float>));
    check(tamrix_4E_well512_genvec(&second, lib, type_index_v<unsigned int>));
    tamrix_4_delete_vecWELL512lib_impl(lib);
  }
};

TEST_F(WELL512Kernels, ABatchWhileValuesAreQueuedReplacesThem) {
  tamrix::WELL512 gen(d);
  early_batch k(gen);
  k.compile(d);
  EXPECT_EQ(k.second, 16);
  EXPECT_EQ(gen.handle()->use_count, 0);
}

// A kernel built before another kernel grew the states is refused rather than run on the
// released buffer.
TEST_F(WELL512Kernels, AKernelBuiltBeforeTheStatesGrewIsRefused) {
  tamrix::WELL512 gen(d);
  draw<unsigned, 4> small(gen);
  small.set_local_size(d, 4);
  small.set_global_size(d, 8);
  tamrix::buffer<unsigned> out(d, 8 * 4);
  small.run(d, {&out}).wait();
  (void)run<unsigned, 4>(gen, 4, 2 * d.default_global_size());
  try {
    small.run(d, {&out}).wait();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("a buffer the kernel binds itself was released"));
  }
}

}  // namespace
}  // namespace rnd_test
