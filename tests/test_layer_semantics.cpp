// Kernels of the header layer whose results must not depend on optimisation: each runs on the
// Soft Metal default device once with TAMRIX_OPTIMIZE=0 and once with it on, against the host.
// Shifts and rotations by constant and computed counts of any size, operations whose constants
// cannot be folded, integer division faults, clamps with an empty range, half multiply-add,
// local arrays reached through pointers, atomics on local arrays of one element type, one buffer
// bound to two arguments, and structures of narrow members in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bits/ops/math.hpp"
#include "softmetal/compiler_hooks.hpp"
#include "softmetal/test_hooks.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using ull = unsigned long long;

struct layer_semantics : testing::Test {
  device d = device::default_device();

  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // Calls check with a kernel built without and one built with optimisation (a kernel object of
  // its own for each setting: a kernel is built once per device).
  template <class K, class F>
  void both_ways(unsigned int local, unsigned int global, F check) {
    for (bool optimise : {false, true}) {
      SCOPED_TRACE(optimise ? "optimised" : "plain");
      setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1);
      K& k = *static_cast<K*>(kernels.emplace_back(new K).get());
      k.set_local_size(d, local);
      k.set_global_size(d, global);
      check(k);
    }
  }
  template <class K>
  void run(K& k, std::initializer_list<const tex_arg_base*> buffers,
           std::initializer_list<std::uint32_t> params = {}) {
    k.run(d, buffers, params).wait();
  }

  std::vector<std::unique_ptr<full_kernel>> kernels;
};

// ---------------------------------------------------------------------------------------------
// Shifts and rotations: the count works modulo the width of the value in bits, whatever the
// count's type and size, folded or run.

constexpr unsigned counts[] = {0, 3, 7, 8, 15, 16, 31, 32, 35, 63, 64, 67};

template <class T>
T host_shl(T v, ull n) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned w = 8 * sizeof(T);
  return T(U(ull(U(v)) << (n % w)));
}
template <class T>
T host_shr(T v, ull n) {
  constexpr unsigned w = 8 * sizeof(T);
  return T(v >> (n % w));
}
template <class T>
T host_rotate(T v, long long n) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned w = 8 * sizeof(T);
  const unsigned r = unsigned(ull(n) % w);
  const ull u = U(v);
  return T(U(r == 0 ? u : (u << r) | (u >> (w - r))));
}

// The values of one type: a constant and the same value computed at run time.
template <class T>
constexpr T shifted_value() {
  return T(std::is_signed_v<T> ? -0x5a5a5a5a5a5a5a5bll : 0xa5a5a5a5a5a5a5a5ull);
}

template <class T>
void record_shifts(buffer_arg<ull>& out, unsigned& at, const gpu_type<unsigned int>& zero) {
  const gpu_type<T> c(shifted_value<T>());
  const gpu_type<T> x = c + convert<T>(zero);
  const gpu_type<int> run_zero = convert<int>(zero);
  for (unsigned n : counts) {
    const gpu_type<T> results[] = {
        c << n, c >> n, x << n, x >> n,
        // counts of the value's own type, constant and computed
        c << gpu_type<T>(T(n)), x >> (gpu_type<T>(T(n)) + convert<T>(zero)),
        // a computed int count
        x << (run_zero + int(n)),
        rotate(c, gpu_type<unsigned int>(n)), rotate(x, gpu_type<unsigned int>(n) + zero),
        rotate(c, gpu_type<int>(-int(n))), rotate(x, run_zero - int(n))};
    for (const gpu_type<T>& r : results) out[at++] = convert<ull>(r);
  }
}

template <class T>
void expect_shifts(const std::vector<ull>& got, unsigned& at, const char* type) {
  const T v = shifted_value<T>();
  for (unsigned n : counts) {
    const T want[] = {host_shl(v, n),    host_shr(v, n),    host_shl(v, n),
                      host_shr(v, n),    host_shl(v, T(n)), host_shr(v, T(n)),
                      host_shl(v, n),    host_rotate(v, n), host_rotate(v, n),
                      host_rotate(v, -int(n)), host_rotate(v, -int(n))};
    for (std::size_t i = 0; i < std::size(want); ++i, ++at)
      EXPECT_EQ(got[at], ull(want[i])) << type << " count " << n << " result " << i;
  }
}

struct shifts_and_rotations : kernel<shifts_and_rotations> {
  void program() override {
    buffer_arg<ull> out;
    buffer_arg<unsigned int> in;
    const gpu_type<unsigned int> zero = in[0u];
    unsigned at = 0;
    record_shifts<long long>(out, at, zero);
    record_shifts<int>(out, at, zero);
    record_shifts<short>(out, at, zero);
    record_shifts<signed char>(out, at, zero);
    record_shifts<ull>(out, at, zero);
    record_shifts<unsigned int>(out, at, zero);
    record_shifts<unsigned short>(out, at, zero);
    record_shifts<unsigned char>(out, at, zero);
  }
};

TEST_F(layer_semantics, ShiftsAndRotationsTakeTheirCountModuloTheWidth) {
  const std::size_t n = 8 * std::size(counts) * 11;
  both_ways<shifts_and_rotations>(1, 1, [&](shifts_and_rotations& k) {
    buffer<ull> out(d, n);
    buffer<unsigned int> in(d, std::vector<unsigned int>{0});
    run(k, {&out, &in});
    const std::vector<ull> got = out.to_vector();
    unsigned at = 0;
    expect_shifts<long long>(got, at, "long long");
    expect_shifts<int>(got, at, "int");
    expect_shifts<short>(got, at, "short");
    expect_shifts<signed char>(got, at, "signed char");
    expect_shifts<ull>(got, at, "unsigned long long");
    expect_shifts<unsigned int>(got, at, "unsigned int");
    expect_shifts<unsigned short>(got, at, "unsigned short");
    expect_shifts<unsigned char>(got, at, "unsigned char");
    EXPECT_EQ(at, n);
  });
}

// ---------------------------------------------------------------------------------------------
// Operations of constants that have no host fold run in the kernel.

struct unfoldable : kernel<unfoldable> {
  void program() override {
    buffer_arg<int> out;
    out[0u] = !gpu_type<int>(5);
    out[1u] = gpu_type<int>(5) && 1;
    out[2u] = gpu_type<int>(0) || gpu_type<int>(0);
    out[3u] = convert<int>(gpu_type<bool>(true) & gpu_type<bool>(false));
    out[4u] = convert<int>(~gpu_type<bool>(true));
    out[5u] = convert<int>(gpu_type<bool>(true) | gpu_type<bool>(false));
    out[6u] = !gpu_type<int>(0);
  }
};

TEST_F(layer_semantics, OperationsWithoutAHostFoldRunInTheKernel) {
  both_ways<unfoldable>(1, 1, [&](unfoldable& k) {
    buffer<int> out(d, 7);
    run(k, {&out});
    EXPECT_EQ(out.to_vector(), (std::vector<int>{0, 1, 0, 0, 1, 1, 1}));
  });
}

// Math functions of constants the host has no value for (and one it has) build and run.

struct constant_math : kernel<constant_math> {
  void program() override {
    namespace api = impl::interface;
    buffer_arg<float> out;
    const gpu_type<float> hundred(100.0f), one(1.0f), eight(8.0f), minus(-2.5f);
    const auto recorded = [](auto&& record) {
      gpu_type<float> r;
      EXPECT_EQ(record(r.handle()), 0);
      return r;
    };
    out[0u] = recorded([&](auto* r) { return api::tamrix_4E_math(r, hundred.handle(), "log10"); });
    out[1u] = floor(minus);
    out[2u] = recorded(
        [&](auto* r) { return api::tamrix_4E_math2(r, one.handle(), one.handle(), "atan2"); });
    out[3u] = recorded([&](auto* r) {
      return api::tamrix_4E_math_pow_int_uint_floating_point(r, eight.handle(), 1, 3);
    });
  }
};

TEST_F(layer_semantics, MathOfConstantsWithoutAHostValueRuns) {
  both_ways<constant_math>(1, 1, [&](constant_math& k) {
    buffer<float> out(d, 4);
    run(k, {&out});
    const std::vector<float> got = out.to_vector();
    EXPECT_FLOAT_EQ(got[0], 2.0f);
    EXPECT_EQ(got[1], -3.0f);
    EXPECT_FLOAT_EQ(got[2], 0.785398163f);
    EXPECT_FLOAT_EQ(got[3], 2.0f);
  });
}

// ---------------------------------------------------------------------------------------------
// Integer division faults: the case chosen by the parameter divides, and the run ends with the
// division error whether its operands were folded to constants or not.

struct divisions : kernel<divisions> {
  divisions() : kernel(1) {}
  void program() override {
    buffer_arg<int> out;
    buffer_arg<unsigned int> in;
    const gpu_type<unsigned int> which = param(0);
    const gpu_type<int> seven(7), zero(0), minus_one(-1);
    const gpu_type<int> smallest(std::numeric_limits<int>::min());
    const gpu_type<int> computed_zero = seven - seven;
    unsigned int c = 0;
    const auto when = [&](auto&& divide) {
      tamrix_if (which == c) {
        divide();
      }
      ++c;
    };
    when([&] { out[0u] = seven / zero; });
    when([&] { out[0u] = seven % zero; });
    when([&] { out[0u] = seven / computed_zero; });
    when([&] { out[0u] = smallest / minus_one; });
    when([&] { out[0u] = smallest % minus_one; });
    when([&] { out[0u] = convert<int>(gpu_type<unsigned int>(7u) / gpu_type<unsigned int>(0u)); });
    when([&] { out[0u] = convert<int>(gpu_type<short>(7) / gpu_type<short>(0)); });
    when([&] { out[0u] = convert<int>(gpu_type<long long>(7) % gpu_type<long long>(0)); });
    const gpu_type<long long> smallest64(std::numeric_limits<long long>::min()), minus_one64(-1);
    when([&] { out[0u] = convert<int>(smallest64 / minus_one64); });
    when([&] { out[0u] = convert<int>(smallest64 % minus_one64); });
    // A divisor read at run time, guarded: never divides by zero.
    const gpu_type<int> divisor = convert<int>(in[0u]);
    tamrix_if (divisor != 0) {
      out[1u] = seven / divisor;
    }
    // The narrow types divide in int: the most negative short divided by -1 gives itself.
    out[2u] = convert<int>(gpu_type<short>(-32768) / gpu_type<short>(-1));
  }
};

TEST_F(layer_semantics, IntegerDivisionByZeroEndsTheRunInBothModes) {
  both_ways<divisions>(1, 1, [&](divisions& k) {
    buffer<unsigned int> in(d, std::vector<unsigned int>{0});
    for (unsigned int c = 0; c < 10; ++c) {
      SCOPED_TRACE(c);
      buffer<int> out(d, 3);
      testing::internal::CaptureStderr();
      EXPECT_THROW(run(k, {&out, &in}, {c}), impl::EX::backend);
      const std::string err = testing::internal::GetCapturedStderr();
      // The error names the kernel by its own name and the fault.
      const bool overflow = c == 3 || c == 4 || c == 8 || c == 9;
      const std::string fault = overflow ? "integer division overflow" : "integer division by zero";
      EXPECT_NE(err.find("kernel tamrix::test::(anonymous namespace)::divisions: " + fault),
                std::string::npos)
          << err;
    }
    buffer<int> out(d, 3);
    run(k, {&out, &in}, {100u});
    const std::vector<int> got = out.to_vector();
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], -32768);
  });
}

// ---------------------------------------------------------------------------------------------
// clamp(x, lo, hi) is min(max(x, lo), hi): a range with lo above hi gives hi.

struct clamps : kernel<clamps> {
  void program() override {
    buffer_arg<int> out;
    buffer_arg<int> in;
    const gpu_type<int> x = in[0u], lo = in[1u], hi = in[2u];
    out[0u] = clamp(gpu_type<int>(5), gpu_type<int>(7), gpu_type<int>(3));
    out[1u] = clamp(x, lo, hi);
    out[2u] = convert<int>(clamp(gpu_type<unsigned int>(9u), gpu_type<unsigned int>(7u),
                                 gpu_type<unsigned int>(3u)));
    out[3u] = convert<int>(clamp(gpu_type<long long>(1), gpu_type<long long>(7),
                                 gpu_type<long long>(3)));
    out[4u] = convert<int>(clamp(gpu_type<short>(5), gpu_type<short>(7), gpu_type<short>(3)));
  }
};

TEST_F(layer_semantics, ClampWithLowAboveHighGivesHigh) {
  both_ways<clamps>(1, 1, [&](clamps& k) {
    buffer<int> out(d, 5), in(d, std::vector<int>{5, 7, 3});
    run(k, {&out, &in});
    EXPECT_EQ(out.to_vector(), (std::vector<int>{3, 3, 3, 3, 3}));
  });
}

// ---------------------------------------------------------------------------------------------
// Half arithmetic rounds every operation to half: a * b + c rounds the product first, fused by
// the optimiser or not. (1 + 2^-10) * (1 + 2^-7) + 1 gives 2.0078125 so, 2.009765625 with the
// product unrounded.

struct half_multiply_add : kernel<half_multiply_add> {
  void program() override {
    using half = half_float::half;
    buffer_arg<float> out;
    buffer_arg<float> in;
    const gpu_type<half> a = convert<half>(in[0u]), b = convert<half>(in[1u]),
                         c = convert<half>(in[2u]);
    out[0u] = convert<float>(a * b + c);
  }
};

TEST_F(layer_semantics, HalfMultiplyAddRoundsTheProduct) {
  both_ways<half_multiply_add>(1, 1, [&](half_multiply_add& k) {
    buffer<float> out(d, 1), in(d, std::vector<float>{1.0009765625f, 1.0078125f, 1.0f});
    run(k, {&out, &in});
    EXPECT_EQ(out.to_vector()[0], 2.0078125f);
  });
}

// ---------------------------------------------------------------------------------------------
// A local or private array reached only through a pointer keeps its range after the array object
// is gone: a later array of the same type gets other elements.

constexpr unsigned int pointer_local = 8;

struct arrays_behind_pointers : kernel<arrays_behind_pointers> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> l = local_id();
    gpu_type<unsigned int*, memory::threadgroup> shared;
    gpu_type<unsigned int*, memory::thread> own;
    {
      local_array<unsigned int> a(pointer_local);
      private_array<unsigned int> p(1);
      shared = a.data();
      own = p.data();
    }
    local_array<unsigned int> later(pointer_local);
    private_array<unsigned int> later_own(1);
    shared[convert<int>(l)] = global_id() + 1u;
    *own = global_id() + 2u;
    later[l] = 1000u;
    later_own[0u] = 2000u;
    barrier();
    out[global_id()] = shared[convert<int>((l + 1u) % pointer_local)] * 10000u + *own;
  }
};

TEST_F(layer_semantics, ArraysReachedThroughPointersKeepTheirElements) {
  both_ways<arrays_behind_pointers>(pointer_local, 2 * pointer_local,
                                    [&](arrays_behind_pointers& k) {
    buffer<unsigned int> out(d, 2 * pointer_local);
    run(k, {&out});
    const std::vector<unsigned int> got = out.to_vector();
    for (unsigned int t = 0; t < 2 * pointer_local; ++t) {
      const unsigned int g = t / pointer_local, next = g * pointer_local + (t + 1) % pointer_local;
      EXPECT_EQ(got[t], (next + 1) * 10000u + t + 2) << t;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Atomics on local arrays of one element type address their own array, though the arrays share
// one block of threadgroup memory: three unsigned int arrays and two int arrays, every operation
// on each of them. Each element starts at its own value, operation j works on element j, the old
// values and then every element go to the output.

constexpr unsigned int atomic_ops = 8;  // add, and, or, xor, min, max, exchange, compare-exchange

template <class T>
T atomic_start(unsigned int array, unsigned int j) {
  return T((std::is_signed_v<T> ? -1 : 1) * int(0x100 * (array + 1) + 0x11 * j));
}
template <class T>
T atomic_operand(unsigned int array, unsigned int j) {
  return T(0x35 + 0x10 * array + j);
}

template <class T, std::size_t N>
void atomics_on(const std::array<const local_array<T>*, N>& arrays, const buffer_arg<T>& out) {
  for (unsigned int a = 0; a < N; ++a)
    for (unsigned int j = 0; j < atomic_ops; ++j) (*arrays[a])[j] = atomic_start<T>(a, j);
  barrier();
  unsigned int o = 0;
  for (unsigned int a = 0; a < N; ++a) {
    const local_array<T>& x = *arrays[a];
    const auto w = [&](unsigned int j) { return gpu_type<T>(atomic_operand<T>(a, j)); };
    out[o++] = atomic_add(x[0u], w(0));
    out[o++] = atomic_and(x[1u], w(1));
    out[o++] = atomic_or(x[2u], w(2));
    out[o++] = atomic_xor(x[3u], w(3));
    out[o++] = atomic_min(x[4u], w(4));
    out[o++] = atomic_max(x[5u], w(5));
    out[o++] = atomic_exchange(x[6u], w(6));
    out[o++] = atomic_compare_exchange(x[7u], gpu_type<T>(atomic_start<T>(a, 7)), w(7));
  }
  barrier();
  for (unsigned int a = 0; a < N; ++a)
    for (unsigned int j = 0; j < atomic_ops; ++j) out[o++] = (*arrays[a])[j];
}

// The values atomics_on writes for N arrays.
template <class T>
std::vector<T> atomics_expected(unsigned int n) {
  std::vector<T> old, now;
  for (unsigned int a = 0; a < n; ++a)
    for (unsigned int j = 0; j < atomic_ops; ++j) {
      const T e = atomic_start<T>(a, j), w = atomic_operand<T>(a, j);
      const T after[atomic_ops] = {T(e + w), T(e & w),         T(e | w),         T(e ^ w),
                                   std::min(e, w), std::max(e, w), w, w};
      old.push_back(e);
      now.push_back(after[j]);
    }
  old.insert(old.end(), now.begin(), now.end());
  return old;
}

struct local_atomics : kernel<local_atomics> {
  void program() override {
    buffer_arg<unsigned int> words;
    buffer_arg<int> ints;
    local_array<unsigned int> first(atomic_ops), second(atomic_ops), third(atomic_ops);
    local_array<int> fourth(atomic_ops), fifth(atomic_ops);
    atomics_on<unsigned int, 3>({&first, &second, &third}, words);
    atomics_on<int, 2>({&fourth, &fifth}, ints);
  }
};

TEST_F(layer_semantics, AtomicsOnLocalArraysAddressTheirOwnArray) {
  both_ways<local_atomics>(1, 1, [&](local_atomics& k) {
    buffer<unsigned int> words(d, 2 * 3 * atomic_ops);
    buffer<int> ints(d, 2 * 2 * atomic_ops);
    run(k, {&words, &ints});
    EXPECT_EQ(words.to_vector(), atomics_expected<unsigned int>(3));
    EXPECT_EQ(ints.to_vector(), atomics_expected<int>(2));
  });
}

// ---------------------------------------------------------------------------------------------
// One buffer bound to two arguments: the kernel reads and writes it in program order, as one
// memory. A load after a store through the other argument sees the store, and two loads around
// it are not one.

struct store_then_copy : kernel<store_then_copy> {
  void program() override {
    buffer_arg<unsigned int> a;
    buffer_arg<unsigned int> b;
    buffer_arg<unsigned int> c;
    for (auto& i : range(global_id(), 8u, global_size())) {
      b[i] = a[i] + 1u;
      c[i] = a[i];
    }
  }
};

// Each pair of elements: the first gets the second, then the second gets the first (which is by
// then the second as well).
struct pair_copy : kernel<pair_copy> {
  void program() override {
    buffer_arg<unsigned int> a;
    buffer_arg<unsigned int> b;
    for (auto& p : range(global_id(), 4u, global_size())) {
      b[2u * p] = a[2u * p + 1u];
      b[2u * p + 1u] = a[2u * p];
    }
  }
};

TEST_F(layer_semantics, OneBufferBoundToTwoArgumentsIsOneMemory) {
  const std::vector<unsigned int> start{10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<unsigned int> plus_one{11, 21, 31, 41, 51, 61, 71, 81};
  both_ways<store_then_copy>(4, 4, [&](store_then_copy& k) {
    // Distinct buffers first: the form for one memory is another (its key differs), and the
    // plain form stays the form of distinct buffers.
    for (int round = 0; round < 2; ++round) {
      buffer<unsigned int> a(d, start), b(d, 8), c(d, 8);
      run(k, {&a, &b, &c});
      EXPECT_EQ(b.to_vector(), plus_one);
      EXPECT_EQ(c.to_vector(), start);
      buffer<unsigned int> x(d, start), y(d, 8);
      run(k, {&x, &x, &y});
      EXPECT_EQ(x.to_vector(), plus_one);
      EXPECT_EQ(y.to_vector(), plus_one);
    }
  });
  both_ways<pair_copy>(4, 4, [&](pair_copy& k) {
    buffer<unsigned int> a(d, std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 7, 8});
    run(k, {&a, &a});
    EXPECT_EQ(a.to_vector(), (std::vector<unsigned int>{2, 2, 4, 4, 6, 6, 8, 8}));
  });
}

// A call over one memory compiles only the form it runs: the plain form is compiled by the first
// call that runs it, or by compile(). A failed compile there fails that call, and each later call
// tries again, failing the same way, rather than running a form that was never compiled.
TEST_F(layer_semantics, ACallOverOneMemoryCompilesOnlyTheFormItRuns) {
  // Forms made for the device: compiled, or loaded from the shader cache.
  const auto forms = [] {
    const softmetal::test::compiler_counters c = softmetal::test::compiler_stats();
    return c.compiler_runs + c.cache_hits;
  };
  const std::vector<unsigned int> start{10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<unsigned int> plus_one{11, 21, 31, 41, 51, 61, 71, 81};
  const auto shared_call = [&](store_then_copy& k) {
    buffer<unsigned int> x(d, start), y(d, 8);
    run(k, {&x, &x, &y});
    EXPECT_EQ(x.to_vector(), plus_one);
    EXPECT_EQ(y.to_vector(), plus_one);
  };
  const auto distinct_call = [&](store_then_copy& k) {
    buffer<unsigned int> a(d, start), b(d, 8), c(d, 8);
    run(k, {&a, &b, &c});
    EXPECT_EQ(b.to_vector(), plus_one);
    EXPECT_EQ(c.to_vector(), start);
  };
  // After the first call: the plain form is made by the next call, by compile(), or fails to
  // compile in the next two calls.
  enum class then { call, compile, fails };
  for (const then next : {then::call, then::compile, then::fails}) {
    SCOPED_TRACE(int(next));
    store_then_copy k;
    k.set_local_size(d, 4);
    k.set_global_size(d, 4);
    const std::uint64_t before = forms();
    shared_call(k);
    EXPECT_EQ(forms(), before + 1) << "the form for one memory alone";
    if (next == then::compile) {
      k.compile(d);
      EXPECT_EQ(forms(), before + 2) << "compile() makes the plain form";
    }
    if (next == then::fails) {
      std::string first;
      for (int attempt = 0; attempt < 2; ++attempt) {
        softmetal::test::fail_next_library_creation();
        std::string text = "<no exception>";
        try {
          distinct_call(k);
        } catch (const impl::EX::syntax& e) {
          text = e.what();
        }
        EXPECT_EQ(text.rfind("Compilation of kernel '", 0), 0u) << text;
        if (attempt == 0) first = text;
        EXPECT_EQ(text, first);
      }
      // The message ends " Its source is in <path>.": the kept source goes with the test.
      const std::string lead = " Its source is in ";
      const auto at = first.find(lead);
      if (at != std::string::npos) {
        const auto from = at + lead.size();
        std::remove(first.substr(from, first.size() - from - 1).c_str());
      }
      softmetal::test::reset_hooks();
    }
    distinct_call(k);
    EXPECT_EQ(forms(), before + 2) << "the plain form, made once";
    shared_call(k);
    distinct_call(k);
    EXPECT_EQ(forms(), before + 2) << "both forms kept";
  }
}

// ---------------------------------------------------------------------------------------------
// Structures with members of 1, 2, 4 and 8 bytes lie in buffers and in local and private arrays
// as on the host. Each thread writes its record changed member by member, a neighbour's record
// passed through a local array, and its own record passed through a private array.

template <template <class> class V>
struct byte_record {  // read and written in bytes
  V<unsigned char> tag;
  V<signed char> small;
  V<short> medium;
  V<float> value;
  V<long long> big;
  V<bool> flag;
  V<unsigned short> count;
};
template <template <class> class V>
struct short_record {  // read and written in 16-bit elements
  V<short> low;
  V<double> precise;
  V<unsigned short> high;
  V<int> whole;
};
static_assert(std::is_same_v<impl::memory_element_t<byte_record<host>>, unsigned char>);
static_assert(std::is_same_v<impl::memory_element_t<short_record<host>>, unsigned short>);

template <template <class> class V, class R>
void change(byte_record<V>& o, const R& r) {
  o.tag = r.tag + (unsigned char)(1);
  o.small = r.small - (signed char)(3);
  o.medium = r.medium * (short)(2);
  o.value = r.value + 0.5f;
  o.big = r.big - 1000000007ll;
  o.flag = !r.flag;
  o.count = r.count + (unsigned short)(7);
}
template <template <class> class V, class R>
void change(short_record<V>& o, const R& r) {
  o.low = r.low - (short)(1);
  o.precise = r.precise * 2.0;
  o.high = r.high + (unsigned short)(1);
  o.whole = r.whole + 5;
}

template <template <template <class> class> class S>
void record_passes(const buffer_arg<S<host>>& in, const buffer_arg<S<host>>& out) {
  const gpu_type<unsigned int> i = global_id();
  S<gpu>& changed = out[3u * i];
  change(changed, in[i]);
  local_array<S<host>> shared(4);
  shared[local_id()] = in[i];
  barrier(shared);
  out[3u * i + 1u] = shared[(local_id() + 1u) % 4u];
  private_array<S<host>> own(2);
  own[1u] = in[i];
  own[0u] = own[1u];
  out[3u * i + 2u] = own[0u];
}

struct record_round_trips : kernel<record_round_trips> {
  void program() override {
    buffer_arg<byte_record<host>> bytes_in;
    buffer_arg<byte_record<host>> bytes_out;
    buffer_arg<short_record<host>> shorts_in;
    buffer_arg<short_record<host>> shorts_out;
    record_passes(bytes_in, bytes_out);
    record_passes(shorts_in, shorts_out);
  }
};

bool same(const byte_record<host>& a, const byte_record<host>& b) {
  return a.tag == b.tag && a.small == b.small && a.medium == b.medium && a.value == b.value &&
         a.big == b.big && a.flag == b.flag && a.count == b.count;
}
bool same(const short_record<host>& a, const short_record<host>& b) {
  return a.low == b.low && a.precise == b.precise && a.high == b.high && a.whole == b.whole;
}

template <class R>
void expect_passes(const std::vector<R>& in, const std::vector<R>& out) {
  ASSERT_EQ(out.size(), 3 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    R changed;
    change(changed, in[i]);
    EXPECT_TRUE(same(out[3 * i], changed));
    EXPECT_TRUE(same(out[3 * i + 1], in[(i + 1) % in.size()]));
    EXPECT_TRUE(same(out[3 * i + 2], in[i]));
  }
}

TEST_F(layer_semantics, StructuresOfNarrowMembersLieInMemoryAsOnTheHost) {
  std::vector<byte_record<host>> bytes(4);
  std::vector<short_record<host>> shorts(4);
  for (int i = 0; i < 4; ++i) {
    bytes[i].tag = (unsigned char)(250 + i);
    bytes[i].small = (signed char)(-126 + i);
    bytes[i].medium = (short)(-1000 * i - 7);
    bytes[i].value = 1.25f * float(i) - 3.0f;
    bytes[i].big = -0x123456789abll * (i + 1);
    bytes[i].flag = i % 2 == 0;
    bytes[i].count = (unsigned short)(65530 + i);
    shorts[i].low = (short)(-32768 + i);
    shorts[i].precise = 0.1 * (i + 1);
    shorts[i].high = (unsigned short)(65534 + i);
    shorts[i].whole = -5 * i + 0x7ffffff0;
  }
  EXPECT_EQ(sizeof(byte_record<host>), 24u);
  both_ways<record_round_trips>(4, 4, [&](record_round_trips& k) {
    buffer<byte_record<host>> bytes_in(d, bytes), bytes_out(d, 12);
    buffer<short_record<host>> shorts_in(d, shorts), shorts_out(d, 12);
    run(k, {&bytes_in, &bytes_out, &shorts_in, &shorts_out});
    expect_passes(bytes, bytes_out.to_vector());
    expect_passes(shorts, shorts_out.to_vector());
  });
}

}  // namespace
}  // namespace tamrix::test
