// Small fixed kernels reduced from random kernels that failed: each runs unoptimised and
// optimised on Soft Metal and must give what the host computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

struct reduced_kernels : testing::Test {
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // A new K, built unoptimised or optimised, run on 2 work-groups of 8 threads with args.
  template <class K>
  void run_with(bool optimise, std::initializer_list<const tex_arg_base*> args) {
    setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1);
    K k;
    k.set_local_size(d, 8);
    k.set_global_size(d, 16);
    k.run(d, args).wait();
  }

  // K run with one buffer of as many elements of T as want has: the buffer afterwards.
  template <class K, class T = unsigned int>
  std::vector<T> run(bool optimise, std::size_t size) {
    buffer<T> out(d, size);
    run_with<K>(optimise, {&out});
    return out.to_vector();
  }

  // K gives want both ways.
  template <class K, class T = unsigned int>
  void expect(const std::vector<T>& want) {
    for (bool optimise : {false, true}) {
      SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
      EXPECT_EQ((run<K, T>(optimise, want.size())), want);
    }
  }

  device d = device::default_device();
};

std::vector<unsigned int> of_threads(unsigned int (*f)(unsigned int)) {
  std::vector<unsigned int> v;
  for (unsigned int t = 0; t < 16; ++t) v.push_back(f(t));
  return v;
}

// A variable assigned its own value in a block nested in the one that declared it, after a read:
// the copy was scheduled both before and after the read, and the build ended the process.
struct self_assignment : kernel<self_assignment> {
  void program() override {
    buffer_arg<unsigned int> out;
    gpu_type<unsigned int> w = global_id() + 5u;
    gpu_type<bool> seen = false;
    tamrix_if (global_id() < 12u) {
      seen = w != 4u;
      w = w;
    }
    gpu_type<unsigned int> n = 3u;
    tamrix_while (n != 0u) {
      n = n - 1u;
      w = w + 1u;
      w = w;
    }
    out[global_id()] = select(seen, w, w + 100u);
  }
};

TEST_F(reduced_kernels, AVariableAssignedItselfInANestedBlockKeepsItsValue) {
  expect<self_assignment>(of_threads([](unsigned int t) { return t + 8 + (t < 12 ? 0 : 100); }));
}

// A second break or continue after the first one in the same block: the blocks around the dead
// rest were closed out of order and the build ended the process.
struct exits_in_a_row : kernel<exits_in_a_row> {
  void program() override {
    buffer_arg<unsigned int> out;
    gpu_type<unsigned int> n = 0u;
    for (auto& i : range(2u, 9u, 2u)) {
      tamrix_if (i == 4u) {
        gpu_continue();
        gpu_break();
        n = n + 100u;
      }
      tamrix_if (i > global_id() % 8u + 3u) {
        gpu_break();
        gpu_break();
      }
      n = n + i;
    }
    out[global_id()] = n;
  }
};

TEST_F(reduced_kernels, ABreakAfterABreakOrContinueChangesNothing) {
  // i = 2, 4 (skipped), 6, 8 while i <= t % 8 + 3.
  expect<exits_in_a_row>(of_threads([](unsigned int t) {
    unsigned int n = 0;
    for (unsigned int i = 2; i < 9; i += 2) {
      if (i == 4) continue;
      if (i > t % 8 + 3) break;
      n += i;
    }
    return n;
  }));
}

// A flag loop whose body ends in an if that continues and an else that breaks: the loop's next
// condition was recorded in the block of the else's rest, skipped after the continue, and the
// loop went on past its end (with a constant condition for ever).
struct continue_or_break : kernel<continue_or_break> {
  void program() override {
    buffer_arg<unsigned int> out;
    gpu_type<unsigned int> c = global_id() % 4u + 3u;
    gpu_type<unsigned int> n = 0u;
    tamrix_while (c != 0u) {
      c = c - 1u;
      tamrix_if (c < 100u) {
        n = n + 1u;
        gpu_continue();
      } tamrix_else {
        gpu_break();
      }
      n = n + 1000u;
    }
    gpu_type<unsigned int> k = 2u;
    tamrix_while (k != 0u && gpu_type<bool>(true)) {
      k = k - 1u;
      tamrix_if (gpu_type<bool>(true)) {
        gpu_continue();
      } tamrix_else {
        gpu_break();
      }
    }
    out[global_id()] = n * 100u + c * 10u + k;
  }
};

TEST_F(reduced_kernels, AContinueBeforeAnElseThatBreaksTakesTheNextCondition) {
  expect<continue_or_break>(of_threads([](unsigned int t) { return (t % 4 + 3) * 100; }));
}

// Flag loops whose bodies end in an unconditional break or continue, with a division in the
// condition: the next condition was recorded inside the block of the body's dead rest, where a
// division that may fault stays, and read outside it; the kernel did not compile either way.
struct division_after_an_exit : kernel<division_after_an_exit> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> t = global_id();
    gpu_type<unsigned int> n = t % 5u + 3u;
    tamrix_while (gpu_type<unsigned int>(40u) % n > 1u) {
      n = n - 1u;
      gpu_break();
    }
    gpu_type<unsigned int> k = t % 4u + 1u;
    gpu_type<unsigned int> m = 0u;
    tamrix_while (k != 0u && (t + 30u) / (k + 1u) > 6u) {
      k = k - 1u;
      m = m + 1u;
      gpu_continue();
    }
    out[t] = n * 100u + k * 10u + m;
  }
};

TEST_F(reduced_kernels, ADivisionInTheConditionOfALoopEndingInABreakOrContinue) {
  expect<division_after_an_exit>(of_threads([](unsigned int t) {
    unsigned int n = t % 5 + 3;
    while (40 % n > 1) {
      n -= 1;
      break;
    }
    unsigned int k = t % 4 + 1, m = 0;
    while (k != 0 && (t + 30) / (k + 1) > 6) {
      k -= 1;
      m += 1;
      continue;
    }
    return n * 100 + k * 10 + m;
  }));
}

// Threadgroup arrays of 64-bit values: elements of a double array were written and read as the
// uint2 words of 64-bit integers, and a pointer to a 64-bit integer array was initialised from
// the uint2 array; neither text compiled.
template <class T>
struct threadgroup_64bit : kernel<threadgroup_64bit<T>> {
  void program() override {
    buffer_arg<T> out;
    local_array<T> a(local_size());
    a[local_id()] = convert<T>(global_id()) * T(3);
    barrier(a);
    const gpu_type<T*, memory::threadgroup> p = a.data() + (local_id() + 1u) % local_size();
    out[global_id()] = *p + a[local_id()];
  }
};

template <class T>
std::vector<T> threadgroup_64bit_want() {
  std::vector<T> v;
  for (unsigned int t = 0; t < 16; ++t) v.push_back(T(3 * (t / 8 * 8 + (t + 1) % 8) + 3 * t));
  return v;
}

TEST_F(reduced_kernels, ThreadgroupArraysOf64BitValuesAreReadDirectlyAndThroughPointers) {
  expect<threadgroup_64bit<double>, double>(threadgroup_64bit_want<double>());
  expect<threadgroup_64bit<unsigned long long>, unsigned long long>(
      threadgroup_64bit_want<unsigned long long>());
  expect<threadgroup_64bit<long long>, long long>(threadgroup_64bit_want<long long>());
}

// Floating values cut to quarters, by floor and through an int, stored side by side with the
// value they come from and the thread id: random kernels had the optimised run give them cut to
// integers toward zero (-20.75 as -20; in half 12.75 as 13).
template <class T>
struct quarters : kernel<quarters<T>> {
  void program() override {
    buffer_arg<T> out;
    const gpu_type<unsigned int> t = global_id();
    const gpu_type<T> x = convert<T>(t) * gpu_type<T>(T(3.1875f)) - gpu_type<T>(T(11.0f));
    const gpu_type<T> c = clamp(x, gpu_type<T>(T(-9.0f)), gpu_type<T>(T(30.0f))) * T(4.0f);
    out[4u * t] = tamrix::floor(c) * T(0.25f);
    out[4u * t + 1u] = convert<T>(convert<int>(c)) * T(0.25f);
    out[4u * t + 2u] = x;
    out[4u * t + 3u] = convert<T>(t);
  }
};

template <class T>
std::vector<T> quarters_want() {
  std::vector<T> v;
  for (int t = 0; t < 16; ++t) {
    const float x = float(t) * 3.1875f - 11.0f;  // exact in half too
    const float c = std::min(std::max(x, -9.0f), 30.0f) * 4.0f;
    for (float e : {std::floor(c) * 0.25f, float(int(c)) * 0.25f, x, float(t)}) v.push_back(T(e));
  }
  return v;
}

TEST_F(reduced_kernels, FloatingValuesCutToQuartersKeepTheirFractions) {
  expect<quarters<float>, float>(quarters_want<float>());
  expect<quarters<half>, half>(quarters_want<half>());
}

// An int set in an if, changed in a nested if by a while loop and a select, then in a counted
// loop whose bound is read from a threadgroup array: random kernels had the optimised run give 0.
struct nested_int : kernel<nested_int> {
  void program() override {
    buffer_arg<int> out;
    local_array<unsigned int> bound(local_size());
    bound[local_id()] = local_id() % 3u + 1u;
    barrier(bound);
    const gpu_type<unsigned int> t = global_id();
    gpu_type<int> v = 5;
    gpu_type<int> w = 3;
    tamrix_if (t % 2u == 0u) {
      v = convert<int>(t) * 7 - 20;
      tamrix_if (t % 4u == 0u) {
        gpu_type<unsigned int> n = 3u;
        tamrix_while (n != 0u) {
          n = n - 1u;
          v = v + 1;
          w = w * 2;
        }
        v = select(t > 8u, v, v * 2);
      }
    }
    for (auto& i : range(0u, bound[(local_id() + 1u) % local_size()])) {
      v = v + convert<int>(i);
      w = w - 1;
    }
    out[4u * t] = v;
    out[4u * t + 1u] = w;
    out[4u * t + 2u] = convert<int>(t);
    out[4u * t + 3u] = v - w;
  }
};

TEST_F(reduced_kernels, AnIntChangedInNestedBlocksAndACountedLoopKeepsItsValue) {
  std::vector<int> want;
  for (int t = 0; t < 16; ++t) {
    int v = 5, w = 3;
    if (t % 2 == 0) {
      v = t * 7 - 20;
      if (t % 4 == 0) {
        v += 3;
        w *= 8;
        v = t > 8 ? v : v * 2;
      }
    }
    const int bound = ((t % 8 + 1) % 8) % 3 + 1;
    for (int i = 0; i < bound; ++i) {
      v += i;
      w -= 1;
    }
    want.insert(want.end(), {v, w, t, v - w});
  }
  expect<nested_int, int>(want);
}

// A flag loop whose condition reads private memory and whose body ends in a continue: the read of
// the next condition kept the block of the loop's dead rest alive after the block's closing was
// removed, and the build ended the process.
struct continue_at_the_end : kernel<continue_at_the_end> {
  void program() override {
    buffer_arg<unsigned int> out;
    private_array<unsigned int> p(4);
    for (auto& i : range(0u, 4u)) p[i] = i * global_id();
    gpu_type<unsigned int> v = 5u;
    gpu_type<unsigned int> n = 7u;
    tamrix_while (n != 0u && gpu_type<unsigned int>(0u) != p[1u]) {
      n = n - 1u;
      v = v + 10u;
      gpu_continue();
    }
    out[global_id()] = v + n;
  }
};

TEST_F(reduced_kernels, AFlagLoopEndingInAContinueReadsItsConditionFromMemory) {
  // Thread 0 never enters the loop; the others run it 7 times.
  expect<continue_at_the_end>(of_threads([](unsigned int t) { return t == 0 ? 12u : 75u; }));
}

// Neighbouring elements of a private array read as one vector: the text cast the array to a
// pointer of the vector type, which Soft Metal's bounded private arrays did not accept.
struct private_pair : kernel<private_pair> {
  void program() override {
    buffer_arg<unsigned int> out;
    private_array<unsigned int> p(4);
    for (auto& i : range(0u, 4u)) p[i] = i * 10u + global_id();
    out[global_id()] = p[0u] * p[1u] + p[global_id() & 3u];
  }
};

TEST_F(reduced_kernels, NeighbouringPrivateElementsAreReadTogether) {
  expect<private_pair>(of_threads([](unsigned int t) { return t * (10 + t) + (t % 4) * 10 + t; }));
}

// A variable copied into another before it is overwritten in the same block, while the copy's
// variable is written again only in a loop that does not run: the optimised kernel wrote the
// copy after the overwrite and gave 0. The loop either never runs by its constant condition, or
// ends each pass in a continue before a dead write of the copied variable.
template <bool continue_in_loop>
struct copy_before_overwrite : kernel<copy_before_overwrite<continue_in_loop>> {
  void program() override {
    buffer_arg<unsigned int> out;
    gpu_type<unsigned int> a = 0u;
    tamrix_if (global_id() < 100u) {
      a = global_id() + 8u;
    }
    gpu_type<unsigned int> b = 5u;
    b = a;
    a = 0u;
    gpu_type<unsigned int> n = 3u;
    if constexpr (continue_in_loop) {
      tamrix_while (n != 0u && global_id() > 100u) {
        n = n - 1u;
        b = a;
        gpu_continue();
        a = 1u;
      }
    } else {
      tamrix_while (n != 0u && gpu_type<float>(-212.25f) == gpu_type<float>(0.0f)) {
        n = n - 1u;
        b = a;
      }
    }
    out[global_id()] = b;
  }
};

TEST_F(reduced_kernels, ACopyMadeBeforeItsSourceIsOverwrittenKeepsTheOldValue) {
  const auto want = of_threads([](unsigned int t) { return t + 8; });
  expect<copy_before_overwrite<false>>(want);
  expect<copy_before_overwrite<true>>(want);
}

// A threadgroup array read after a barrier only in the part of a block that follows a nested
// break, then a later array of the same type: the block forgot that the first array was read
// there, its range went back to the pool when the array died, and the later array shared its
// elements while other threads still read them.
struct read_after_a_nested_break : kernel<read_after_a_nested_break> {
  void program() override {
    buffer_arg<unsigned int> out;
    gpu_type<unsigned int> got = 0u;
    {
      local_array<unsigned int> a(local_size());
      a[local_id()] = local_id() + 100u;
      barrier(a);
      for (auto& i : range(0u, 3u)) {
        tamrix_if (global_id() < 1000u) {
          tamrix_if (i == 1u) {
            gpu_break();
          }
          got = got + a[local_id()];
        }
      }
    }
    {
      local_array<unsigned int> b(local_size());
      b[(local_id() + 1u) % local_size()] = 7u;
    }
    out[global_id()] = got;
  }
};

TEST_F(reduced_kernels, AnArrayReadAfterANestedBreakKeepsItsElements) {
  expect<read_after_a_nested_break>(of_threads([](unsigned int t) { return t % 8 + 100; }));
}

// Floating chains of constants: floating sums and products round at every step, so the
// optimised kernel may not regroup (x + 1) + 2 as x + 3, (x * 4) * 0.25 as x * 1, (x + 1) * 3 as
// x*3 + 3, x*3 - x as x*2, or x - x and x * 0 as 0. Each case reads its x from in and writes out.
template <class T>
struct floating_chains : kernel<floating_chains<T>> {
  void program() override {
    buffer_arg<T> in;
    buffer_arg<T> out;
    tamrix_if (global_id() == 0u) {
      const gpu_type<T> zero(T(0.0f)), one(T(1.0f)), two(T(2.0f)), three(T(3.0f)),
          four(T(4.0f)), quarter(T(0.25f));
      gpu_type<T> v = in[0u];
      v = v + one;
      v = v + two;
      out[0u] = v;
      v = in[1u];
      v = v - one;
      v = v - two;
      out[1u] = v;
      v = in[2u];
      v = v * four;
      v = v * quarter;
      out[2u] = v;
      v = in[3u];
      out[3u] = (v + one) * three;
      v = in[4u];
      out[4u] = v - v;
      v = in[5u];
      out[5u] = v * three - v;
      v = in[6u];
      out[6u] = v * zero;
    }
  }
};

template <class T>
T floating(double v) {
  return T(float(v));
}
template <>
double floating<double>(double v) {
  return v;
}

// digits: the significand's bits, so 2^digits + 1 is the first integer the type rounds;
// max_exponent: 2^max_exponent overflows.
template <class T>
void expect_floating_chains(int digits, int max_exponent) {
  const T big = floating<T>(std::ldexp(1.0, digits));
  const T huge = floating<T>(std::ldexp(1.0, max_exponent - 1));
  const T inf = floating<T>(HUGE_VAL);
  const T one = floating<T>(1), two = floating<T>(2), three = floating<T>(3);
  struct step_case {
    const char* what;
    T x;
    T want;  // each operation rounded in T, as written
  };
  const std::vector<step_case> cases = {
      {"(x + 1) + 2", big, T(T(big + one) + two)},
      {"(x - 1) - 2", T(-big), T(T(T(-big) - one) - two)},
      {"(x * 4) * 0.25", huge, T(T(huge * floating<T>(4)) * floating<T>(0.25))},
      {"(x + 1) * 3", big, T(T(big + one) * three)},
      {"x - x", inf, T(inf - inf)},
      {"x*3 - x", inf, T(T(inf * three) - inf)},
      {"x * 0", inf, T(inf * floating<T>(0))},
  };
  std::vector<T> xs;
  for (const step_case& c : cases) xs.push_back(c.x);
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
    setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1);
    device d = device::default_device();
    floating_chains<T> k;
    k.set_local_size(d, 8);
    k.set_global_size(d, 16);
    buffer<T> in(d, xs);
    buffer<T> out(d, std::vector<T>(xs.size(), floating<T>(-7)));
    k.run(d, {&in, &out}).wait();
    const std::vector<T> got = out.to_vector();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const double g = static_cast<double>(got[i]);
      const double w = static_cast<double>(cases[i].want);
      EXPECT_TRUE(g == w || (std::isnan(g) && std::isnan(w)))
          << cases[i].what << " of " << static_cast<double>(cases[i].x) << ": " << g
          << ", want " << w;
    }
  }
}

TEST_F(reduced_kernels, FloatingChainsOfConstantsRoundAtEveryStep) {
  {
    SCOPED_TRACE("float");
    expect_floating_chains<float>(24, 128);
  }
  {
    SCOPED_TRACE("half");
    expect_floating_chains<half>(11, 16);
  }
  {
    SCOPED_TRACE("double");
    expect_floating_chains<double>(53, 1024);
  }
}

using i64 = long long;
using u64 = unsigned long long;

// A variable's value reached again through a rewrite (-1 * -v is v) while a nested block may
// overwrite the variable before the rewritten value is read, in a loop: the sum read the register
// both before and after the overwrite, and the build ended the process.
struct folded_to_a_variable : kernel<folded_to_a_variable> {
  void program() override {
    buffer_arg<u64> out;
    gpu_type<i64> v = convert<i64>(global_id());
    gpu_type<u64> r = 0ull;
    for (auto& i : range(0, 2)) {
      (void)i;
      gpu_type<i64> same = gpu_type<i64>(-1) * -v;
      tamrix_if (global_id() > 100u) {
        v = i64(0);
      }
      r = abs(v + same);
    }
    out[global_id()] = r;
  }
};

TEST_F(reduced_kernels, AValueRewrittenToAVariableKeepsTheValueItHadThere) {
  std::vector<u64> want;
  for (u64 t = 0; t < 16; ++t) want.push_back(2 * t);
  expect<folded_to_a_variable, u64>(want);
}

// A division by a maximum that folds to 1, of a variable counted down in a loop, whose final value
// is read after the loop too: the loop's exit kept the quotient's stand-in alive, so it was placed
// after the loop although the loop reads it, and the build ended the process.
struct quotient_in_a_loop : kernel<quotient_in_a_loop> {
  void program() override {
    buffer_arg<int> counts;
    buffer_arg<u64> out;
    gpu_type<unsigned int> q = 1u;
    gpu_type<int> n = clamp(gpu_type<int>(16), gpu_type<int>(391937397), gpu_type<int>(-3)) & 7;
    tamrix_while (n != 2) {
      n = n - 1;
      q = abs(n / max(gpu_type<int>(-1604552229), gpu_type<int>(1)));
    }
    counts[global_id()] = n;
    out[global_id()] = convert<u64>(q) + 10ull;
  }
};

TEST_F(reduced_kernels, AValueAStatementInALoopReadsIsComputedInTheLoop) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
    buffer<int> counts(d, 16);
    buffer<u64> out(d, 16);
    run_with<quotient_in_a_loop>(optimise, {&counts, &out});
    EXPECT_EQ(counts.to_vector(), std::vector<int>(16, 2));
    EXPECT_EQ(out.to_vector(), std::vector<u64>(16, 12));
  }
}

// A variable's value stored twice in a block, read back from the array there, and read again
// after the block: the read was given the stored value, whose statement then moved into the
// block although the read after it needs it too; the text did not compile.
struct stored_value_read_after_the_block : kernel<stored_value_read_after_the_block> {
  void program() override {
    buffer_arg<unsigned int> out;
    local_array<unsigned int> a(local_size() * 4u);
    gpu_type<unsigned int> v = global_id();
    tamrix_if (global_id() > 9u) {
      v = 5u;
    }
    tamrix_else {
      const gpu_type<unsigned int> at = local_id() * 4u;
      a[at] = v;
      a[at + 1u] = v;
      a[at + 2u] = a[local_id() * 4u + 1u] + 1u;
      out[global_id() + 16u] = a[local_id() * 4u + 2u];
    }
    out[global_id()] = v;
  }
};

TEST_F(reduced_kernels, AStoredValueForwardedInABlockIsComputedWhereItsOtherReadersSeeIt) {
  std::vector<unsigned int> want(32, 0);
  for (unsigned int t = 0; t < 16; ++t) {
    want[t] = t > 9 ? 5 : t;
    if (t <= 9) want[16 + t] = t + 1;
  }
  expect<stored_value_read_after_the_block>(want);
}

// A value computed from a value stored with its neighbours in a threadgroup array, written to two
// channels of a pixel: the optimised kernel held it in a vector register of one lane, declared as
// a scalar, and read it for both channels as lanes of it; the text did not compile.
struct one_value_in_two_channels : kernel<one_value_in_two_channels> {
  void program() override {
    image_arg<unsigned int> out;
    local_array<unsigned int> a(local_size() * 8u);
    const gpu_type<unsigned int> at = local_id() * 8u;
    const unsigned int stored[] = {0u, 2182255126u, 7u, 7u, 0u, 0u, 578284956u, 0u};
    for (unsigned int i = 0; i < 8; ++i)
      a[at + i] = i == 4 ? 0u - global_id() : gpu_type<unsigned int>(stored[i]);
    const gpu_type<unsigned int> v = 1u - global_id();
    const gpu_type<unsigned int> zero = 0u;
    out.write(pixel<unsigned int>{v, zero, zero, v}, global_id(), zero);
  }
};

TEST_F(reduced_kernels, AValueWrittenToTwoChannelsOfAPixel) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
    image<unsigned int> out(d, {16, 1});
    run_with<one_value_in_two_channels>(optimise, {&out});
    std::vector<unsigned int> want(4 * 16, 0u);
    for (unsigned int t = 0; t < 16; ++t) want[4 * t] = want[4 * t + 3] = 1u - t;
    EXPECT_EQ(out.to_vector(), want);
  }
}

}  // namespace
}  // namespace tamrix::test
