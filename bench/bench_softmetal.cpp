// Soft Metal figures: kernel compile time (cold and cached; cached for long kernels and for kernels
// with many barriers, with its growth), the round trip of an empty dispatch, and a grid-stride
// y = a*x + y over 2^26 floats against a plain C++ loop on as many threads.
// Prints figures and ratios; run by hand.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "softmetal/softmetal.hpp"
#include "softmetal_bench.hpp"

using softmetal::ref;
using namespace softmetal_bench;
using clock_type = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so an adjustment of the system time during a run cannot change a figure.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}


// A kernel text of the usual shape: includes, a support prelude with templates and a software
// 64-bit integer, the synchronisation preamble, then a body of register statements in a loop.
std::string typical_kernel(int variant) {
  // The variant appears only in this comment line, so the variants are different texts that all
  // ask for the same compile work. The main function uses 1 to 5 for the cold builds and 0 for the
  // cached ones.
  std::string t = "// Kernel: typical" + std::to_string(variant) + "\n\n#include \"metal_atomic\"\n";
  // The software integer keeps its low word unsigned and gives the high word the sign. Addition
  // finds the carry by comparing the low words: 4294967295 + 1 wraps to 0, which is less than 1,
  // so the high word goes up by one. Subtraction adds the negated value. The shifts return early
  // for a count of 0 and treat 32 and more apart, because a 32-bit word cannot be shifted by 32.
  t += R"(#define METAL_WORKAROUND 1
using namespace metal;
template <bool SIGNED, typename HI> class tamrix_integer64;
typedef tamrix_integer64<true, int> tamrix_int64;
typedef tamrix_integer64<false, uint> tamrix_uint64;
template <typename T> T make_vec(T a) { return a; }
template <typename RET, typename T> RET make_vec(T a, T b) { RET r; r.x = a; r.y = b; return r; }
template <typename RET, typename T> RET make_vec(T a, T b, T c, T d) { RET r; r.x = a; r.y = b; r.z = c; r.w = d; return r; }
template <bool SIGNED, typename HI> class tamrix_integer64 {
public:
  uint lo; HI hi;
  tamrix_integer64() = default;
  tamrix_integer64(uint l, HI h) : lo(l), hi(h) {}
  template <typename T, enable_if_t<is_integral_v<T> && sizeof(T) <= 4, int> = 0>
  tamrix_integer64(T v) : lo((uint)(v)), hi((v < 0) ? (HI)(-1) : (HI)(0)) {}
  tamrix_integer64 operator+(tamrix_integer64 b) const { tamrix_integer64 r(lo + b.lo, hi + b.hi); if (r.lo < b.lo) r.hi = r.hi + (HI)(1); return r; }
  tamrix_integer64 operator-() const { tamrix_integer64 r(~lo, ~hi); return r + tamrix_integer64(1u, (HI)(0)); }
  tamrix_integer64 operator-(tamrix_integer64 b) const { return *this + (-b); }
  tamrix_integer64 operator*(tamrix_integer64 b) const { return tamrix_integer64(lo * b.lo, (HI)(mulhi(lo, b.lo) + (uint)(hi) * b.lo + lo * (uint)(b.hi))); }
  tamrix_integer64 operator<<(uint c) const { if (c == 0) return *this; if (c >= 32) return tamrix_integer64(0u, (HI)(lo << (c - 32))); return tamrix_integer64(lo << c, (HI)(((uint)(hi) << c) | (lo >> ((32 - c) & 31)))); }
  tamrix_integer64 operator>>(uint c) const { if (c == 0) return *this; if (c >= 32) return tamrix_integer64((uint)(hi >> (c - 32)), (HI)(hi < 0 ? -1 : 0)); return tamrix_integer64((lo >> c) | ((uint)(hi) << ((32 - c) & 31)), hi >> c); }
  bool operator==(tamrix_integer64 b) const { return lo == b.lo && hi == b.hi; }
  bool operator<(tamrix_integer64 b) const { return hi < b.hi || (hi == b.hi && lo < b.lo); }
  uint2 to_uint2() const { return uint2(lo, (uint)(hi)); }
  static tamrix_integer64 from_uint2(uint2 v) { return tamrix_integer64(v.x, (HI)(v.y)); }
  explicit operator float() const { return (float)(hi) * 4294967296.0f + (float)(lo); }
};
template <typename T> device T* operator+(device T* p, tamrix_int64 v) { return p + as_type<long>(v.to_uint2()); }
template <typename T> threadgroup T* operator+(threadgroup T* p, tamrix_int64 v) { return p + as_type<long>(v.to_uint2()); }
template <typename T> thread T* operator+(thread T* p, tamrix_int64 v) { return p + as_type<long>(v.to_uint2()); }
template <typename TO, typename FROM> TO reinterpret_help(TO, FROM f) { return as_type<TO>(f); }
template <typename TO, typename FROM> TO reinterpret(FROM f) { return reinterpret_help(TO(), f); }
)";
  // If gb2[0] does not hold the constant, thread 0 of each group counts itself in at gb2[1], polls
  // until it reads 8 or has made 10000 rounds, and leaves the largest round count in gb2[2].
  // Otherwise the body runs: a thread starting at r4 below 65536 makes 16 passes, since 1048576 /
  // 65536 = 16. This benchmark only compiles the text and never dispatches it.
  t += "using namespace metal;\nkernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],\n"
       "uint group_id [[threadgroup_position_in_grid]],\n"
       "device float* gb0, device const float* gb1, device uint* gb2)\n{\n"
       "threadgroup float lb3[64];\nfloat4 v0;\n"
       "if (gb2[0] != ((uint)(16843009u)))\n{\n"
       "if (local_id == ((uint)(0u)))\n{\n"
       "uint r0 = atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb2)[1], ((uint)(1u)), memory_order_relaxed);\n"
       "uint r1 = ((uint)(0u));\n"
       "bool r2 = ((uint)(8u)) != atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb2)[1], ((uint)(0u)), memory_order_relaxed);\n"
       "while (r2)\n{\nr1 = r1 + ((uint)(1u));\n"
       "r2 = (r1 < ((uint)(10000u))) && (((uint)(8u)) != atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb2)[1], ((uint)(0u)), memory_order_relaxed));\n}\n"
       "uint r3 = atomic_fetch_max_explicit((device atomic_uint*)&((device uint*)gb2)[2], r1, memory_order_relaxed);\n"
       "}\nthreadgroup_barrier(mem_flags::mem_device);\n}\nelse\n{\n"
       "uint r4 = group_id * ((uint)(64u)) + local_id;\n"
       "for (; r4<((uint)(1048576u));)\n{\n";
  // Each block declares three registers, numbered from 10, 40 and 70, so 24 blocks fill r10 to
  // r33, r40 to r63 and r70 to r93, clear of r0 to r4 above. More than 30 blocks would declare r40
  // twice, once as a float and once as an int.
  for (int k = 0; k < 24; ++k) {
    const std::string r = "r" + std::to_string(10 + k);
    t += "float " + r + " = gb1[r4] * ((float)(" + std::to_string(k + 1) + ".5e+00f)) + ((float)(r4));\n";
    // The divisor runs from 3 to 26, so it is never zero.
    t += "int r" + std::to_string(40 + k) + " = (int)(" + r + ") / ((int)(" + std::to_string(k + 3) + "));\n";
    // Both words of the constant have all bits set, which is -1 as a signed 64-bit value, so this
    // line uses the converting constructor and the 64-bit multiplication of the prelude.
    t += "tamrix_int64 r" + std::to_string(70 + k) + " = tamrix_int64(r" + std::to_string(40 + k) + ") * tamrix_int64(4294967295u,4294967295u);\n";
    t += "v0.xy = make_vec<float2>(" + r + ", fmin( " + r + ", (float)(r" + std::to_string(70 + k) + ") ));\n";
    // Every block adds to the gb0 element that the block before has written, so no block's result
    // goes unused.
    t += "gb0[r4]=gb0[r4] + v0.x * v0.y + (float)(clz(r4)) + (float)(popcount((uint)(r" + std::to_string(40 + k) + ")));\n";
  }
  // The barrier comes between a thread's store to its own slot and its read of the next one; the
  // modulo takes thread 63 back to slot 0.
  t += "lb3[local_id]=gb0[r4];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "gb0[r4]=lb3[(local_id + ((uint)(1u))) % ((uint)(64u))];\n"
       "r4 = r4 + ((uint)(65536u));\n}\n}\n}\n";
  return t;
}


// The start of the kernels below: parameters, group memory, the thread's row r0, a value of the
// whole group u0 and the first value f0.
std::string kernel_head(const std::string& name) {
  // The text stops inside the function body: the caller appends its statements, which continue the
  // chain from f0, and the closing brace.
  return "using namespace metal;\nkernel void " + name + "(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]], constant uint& n [[buffer(2)]],\n"
         "device float* gb0, device const float* gb1)\n{\n"
         "threadgroup float lb0[64];\nuint r0 = group_id * ((uint)(64u)) + local_id;\nuint u0 = n * ((uint)(2u));\n"
         "float f0 = gb1[r0];\n";
}

// A long kernel as the library writes one: n register statements, which call functions with
// values of the whole group (a value computed from a constant parameter), then a barrier.
std::string long_kernel(int n) {
  std::string t = kernel_head("tamrix_long");
  // Each statement reads the value before it, so the whole chain is needed for the last one. The
  // first reads: float f1 = f0 + (float)(min(u0, ((uint)(1u)))) * fmax(f0, (float)(u0)).
  for (int k = 1; k <= n; ++k) {
    const std::string f = "f" + std::to_string(k), prev = "f" + std::to_string(k - 1);
    t += "float " + f + " = " + prev + " + (float)(min(u0, ((uint)(" + std::to_string(k) + "u)))) * fmax(" + prev +
         ", (float)(u0));\n";
  }
  // Storing the last value keeps the chain in use, and the barrier lets the neighbour's slot be
  // written before it is read.
  t += "lb0[local_id] = f" + std::to_string(n) + ";\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "gb0[r0] = lb0[(local_id + ((uint)(1u))) % ((uint)(64u))];\n}\n";
  return t;
}

// A kernel as the library writes one for a chain of group steps: n times a value goes to group
// memory, a barrier, and the next value reads a neighbour's; each value lives across one barrier.
std::string barrier_kernel(int n) {
  std::string t = kernel_head("tamrix_steps");
  // The offset k % 63 + 1 stays within 1 to 63 (k = 62 gives 63, k = 63 gives 1), so modulo 64 it
  // never leads a thread back to its own slot.
  for (int k = 1; k <= n; ++k) {
    const std::string f = "f" + std::to_string(k), prev = "f" + std::to_string(k - 1);
    t += "lb0[local_id] = " + prev + ";\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nfloat " + f + " = lb0[(local_id + ((uint)(" +
         std::to_string(k % 63 + 1) + "u))) % ((uint)(64u))] + " + prev + " * (float)(u0);\n";
  }
  t += "gb0[r0] = f" + std::to_string(n) + ";\n}\n";
  return t;
}

}  // namespace

int main() {
  // The array must be writable, because mkdtemp replaces the X's in place. A new, empty cache
  // directory keeps kernels cached by earlier runs out of the cold figures, and the variable is
  // set before the device is created.
  char cache[] = "/tmp/softmetal-bench-XXXXXX";
  if (!mkdtemp(cache)) return 1;
  setenv("XDG_CACHE_HOME", cache, 1);
  auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  auto queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(64));
  const unsigned p = usable_threads();
  std::printf("Soft Metal benchmark, %u hardware threads\n\n", p);

  // Compile times.
  const std::string text0 = typical_kernel(0);
  // Larger than any real time, so the first measurement replaces it.
  double cold = 1e9;
  // Each text is built once, since a second build of the same text could be served from the cache.
  // The repetition therefore goes over five variants, and the fastest counts.
  for (int v = 1; v <= 5; ++v) {
    const auto t0 = clock_type::now();
    softmetal::error* err = nullptr;
    auto lib = ref<softmetal::library>::adopt(dev->new_library_with_source(typical_kernel(v), &err));
    cold = std::min(cold, seconds_since(t0));
    if (!lib) {
      std::fprintf(stderr, "%s\n", err->localized_failure_reason()->utf8());
      return 1;
    }
  }
  // This untimed build puts text0 in the cache, which the cold loop has not built, so that the
  // timed builds below all find it there.
  make_pipeline(dev.get(), text0, "tamrix_kernel");
  const int warm_runs = 50;
  const auto tw = clock_type::now();
  for (int k = 0; k < warm_runs; ++k) make_pipeline(dev.get(), text0, "tamrix_kernel");
  // The cached figure is a mean over the runs, while the cold one is a minimum.
  const double warm = seconds_since(tw) / warm_runs;
  std::printf("compile, typical kernel (%zu bytes): cold %.0f ms, cached %.2f ms (ratio %.0f)\n", text0.size(),
              cold * 1e3, warm * 1e3, cold / warm);

  // A cached kernel is still read and rewritten, to find its key: that stays linear in its length.
  auto cached_loads = [&](const char* what, std::string (*text_of)(int), const char* name, int from, int to,
                          const char* unit) {
    // The lengths double from one round to the next, 500 to 4000 giving 500, 1000, 2000 and 4000,
    // so from must be above zero for the loop to end. The name must be that of the kernel function
    // in the text.
    std::printf("cached compile of %s (min and median of 7):\n", what);
    double before = 0;
    for (int n = from; n <= to; n *= 2) {
      const std::string text = text_of(n);
      // Fills the cache for this length; only the seven builds after it are timed.
      make_pipeline(dev.get(), text, name);
      std::vector<double> times;
      for (int k = 0; k < 7; ++k) {
        const auto t0 = clock_type::now();
        make_pipeline(dev.get(), text, name);
        times.push_back(seconds_since(t0));
      }
      std::sort(times.begin(), times.end());
      // Index 3 is the median of the seven sorted times and has to follow if that number changes.
      std::printf("  %5d %-10s (%7zu bytes): min %8.2f ms, median %8.2f ms", n, unit, text.size(), times[0] * 1e3,
                  times[3] * 1e3);
      // The first length has nothing to be compared with, as before is still 0.
      if (before > 0) std::printf(", min %.2fx the half as long (2 when linear)", times[0] / before);
      std::printf("\n");
      before = times[0];
    }
  };
  cached_loads("long kernels", long_kernel, "tamrix_long", 500, 4000, "statements");
  cached_loads("kernels with many barriers", barrier_kernel, "tamrix_steps", 250, 1000, "barriers");

  // Empty dispatch round trip.
  auto empty = make_pipeline(dev.get(), "using namespace metal;\nkernel void empty(uint i [[thread_position_in_grid]])\n{\n}\n", "empty");
  // Untimed dispatches first, so that start-up costs stay out of the mean.
  for (int k = 0; k < 100; ++k) dispatch(queue.get(), empty.get(), {}, 1, 1);
  const int trips = 2000;
  auto te = clock_type::now();
  for (int k = 0; k < trips; ++k) dispatch(queue.get(), empty.get(), {}, 1, 1);
  const double trip1 = seconds_since(te) / trips;
  te = clock_type::now();
  for (int k = 0; k < trips; ++k) dispatch(queue.get(), empty.get(), {}, p, 32);
  const double tripp = seconds_since(te) / trips;
  std::printf("empty dispatch round trip: 1x1 threads %.1f us, %ux32 threads %.1f us\n", trip1 * 1e6, p, tripp * 1e6);

  // y = a*x + y, grid stride, against a plain loop on p threads.
  const uint32_t n = 1u << 26;
  auto xb = ref<softmetal::buffer>::adopt(dev->new_buffer(uint64_t(n) * 4, softmetal::resource_storage_mode_shared));
  auto yb = ref<softmetal::buffer>::adopt(dev->new_buffer(uint64_t(n) * 4, softmetal::resource_storage_mode_shared));
  auto* x = static_cast<float*>(xb->contents());
  auto* y = static_cast<float*>(yb->contents());
  // Writing both buffers here also means that no timed run is the first to touch their pages.
  // Every later pass adds 2 * x to y; after the 17 passes below the largest value is 1 + 34 * 999
  // = 33967, which a float holds exactly.
  for (uint32_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 1000);
    y[i] = 1.0f;
  }
  // Starting and joining the threads is part of the measured time. The join also keeps the
  // variables captured by reference alive for as long as the threads use them.
  auto hand = [&] {
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < p; ++t)
      ts.emplace_back([&, t] {
        // The product needs 64 bits, as 2^26 * 64 is already 2^32. One thread's end is computed
        // like the next one's beginning, so the ranges meet without gap or overlap even when p
        // does not divide n: for p = 6, thread 1 takes 11184810 up to, but not including,
        // 22369621.
        const uint32_t b = uint32_t(uint64_t(n) * t / p), e = uint32_t(uint64_t(n) * (t + 1) / p);
        for (uint32_t i = b; i < e; ++i) y[i] = 2.0f * x[i] + y[i];
      });
    for (auto& th : ts) th.join();
  };
  double hand_best = 1e9;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = clock_type::now();
    hand();
    hand_best = std::min(hand_best, seconds_since(t0));
  }
  std::printf("y = a*x + y over 2^26 floats: hand-written loop on %u threads %.1f ms\n", p, hand_best * 1e3);
  // The kernel reads n from gb2[0], the stride from gb2[1] and the threads per group from gb2[2].
  // With 8 groups of 32 threads, thread 3 of group 1 starts at 35 and goes on to 291, a stride of
  // 256.
  const std::string saxpy =
      "// Kernel: saxpy\n\nusing namespace metal;\n"
      "kernel void saxpy(uint local_id [[thread_index_in_threadgroup]],\n"
      "uint group_id [[threadgroup_position_in_grid]],\n"
      "device const float* gb0, device float* gb1, device const uint* gb2)\n{\n"
      "uint r0 = gb2[1];\n"
      "uint r1 = group_id * gb2[2] + local_id;\n"
      "for (; r1<gb2[0];)\n{\n"
      "float r2 = gb0[r1];\nfloat r3 = gb1[r1];\n"
      "float r4 = ((float)(2.000000000000000000000000000000e+00f)) * r2;\n"
      "float r5 = r4 + r3;\ngb1[r1]=r5;\n"
      "r1 = r1 + r0;\n}\n}\n";
  auto sp = make_pipeline(dev.get(), saxpy, "saxpy");
  auto params = ref<softmetal::buffer>::adopt(dev->new_buffer(16, softmetal::resource_storage_mode_shared));
  for (unsigned threads : {32u, 64u, 256u}) {
    auto* w = static_cast<uint32_t*>(params->contents());
    w[0] = n;
    w[1] = p * threads;
    // The stride must be the number of all threads dispatched below: a smaller one would update
    // elements more than once, a larger one would leave some out.
    w[2] = threads;
    // One untimed run with the new group size comes before the three timed ones.
    dispatch(queue.get(), sp.get(), {xb.get(), yb.get(), params.get()}, p, threads);
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      const auto t0 = clock_type::now();
      dispatch(queue.get(), sp.get(), {xb.get(), yb.get(), params.get()}, p, threads);
      best = std::min(best, seconds_since(t0));
    }
    // A ratio above 1 means that the kernel took longer than the best plain loop.
    std::printf("  kernel, %u groups x %u threads: %.1f ms, ratio to the plain loop %.2f\n", p, threads, best * 1e3,
                best / hand_best);
  }
  std::string rm = std::string("rm -rf '") + cache + "'";
  // The exit status is 0 only if the cache directory could be removed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
