// Kernels of the header layer whose results must not depend on optimisation: each runs on the
// Soft Metal default device once with TAMRIX_OPTIMIZE=0 and once with it on, against the host.
// Shifts and rotations by constant and computed counts of any size, operations whose constants
// cannot be folded, integer division faults, clamps with an empty range, half multiply-add, and
// local arrays reached through pointers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bits/ops/math.hpp"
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
    for (unsigned int c = 0; c < 8; ++c) {
      SCOPED_TRACE(c);
      buffer<int> out(d, 3);
      testing::internal::CaptureStderr();
      EXPECT_THROW(run(k, {&out, &in}, {c}), impl::EX::backend);
      const std::string err = testing::internal::GetCapturedStderr();
      // The error names the kernel by its own name and the fault.
      const std::string fault =
          c == 3 || c == 4 ? "integer division overflow" : "integer division by zero";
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

}  // namespace
}  // namespace tamrix::test
