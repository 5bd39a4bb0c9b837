// Small fixed kernels reduced from random kernels that failed: each runs unoptimised and
// optimised on Soft Metal and must give what the host computes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

struct reduced_kernels : testing::Test {
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // A new K run on 2 work-groups of 8 threads with one buffer of 16 elements of T, unoptimised
  // or optimised: the buffer afterwards.
  template <class K, class T = unsigned int>
  std::vector<T> run(bool optimise) {
    setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1);
    K k;
    k.set_local_size(d, 8);
    k.set_global_size(d, 16);
    buffer<T> out(d, 16);
    k.run(d, {&out}).wait();
    return out.to_vector();
  }

  // K gives want both ways.
  template <class K, class T = unsigned int>
  void expect(const std::vector<T>& want) {
    for (bool optimise : {false, true}) {
      SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
      EXPECT_EQ((run<K, T>(optimise)), want);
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

}  // namespace
}  // namespace tamrix::test
