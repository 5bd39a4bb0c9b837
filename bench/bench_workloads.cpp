// Workloads through the header layer beside a hand-written loop on a thread per core this process
// may run on (started once, outside the timings; under taskset -c 0-3, four, as many as Soft Metal
// runs work-groups on), in the same process: y = a*x + y over 2^26 floats (grid-stride, default
// sizes; also a thread an element, in 2^21 groups of 32), the sum of 2^26 uints (a per-thread sum
// added atomically, or a work-group reduction), Mandelbrot 2048 x 2048 with 256 iterations,
// 1024 x 1024 matrix products in 16 x 16 and 32 x 32 tiles of threadgroup memory and without tiles;
// then kernels written as a user writes them from the guide (workload_kernels.hpp) beside loops
// built for this processor (workload_loops.cpp): a histogram with local atomics, a Jacobi step
// plain and in local tiles, a transpose through local tiles, a two-run scan with the work-group
// functions, n-body with local tiles, a 3 x 3 blur through a sampler, a bitonic sort (also against
// std::sort on one thread), a CSR matrix-vector product (unsigned and int offsets) and the 16 x 16
// tiled product against a hand tiled loop and OpenBLAS's sgemm when the program is built with it;
// then round trips of a tiny kernel (1 and 256 threads: a call and its wait, against threads
// started for it) and device creation (the first of a fresh process, 7 processes). Prints the ratio
// tamrix / loop, min and median over 7 repetitions, and checks every result against the host (a
// warning when it differs). When the program is built with OpenCL and a platform is installed
// (PoCL: Debian pocl-opencl-icd and ocl-icd-opencl-dev), the OpenCL C forms of the same workloads
// run beside them too, on as many threads (POCL_MAX_PTHREAD_COUNT unless set), and the ratio
// tamrix / OpenCL is printed; otherwise it says it skipped them. Then what is paid around the work:
// a call of 2 groups of 32 threads against two threads started for it, and the build of the tiled
// product (warm caches) with its first call against a call of the built kernel. Run by hand,
// pinned: taskset -c 0-3 build/bench/bench_workloads. An argument runs only the workloads whose
// names hold it ("naive", "saxpy", "Jacobi"); the others are not timed.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "opencl_peer.hpp"
#include "tamrix.hpp"
#include "workload_kernels.hpp"
#include "workload_loops.hpp"

#ifdef TAMRIX_BENCH_OPENBLAS
#include <cblas.h>
#endif

using namespace tamrix;
using clock_type = std::chrono::steady_clock;
using opencl_peer::arg;

namespace {

constexpr int repetitions = 7;
// The workloads to time: those whose names hold it (all when empty), and whether the last one
// compared was skipped (its results are then not checked).
std::string only;
bool skipped = false;
bool wanted(const char* name) { return std::string(name).find(only) != std::string::npos; }
constexpr float saxpy_a = 1.5f;
constexpr unsigned int mandel_size = 2048, mandel_iterations = 256;
constexpr unsigned int matmul_n = 1024;
constexpr unsigned int round_trips = 100;  // calls per timing of a round trip

// The cores this process may run on (taskset -c 0-3: 4): the threads of the loops, as many as
// Soft Metal runs work-groups on and as the OpenCL peer is given.
size_t cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

double seconds(const std::function<void()>& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs body(first, last) over [0, n) on a thread per core, started for the call: what a round trip
// is compared with.
void parallel(size_t n, const std::function<void(size_t, size_t)>& body) {
  const size_t threads = cores();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { body(n * t / threads, n * (t + 1) / threads); });
  for (auto& th : pool) th.join();
}

// The loops the workloads are compared with run on threads started once, one per core (the
// calling thread takes the first share), as the library's workers and PoCL's are: starting
// threads inside the timed part cost the loop 4-10 ms a call on this machine under load, more than
// a third of a saxpy. run(n, body) hands each thread an equal share of [0, n) and waits for all.
class loop_pool {
 public:
  loop_pool() : count_(cores()) {
    for (size_t t = 1; t < count_; ++t) threads_.emplace_back([this, t] { work(t); });
  }
  ~loop_pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void run(size_t n, const std::function<void(size_t, size_t)>& body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      n_ = n;
      pending_ = count_ - 1;
      ++generation_;
    }
    wake_.notify_all();
    body(0, n / count_);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }
  size_t threads() const { return count_; }

 private:
  void work(size_t t) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (stop_) return;
      const auto* body = body_;
      const size_t n = n_;
      lock.unlock();
      (*body)(n * t / count_, n * (t + 1) / count_);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  const size_t count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t, size_t)>* body_ = nullptr;
  size_t n_ = 0, pending_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

struct saxpy : kernel<saxpy> {
  saxpy() : kernel(1) {}
  void program() override {
    buffer_arg<float> x, y;
    for (auto& i : range(global_id(), param(0), global_size())) {
      auto& yi = y[i];
      yi = x[i] * saxpy_a + yi;
    }
  }
};

// The same with the factor passed at the call, as the bits of a parameter word.
struct saxpy_word : kernel<saxpy_word> {
  saxpy_word() : kernel(2) {}  // n, the factor's bits
  void program() override {
    buffer_arg<float> x, y;
    const gpu_type<float> a = reinterpret<float>(param(1));
    for (auto& i : range(global_id(), param(0), global_size())) {
      auto& yi = y[i];
      yi = x[i] * a + yi;
    }
  }
};

// The same as one thread an element, the grid as large as the data (as the OpenCL form is).
struct saxpy_items : kernel<saxpy_items> {
  saxpy_items() : kernel(0) {}
  void program() override {
    buffer_arg<float> x, y;
    const gpu_type<unsigned int> i = global_id();
    auto& yi = y[i];
    yi = x[i] * saxpy_a + yi;
  }
};

// Every thread sums its grid-stride share and adds it to the total atomically.
struct sum_atomic : kernel<sum_atomic> {
  sum_atomic() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> values, total;
    gpu_type<unsigned int> part = 0u;
    for (auto& i : range(global_id(), param(0), global_size())) part += values[i];
    atomic_add(total[0u], part);
  }
};

// The same, with one atomic per work-group after a work-group reduction.
struct sum_reduce : kernel<sum_reduce> {
  sum_reduce() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> values, total;
    gpu_type<unsigned int> part = 0u;
    for (auto& i : range(global_id(), param(0), global_size())) part += values[i];
    const gpu_type<unsigned int> group_sum = work_group_reduce_add(part);
    tamrix_if (local_id() == 0u) {
      atomic_add(total[0u], group_sum);
    }
  }
};

struct mandelbrot : kernel<mandelbrot> {
  mandelbrot() : kernel(0) {}
  void program() override {
    buffer_arg<unsigned int> out;
    for (auto& p : range(global_id(), mandel_size * mandel_size, global_size())) {
      const gpu_type<float> cr = convert<float>(p % mandel_size) * (3.0f / mandel_size) - 2.0f;
      const gpu_type<float> ci = convert<float>(p / mandel_size) * (3.0f / mandel_size) - 1.5f;
      gpu_type<float> zr = 0.0f, zi = 0.0f;
      gpu_type<unsigned int> k = 0u;
      tamrix_while ((k < mandel_iterations) && (zr * zr + zi * zi <= 4.0f)) {
        const gpu_type<float> t = zr * zr - zi * zi + cr;
        zi = zr * zi * 2.0f + ci;
        zr = t;
        k += 1u;
      }
      out[p] = k;
    }
  }
};

// c = a b of n x n matrices (n a multiple of tile), a tile of c per work-group, group-stride over
// the tiles. A group has tile x tile / rows threads (a work-group of Soft Metal holds at most 256):
// each loads `rows` elements of either tile and computes `rows` elements of c, in the rows
// ty, ty + tile / rows, ... of the tile.
template <unsigned int tile, unsigned int rows>
struct matmul : kernel<matmul<tile, rows>> {
  static constexpr unsigned int threads = tile * tile / rows, step = tile / rows;
  matmul() : kernel<matmul<tile, rows>>(1) {}
  void program() override {
    buffer_arg<float> a, b, c;
    local_array<float> a_tile(tile * tile), b_tile(tile * tile);
    const gpu_type<unsigned int> n = param(0), tiles_per_row = n / tile;
    const gpu_type<unsigned int> lid = local_id(), ty = lid / tile, tx = lid % tile;
    for (auto& t : range(group_id(), tiles_per_row * tiles_per_row, num_groups())) {
      const gpu_type<unsigned int> row = t / tiles_per_row * tile + ty;
      const gpu_type<unsigned int> col = t % tiles_per_row * tile + tx;
      std::vector<gpu_type<float>> sums;
      sums.reserve(rows);
      for (unsigned int r = 0; r < rows; ++r) sums.emplace_back(0.0f);
      for (auto& k0 : range(0u, n, tile)) {
        for (unsigned int r = 0; r < rows; ++r) {
          a_tile[lid + r * threads] = a[(row + r * step) * n + k0 + tx];
          b_tile[lid + r * threads] = b[(k0 + ty + r * step) * n + col];
        }
        barrier();
        for (unsigned int k = 0; k < tile; ++k) {
          const gpu_type<float> bk = b_tile[k * tile + tx];
          for (unsigned int r = 0; r < rows; ++r) sums[r] += a_tile[(ty + r * step) * tile + k] * bk;
        }
        barrier();
      }
      for (unsigned int r = 0; r < rows; ++r) c[(row + r * step) * n + col] = sums[r];
    }
  }
};

// c = a b without threadgroup memory: an element of c per thread, grid-stride.
struct matmul_naive : kernel<matmul_naive> {
  matmul_naive() : kernel(1) {}
  void program() override {
    buffer_arg<float> a, b, c;
    const gpu_type<unsigned int> n = param(0);
    for (auto& p : range(global_id(), n * n, global_size())) {
      const gpu_type<unsigned int> row = p / n, col = p % n;
      gpu_type<float> sum = 0.0f;
      for (auto& k : range(0u, n)) sum += a[row * n + k] * b[k * n + col];
      c[p] = sum;
    }
  }
};

// y[i] += 1 over one element per thread.
struct add_one : kernel<add_one> {
  add_one() : kernel(0) {}
  void program() override {
    buffer_arg<float> y;
    y[global_id()] += 1.0f;
  }
};

// The OpenCL C forms: one item per element for y = a*x + y, a 2D grid for Mandelbrot, tiles in
// local memory for the product. Contraction is off, as in the kernels above and the loops.
const char* const peer_source = R"(
#pragma OPENCL FP_CONTRACT OFF
#ifndef TILE
#define TILE 16
#endif
__kernel void saxpy(__global const float* x, __global float* y, float a) {
  const size_t i = get_global_id(0);
  y[i] = x[i] * a + y[i];
}
__kernel void sum_atomic(__global const uint* values, __global uint* total, uint n) {
  uint part = 0;
  for (uint i = get_global_id(0); i < n; i += get_global_size(0)) part += values[i];
  atomic_add(total, part);
}
__kernel void sum_reduce(__global const uint* values, __global uint* total, uint n) {
  __local uint partial[LOCAL];
  const uint lid = get_local_id(0);
  uint part = 0;
  for (uint i = get_global_id(0); i < n; i += get_global_size(0)) part += values[i];
  partial[lid] = part;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint half_size = LOCAL / 2; half_size > 0; half_size /= 2) {
    if (lid < half_size) partial[lid] += partial[lid + half_size];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) atomic_add(total, partial[0]);
}
__kernel void mandelbrot(__global uint* out) {
  const uint px = get_global_id(0), py = get_global_id(1);
  const float cr = (float)px * (3.0f / SIZE) - 2.0f, ci = (float)py * (3.0f / SIZE) - 1.5f;
  float zr = 0.0f, zi = 0.0f;
  uint k = 0;
  while (k < ITERATIONS && zr * zr + zi * zi <= 4.0f) {
    const float t = zr * zr - zi * zi + cr;
    zi = zr * zi * 2.0f + ci;
    zr = t;
    ++k;
  }
  out[py * SIZE + px] = k;
}
__kernel void matmul_tiled(__global const float* a, __global const float* b, __global float* c, uint n) {
  __local float a_tile[TILE * TILE], b_tile[TILE * TILE];
  const uint tx = get_local_id(0), ty = get_local_id(1);
  const uint col = get_global_id(0), row = get_global_id(1);
  float sum = 0.0f;
  for (uint k0 = 0; k0 < n; k0 += TILE) {
    a_tile[ty * TILE + tx] = a[row * n + k0 + tx];
    b_tile[ty * TILE + tx] = b[(k0 + ty) * n + col];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint k = 0; k < TILE; ++k) sum += a_tile[ty * TILE + k] * b_tile[k * TILE + tx];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  c[row * n + col] = sum;
}
__kernel void matmul_naive(__global const float* a, __global const float* b, __global float* c, uint n) {
  const uint col = get_global_id(0), row = get_global_id(1);
  float sum = 0.0f;
  for (uint k = 0; k < n; ++k) sum += a[row * n + k] * b[k * n + col];
  c[row * n + col] = sum;
}
__kernel void add_one(__global float* y) { y[get_global_id(0)] += 1.0f; }
)";

// The grid of the OpenCL sums: items in groups of sum_local, each summing a grid-stride share.
constexpr unsigned int sum_local = 256, sum_items = 1u << 16;

// The peer (null when there is none) and its kernels, built from peer_source.
struct peer_state {
  std::unique_ptr<opencl_peer::peer> peer;
  // A kernel of peer_source built with `defines`; throws when it does not build.
  unsigned int kernel(const char* name, const std::string& defines) {
    return peer->kernel(peer_source, name, defines + " -DLOCAL=" + std::to_string(sum_local) +
                                               " -DSIZE=" + std::to_string(mandel_size) +
                                               " -DITERATIONS=" + std::to_string(mandel_iterations));
  }
};

// The peer form of a workload made by `make` (empty without a peer); a failure to set it up is
// reported and leaves the workload without its peer form.
std::function<void()> peer_form(peer_state& p, const char* name, const std::function<std::function<void()>()>& make) {
  if (!p.peer) return {};
  try {
    return make();
  } catch (const std::exception& e) {
    std::printf("  %s: no OpenCL form: %s\n", name, e.what());
    return {};
  }
}

std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Prints a line of the table from the times of the repetitions (peer empty: no peer form).
void report(const char* name, const std::vector<double>& ours, const std::vector<double>& loop,
            const std::vector<double>& peer) {
  std::printf("%-38s", name);
  const auto ratios = [&](const std::vector<double>& other) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / other[i]);
    return sorted(r);
  };
  const size_t mid = ours.size() / 2;
  std::printf(" %10.3f", sorted(ours)[mid] * 1e3);
  if (loop.empty()) {
    std::printf(" %10s %7s %7s", "-", "-", "-");
  } else {
    const auto r = ratios(loop);
    std::printf(" %10.3f %7.2f %7.2f", sorted(loop)[mid] * 1e3, r.front(), r[mid]);
  }
  if (peer.empty()) {
    std::printf(" %10s %7s %7s\n", "-", "-", "-");
  } else {
    const auto r = ratios(peer);
    std::printf(" %10.3f %7.2f %7.2f\n", sorted(peer)[mid] * 1e3, r.front(), r[mid]);
  }
}

// Times `ours`, `loop` and `peer` (when there is one) side by side `repetitions` times, after one
// untimed run of each, and prints the ratios.
void compare(const char* name, const std::function<void()>& ours, const std::function<void()>& loop,
             const std::function<void()>& peer) {
  skipped = !wanted(name);
  if (skipped) return;
  ours();
  loop();
  if (peer) peer();
  std::vector<double> ours_s, loop_s, peer_s;
  for (int r = 0; r < repetitions; ++r) {
    ours_s.push_back(seconds(ours));
    loop_s.push_back(seconds(loop));
    if (peer) peer_s.push_back(seconds(peer));
  }
  report(name, ours_s, loop_s, peer_s);
}

// The seconds the first device creation of a fresh process takes: of the default device, or of
// the OpenCL peer's context and queue. Measured in a child forked from this process while it has
// created nothing yet; -1 when the child could not create one.
double creation_in_child(bool opencl) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double t = -1;
    try {
      const auto t0 = clock_type::now();
      bool made = true;
      if (opencl) {
        std::string why_not;
        made = opencl_peer::open_opencl_peer(why_not) != nullptr;
      } else {
        const device d = device::default_device();
      }
      if (made) t = std::chrono::duration<double>(clock_type::now() - t0).count();
    } catch (...) {
    }
    const ssize_t written = write(fds[1], &t, sizeof t);
    _exit(written == sizeof t ? 0 : 1);
  }
  close(fds[1]);
  double t = -1;
  if (pid < 0 || read(fds[0], &t, sizeof t) != sizeof t) t = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return t;
}

// Checks that the host and the other forms agree; prints a warning otherwise.
template <class T>
void expect_same(const char* what, const std::vector<T>& got, const std::vector<T>& want, size_t allowed = 0) {
  if (skipped) return;
  size_t differ = got.size() == want.size() ? 0 : std::max(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) differ += got[i] != want[i];
  if (differ > allowed) std::printf("  warning: %zu values of %s differ from the host's\n", differ, what);
}


// Checks floating results against the host's: value i may differ by `relative` times |want[i]|
// plus the mean magnitude of want (sums of terms of both signs lose digits in either order).
void expect_close(const char* what, const std::vector<float>& got, const std::vector<float>& want, double relative) {
  if (skipped) return;
  if (got.size() != want.size()) {
    std::printf("  warning: %s: %zu values, the host has %zu\n", what, got.size(), want.size());
    return;
  }
  double mean = 0;
  for (float w : want) mean += std::fabs(w);
  mean /= double(std::max<size_t>(1, want.size()));
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(double(got[i]) - want[i]) <= relative * (std::fabs(want[i]) + mean)) && differ++ == 0) first = i;
  if (differ)
    std::printf("  warning: %zu values of %s differ from the host's (the first: %zu, %g against %g)\n", differ, what,
                first, double(got[first]), double(want[first]));
}

// The first `count` values of the peer's buffer `id`.
template <class T>
std::vector<T> peer_values(peer_state& p, unsigned int id, size_t count) {
  std::vector<T> v(count);
  p.peer->read(id, v.data(), count * sizeof(T));
  return v;
}

// Whether any of the workloads is to be timed: the setup of the others is skipped.
bool any_wanted(std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [](const char* n) { return wanted(n); });
}

// Sets a kernel that works in work-groups of `threads` to them, the device's number of groups,
// and builds it; false (and a line saying why) when the device refuses groups that large. The
// device's max_local_size() is not the limit: it bounds the device-wide default only (on Soft
// Metal it follows the number of cores the device was first probed with), while a kernel may
// set as many threads as its compiled form allows.
bool groups_of(const device& d, full_kernel& k, unsigned int threads, const char* name) {
  k.set_local_size(d, threads);
  k.set_global_size(d, d.default_num_groups() * threads);
  try {
    k.compile(d);
  } catch (const std::exception& e) {
    std::printf("%-38s skipped: %s\n", name, e.what());
    return false;
  }
  return true;
}

// What the later workloads run on: the device, the OpenCL peer and the loops' threads.
struct bench_context {
  const device& d;
  peer_state& p;
  workload_loops::pool_ref loops;
  // A kernel of workloads::peer_source; throws when it does not build.
  unsigned int peer_kernel(const char* name, const std::string& options = "") const {
    return p.peer->kernel(workloads::peer_source, name, options);
  }
};

// The histogram of 2^24 values (examples/histogram.cpp at a larger size). The bins are never
// cleared: after r runs each holds r times its count.
void histogram_workload(const bench_context& c) {
  const char* const name = "histogram 2^24 values, 256 local bins";
  if (!wanted(name)) return;
  const unsigned int n = 1u << 24, bins = workloads::histogram_bins;
  std::vector<unsigned int> values(n), expected(bins, 0), counts(bins, 0);
  std::mt19937 engine(12345);
  std::uniform_int_distribution<unsigned int> uniform(0, 0x7fffffffu);
  for (unsigned int& v : values) v = uniform(engine) + uniform(engine);
  for (unsigned int v : values) ++expected[v >> 24];
  buffer<unsigned int> dv(c.d, values), dcounts(c.d, bins);
  unsigned int ours_runs = 0, loop_runs = 0, peer_runs = 0, pcounts = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int k = c.peer_kernel("histogram");
    pcounts = c.p.peer->buffer(bins * sizeof(unsigned int), nullptr);
    c.p.peer->bind(k, {arg::mem(c.p.peer->buffer(n * sizeof(unsigned int), values.data())), arg::mem(pcounts),
                       arg::word(n)});
    return [&, k] {
      c.p.peer->run(k, {sum_items}, {sum_local});
      ++peer_runs;
    };
  });
  workloads::histogram k;
  compare(
      name,
      [&] {
        k.run(c.d, {&dv, &dcounts}, {n}).wait();
        ++ours_runs;
      },
      [&] {
        workload_loops::histogram(c.loops, values.data(), n, counts.data());
        ++loop_runs;
      },
      peer);
  const auto times = [&](unsigned int runs) {
    std::vector<unsigned int> r(expected);
    for (auto& x : r) x *= runs;
    return r;
  };
  expect_same("histogram", dcounts.to_vector(), times(ours_runs));
  expect_same("histogram (loop)", counts, times(loop_runs));
  if (peer) expect_same("histogram (OpenCL)", peer_values<unsigned int>(c.p, pcounts, bins), times(peer_runs));
}

// One Jacobi step of a 4096 x 4096 grid, plain and through 16 x 16 tiles, both against the same
// loop; the tiled form also against the same tiles by hand. The values are small whole numbers:
// every form computes them exactly.
void jacobi_workload(const bench_context& c) {
  const char* const plain = "Jacobi step 4096x4096, plain";
  const char* const tiled = "Jacobi step 4096x4096, 16x16 local tiles";
  const char* const hand_tiled = "Jacobi 4096^2 16x16 tiles / hand tiled";
  if (!any_wanted({plain, tiled, hand_tiled})) return;
  const unsigned int w = 4096, h = 4096;
  std::vector<float> in(w * h), host(w * h);
  for (unsigned int i = 0; i < w * h; ++i) in[i] = float((i * 7 + i / w * 3) % 13);
  const std::vector<float> zeros(w * h, 0.0f);
  buffer<float> din(c.d, in), dout(c.d, w * h);
  unsigned int pin = 0, pout = 0;
  if (c.p.peer) {
    pin = c.p.peer->buffer(w * h * sizeof(float), in.data());
    pout = c.p.peer->buffer(w * h * sizeof(float), nullptr);
  }
  const auto loop = [&] { workload_loops::jacobi(c.loops, in.data(), host.data(), w, h); };
  const auto tiled_loop = [&] { workload_loops::jacobi_tiled(c.loops, in.data(), host.data(), w, h); };
  // Runs one form with cleared results, so that a form that writes nothing fails its check.
  const auto one = [&](const char* name, full_kernel& k, const char* peer_kernel,
                       const std::function<void()>& baseline) {
    if (!wanted(name)) return;
    dout.copy_from_host(zeros.data());
    const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
      const unsigned int pk = c.peer_kernel(peer_kernel);
      c.p.peer->write(pout, zeros.data(), w * h * sizeof(float));
      c.p.peer->bind(pk, {arg::mem(pin), arg::mem(pout), arg::word(w), arg::word(h)});
      return [&, pk] { c.p.peer->run(pk, {w, h}, {16, 16}); };
    });
    std::fill(host.begin(), host.end(), -1.0f);
    compare(name, [&] { k.run(c.d, {&din, &dout}, {w, h}).wait(); }, baseline, peer);
    expect_same(name, dout.to_vector(), host);
    if (peer) expect_same(name, peer_values<float>(c.p, pout, w * h), host);
  };
  workloads::jacobi plain_form;
  one(plain, plain_form, "jacobi", loop);
  workloads::jacobi_tiled tiled_form;
  if (groups_of(c.d, tiled_form, tiled_form.threads, tiled)) {
    one(tiled, tiled_form, "jacobi_tiled", loop);
    one(hand_tiled, tiled_form, "jacobi_tiled", tiled_loop);
  }
}

void transpose_workload(const bench_context& c) {
  const char* const name = "transpose 4096x4096, 16x16 local tiles";
  if (!wanted(name)) return;
  const unsigned int n = 4096;
  std::vector<float> in(n * n), host(n * n);
  for (unsigned int i = 0; i < n * n; ++i) in[i] = float(i);  // all exact: n * n is 2^24
  buffer<float> din(c.d, in), dout(c.d, n * n);
  unsigned int pout = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int pk = c.peer_kernel("transpose");
    pout = c.p.peer->buffer(n * n * sizeof(float), nullptr);
    c.p.peer->bind(pk, {arg::mem(c.p.peer->buffer(n * n * sizeof(float), in.data())), arg::mem(pout), arg::word(n)});
    return [&, pk] { c.p.peer->run(pk, {n, n}, {16, 16}); };
  });
  workloads::transpose k;
  if (!groups_of(c.d, k, k.threads, name)) return;
  compare(
      name, [&] { k.run(c.d, {&din, &dout}, {n}).wait(); },
      [&] { workload_loops::transpose(c.loops, in.data(), host.data(), n); }, peer);
  expect_same(name, dout.to_vector(), host);
  if (peer) expect_same("transpose (OpenCL)", peer_values<float>(c.p, pout, n * n), host);
}

// The inclusive scan of 2^24 ints in two runs with the work-group functions, the device's sizes.
void scan_workload(const bench_context& c) {
  const char* const name = "scan 2^24 ints, work-group functions";
  if (!wanted(name)) return;
  const unsigned int n = 1u << 24;
  std::vector<int> in(n), expected(n), host(n);
  for (unsigned int i = 0; i < n; ++i) in[i] = int(i * 2654435761u >> 28);
  std::partial_sum(in.begin(), in.end(), expected.begin());
  const unsigned int groups = c.d.default_num_groups(), local = c.d.default_local_size();
  buffer<int> din(c.d, in), dsums(c.d, groups), dout(c.d, n);
  unsigned int pout = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const std::string local_size = "-DSCAN_LOCAL=" + std::to_string(local);
    const unsigned int sums_kernel = c.peer_kernel("scan_sums", local_size);
    const unsigned int chunks_kernel = c.peer_kernel("scan_chunks", local_size);
    const unsigned int pin = c.p.peer->buffer(n * sizeof(int), in.data());
    const unsigned int psums = c.p.peer->buffer(groups * sizeof(int), nullptr);
    pout = c.p.peer->buffer(n * sizeof(int), nullptr);
    c.p.peer->bind(sums_kernel, {arg::mem(pin), arg::mem(psums), arg::word(n)});
    c.p.peer->bind(chunks_kernel, {arg::mem(pin), arg::mem(psums), arg::mem(pout), arg::word(n)});
    return [&, sums_kernel, chunks_kernel] {
      c.p.peer->run(sums_kernel, {groups * local}, {local});
      c.p.peer->run(chunks_kernel, {groups * local}, {local});
    };
  });
  workloads::scan_sums pass1;
  workloads::scan_chunks pass2;
  compare(
      name,
      [&] {
        pass1.run(c.d, {&din, &dsums}, {n});
        pass2.run(c.d, {&din, &dsums, &dout}, {n}).wait();
      },
      [&] { workload_loops::inclusive_scan(c.loops, in.data(), host.data(), n); }, peer);
  expect_same(name, dout.to_vector(), expected);
  expect_same("scan (loop)", host, expected);
  if (peer) expect_same("scan (OpenCL)", peer_values<int>(c.p, pout, n), expected);
}

// The accelerations of 16384 bodies from each other, 256-body tiles through threadgroup memory.
void nbody_workload(const bench_context& c) {
  const char* const name = "n-body 16384, local tiles, rsqrt";
  if (!wanted(name)) return;
  const unsigned int n = 16384, local = 256;
  std::vector<workloads::body<host>> bodies(n);
  std::mt19937 engine(2026);
  std::uniform_real_distribution<float> position(-1.0f, 1.0f), mass(0.5f, 1.5f);
  for (auto& b : bodies) b = {position(engine), position(engine), position(engine), mass(engine)};
  std::vector<float> hand_acc(4 * n);
  buffer<workloads::body<host>> dbodies(c.d, bodies), dacc(c.d, n);
  unsigned int pacc = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int pk = c.peer_kernel("nbody", "-DNBODY_LOCAL=" + std::to_string(local));
    if (c.p.peer->max_group_size(pk) < local)
      throw std::runtime_error("work-groups hold at most " + std::to_string(c.p.peer->max_group_size(pk)) + " items");
    pacc = c.p.peer->buffer(4 * n * sizeof(float), nullptr);
    c.p.peer->bind(pk, {arg::mem(c.p.peer->buffer(4 * n * sizeof(float), bodies.data())), arg::mem(pacc),
                        arg::word(n), arg::real(workloads::nbody::eps2)});
    return [&, pk] { c.p.peer->run(pk, {n}, {local}); };
  });
  workloads::nbody k;
  if (!groups_of(c.d, k, local, name)) return;
  compare(
      name, [&] { k.run(c.d, {&dbodies, &dacc}, {n}).wait(); },
      [&] {
        workload_loops::nbody(c.loops, reinterpret_cast<const float*>(bodies.data()), hand_acc.data(), n,
                              workloads::nbody::eps2);
      },
      peer);
  if (skipped) return;
  const auto as_floats = [](const std::vector<workloads::body<host>>& v) {
    std::vector<float> r;
    for (const auto& b : v) r.insert(r.end(), {b.x, b.y, b.z, b.m});
    return r;
  };
  expect_close(name, as_floats(dacc.to_vector()), hand_acc, 1e-4);
  if (peer) expect_close("n-body (OpenCL)", peer_values<float>(c.p, pacc, 4 * n), hand_acc, 1e-4);
}

// The 3 x 3 blur of a 4096 x 4096 image of four floats a pixel through a sampler (examples/blur.cpp).
void blur_workload(const bench_context& c) {
  const char* const name = "blur 3x3 4096x4096 RGBA float, sampler";
  if (!wanted(name)) return;
  const unsigned int w = 4096, h = 4096;
  const size_t values = size_t(4) * w * h;
  std::vector<float> pixels(values), host(values);
  for (unsigned int y = 0; y < h; ++y)
    for (unsigned int x = 0; x < w; ++x)
      for (unsigned int ch = 0; ch < 4; ++ch) pixels[4 * (size_t(y) * w + x) + ch] = float((x * 13 + y * 7 + ch * 5) % 17) / 16.0f;
  image<float> in(c.d, {w, h}), out(c.d, {w, h});
  in.copy_from_host(pixels.data());
  unsigned int pout = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int pk = c.peer_kernel("blur");
    const unsigned int pin = c.p.peer->image(w, h, pixels.data());
    pout = c.p.peer->image(w, h, nullptr);
    c.p.peer->bind(pk, {arg::mem(pin), arg::mem(pout)});
    return [&, pk] { c.p.peer->run(pk, {w, h}, {}); };
  });
  workloads::blur k;
  compare(
      name, [&] { k.run(c.d, {&in, &out}).wait(); },
      [&] { workload_loops::blur(c.loops, pixels.data(), host.data(), w, h); }, peer);
  expect_close(name, out.to_vector(), host, 1e-6);
  if (peer) {
    std::vector<float> got(values);
    c.p.peer->read_image(pout, got.data(), w, h);
    expect_close("blur (OpenCL)", got, host, 1e-6);
  }
}

// Bitonic sort of 2^20 ints, a run of the kernel per step of the network (210 runs), against the
// same network over the loops' threads, and against std::sort on one thread. Every timing starts
// from the unsorted values (the copy is timed in every form).
void bitonic_workload(const bench_context& c) {
  const char* const name = "bitonic sort 2^20 ints";
  const char* const against_sort = "bitonic sort 2^20 ints / std::sort";
  if (!any_wanted({name, against_sort})) return;
  const unsigned int n = 1u << 20;
  std::vector<int> input(n), expected, host(n);
  std::mt19937 engine(7);
  for (int& v : input) v = int(engine());
  expected = input;
  std::sort(expected.begin(), expected.end());
  buffer<int> dd(c.d, n);
  workloads::bitonic_step step;
  const auto ours = [&] {
    dd.copy_from_host(input.data());
    for (unsigned int k = 2; k <= n; k <<= 1)
      for (unsigned int j = k >> 1; j > 0; j >>= 1) {
        future f = step.run(c.d, {&dd}, {n, k, j});
        if (k == n && j == 1) f.wait();  // the runs of a device go in order: wait for the last
      }
  };
  unsigned int pdata = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int pk = c.peer_kernel("bitonic_step");
    pdata = c.p.peer->buffer(n * sizeof(int), nullptr);
    return [&, pk] {
      c.p.peer->write(pdata, input.data(), n * sizeof(int));
      for (unsigned int k = 2; k <= n; k <<= 1)
        for (unsigned int j = k >> 1; j > 0; j >>= 1) {
          c.p.peer->bind(pk, {arg::mem(pdata), arg::word(k), arg::word(j)});
          c.p.peer->run(pk, {n}, {});
        }
    };
  });
  compare(
      name, ours,
      [&] {
        std::copy(input.begin(), input.end(), host.begin());
        workload_loops::bitonic_sort(c.loops, host.data(), n);
      },
      peer);
  expect_same(name, dd.to_vector(), expected);
  expect_same("bitonic sort (loop)", host, expected);
  if (peer) expect_same("bitonic sort (OpenCL)", peer_values<int>(c.p, pdata, n), expected);
  dd.copy_from_host(std::vector<int>(n, 0).data());
  compare(
      against_sort, ours,
      [&] {
        std::copy(input.begin(), input.end(), host.begin());
        std::sort(host.begin(), host.end());
      },
      {});
  expect_same(against_sort, dd.to_vector(), expected);
}

// y = A x of a 2^20 x 2^20 CSR matrix of 4 to 28 entries a row (16 on average) in random columns.
// Small whole numbers: every form computes the sums exactly.
void csr_workload(const bench_context& c) {
  const char* const name = "CSR product 2^20 rows, 16 a row";
  const char* const int_name = "CSR product, int offsets and columns";
  if (!any_wanted({name, int_name})) return;
  const unsigned int rows = 1u << 20;
  std::mt19937 engine(99);
  std::vector<unsigned int> first(rows + 1, 0), columns;
  std::vector<float> values, x(rows), host(rows);
  for (unsigned int r = 0; r < rows; ++r) {
    const unsigned int count = 4 + engine() % 25;
    std::vector<unsigned int> row(count);
    for (auto& col : row) col = engine() % rows;
    std::sort(row.begin(), row.end());
    for (unsigned int col : row) {
      columns.push_back(col);
      values.push_back(float(int(engine() % 7) - 3));
    }
    first[r + 1] = unsigned(columns.size());
  }
  for (auto& v : x) v = float(int(engine() % 9) - 4);
  buffer<unsigned int> dfirst(c.d, first), dcolumns(c.d, columns);
  buffer<float> dvalues(c.d, values), dx(c.d, x), dy(c.d, rows);
  unsigned int py = 0;
  const auto peer = peer_form(c.p, name, [&]() -> std::function<void()> {
    const unsigned int pk = c.peer_kernel("csr_product");
    py = c.p.peer->buffer(rows * sizeof(float), nullptr);
    c.p.peer->bind(pk, {arg::mem(c.p.peer->buffer(first.size() * sizeof(unsigned int), first.data())),
                        arg::mem(c.p.peer->buffer(columns.size() * sizeof(unsigned int), columns.data())),
                        arg::mem(c.p.peer->buffer(values.size() * sizeof(float), values.data())),
                        arg::mem(c.p.peer->buffer(rows * sizeof(float), x.data())), arg::mem(py)});
    return [&, pk] { c.p.peer->run(pk, {rows}, {}); };
  });
  const auto loop = [&] {
    workload_loops::csr_product(c.loops, first.data(), columns.data(), values.data(), x.data(), host.data(), rows);
  };
  workloads::csr_product k;
  compare(name, [&] { k.run(c.d, {&dfirst, &dcolumns, &dvalues, &dx, &dy}, {rows}).wait(); }, loop, peer);
  if (!skipped) expect_same(name, dy.to_vector(), host);
  if (peer) expect_same("CSR product (OpenCL)", peer_values<float>(c.p, py, rows), host);
  if (!wanted(int_name)) return;
  buffer<int> ifirst(c.d, std::vector<int>(first.begin(), first.end()));
  buffer<int> icolumns(c.d, std::vector<int>(columns.begin(), columns.end()));
  dy.copy_from_host(std::vector<float>(rows, -1.0f).data());
  workloads::csr_product_int ki;
  compare(int_name, [&] { ki.run(c.d, {&ifirst, &icolumns, &dvalues, &dx, &dy}, {rows}).wait(); }, loop, {});
  expect_same(int_name, dy.to_vector(), host);
}

// The 16 x 16 tiled product against a hand tiled loop and, when the program is built with it,
// OpenBLAS's sgemm (the compute roof): n x n of small whole numbers, exact in every form.
void tiled_matmul_workload(const bench_context& c, unsigned int n) {
  const std::string size = std::to_string(n) + "^2";
  const std::string name = "tiled matmul " + size + " / hand tiled";
  const std::string blas_name = "tiled matmul " + size + " / OpenBLAS";
  const std::string hand_blas_name = "hand tiled " + size + " / OpenBLAS";
  if (!any_wanted({name.c_str(), blas_name.c_str(), hand_blas_name.c_str()})) return;
  std::vector<float> a(size_t(n) * n), b(size_t(n) * n), host(size_t(n) * n), roof(size_t(n) * n);
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i * 7 % 5) - 2), b[i] = float(int(i * 3 % 7) - 3);
  buffer<float> da(c.d, a), db(c.d, b), dc(c.d, size_t(n) * n);
  matmul<16, 1> k;
  if (!groups_of(c.d, k, k.threads, name.c_str())) return;
  const auto ours = [&] { k.run(c.d, {&da, &db, &dc}, {n}).wait(); };
  const auto hand = [&] { workload_loops::matmul_tiled(c.loops, a.data(), b.data(), host.data(), n); };
  unsigned int pc = 0;
  const auto peer = peer_form(c.p, name.c_str(), [&]() -> std::function<void()> {
    const unsigned int pk = c.p.kernel("matmul_tiled", "-DTILE=16");
    if (c.p.peer->max_group_size(pk) < 256)
      throw std::runtime_error("work-groups hold at most " + std::to_string(c.p.peer->max_group_size(pk)) + " items");
    pc = c.p.peer->buffer(size_t(n) * n * sizeof(float), nullptr);
    c.p.peer->bind(pk, {arg::mem(c.p.peer->buffer(size_t(n) * n * sizeof(float), a.data())),
                        arg::mem(c.p.peer->buffer(size_t(n) * n * sizeof(float), b.data())), arg::mem(pc),
                        arg::word(n)});
    return [&, pk] { c.p.peer->run(pk, {n, n}, {16, 16}); };
  });
  compare(name.c_str(), ours, hand, peer);
  expect_same(name.c_str(), dc.to_vector(), host);
  if (peer) expect_same("tiled matmul (OpenCL)", peer_values<float>(c.p, pc, size_t(n) * n), host);
#ifdef TAMRIX_BENCH_OPENBLAS
  const auto blas = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(n), int(n), int(n), 1.0f, a.data(), int(n), b.data(),
                int(n), 0.0f, roof.data(), int(n));
  };
  compare(blas_name.c_str(), ours, blas, {});
  compare(hand_blas_name.c_str(), hand, blas, {});
  if (any_wanted({blas_name.c_str(), hand_blas_name.c_str()})) {
    if (!wanted(name.c_str())) hand();
    skipped = false;
    expect_same("OpenBLAS sgemm", roof, host);
  }
#else
  if (any_wanted({blas_name.c_str(), hand_blas_name.c_str()}))
    std::printf("  OpenBLAS: skipped, this program was built without it (install libopenblas-dev and configure again)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time, also into a file
  if (argc > 1) only = argv[1];
  // The peer and OpenBLAS run on as many threads as the loops, unless told otherwise.
  setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(cores()).c_str(), 0);
#ifdef TAMRIX_BENCH_OPENBLAS
  openblas_set_num_threads(int(cores()));
#endif
  try {
    // Fresh processes first, while this one has no device and no thread of its own.
    std::vector<double> created, peer_created;
    const char* const creation = "device creation (fresh process)";
    for (int r = 0; r < repetitions && wanted(creation); ++r) {
      created.push_back(creation_in_child(false));
      peer_created.push_back(creation_in_child(true));
    }
    if (std::count(peer_created.begin(), peer_created.end(), -1.0) != 0) peer_created.clear();

    peer_state p;
    std::string why_not;
    p.peer = opencl_peer::open_opencl_peer(why_not);
    if (p.peer)
      std::printf("OpenCL C forms: %s\n", p.peer->description().c_str());
    else
      std::printf("OpenCL C forms: skipped, %s\n", why_not.c_str());
    const device d = device::default_device();
    loop_pool pool;
    std::printf("%zu threads (the cores this process may run on); times are medians of %d repetitions in ms\n",
                cores(), repetitions);
    // Kept in the device property file by the first process that probed the device: a process
    // run on fewer cores then leaves the default global size (and max_local_size) smaller.
    std::printf("device defaults: local size %u, global size %u, max_local_size %u\n\n",
                d.default_local_size(), d.default_global_size(), d.max_local_size());
    std::printf("%-38s %10s %10s %7s %7s %10s %7s %7s\n", "workload", "tamrix", "loop", "/loop", "median",
                "OpenCL", "/OpenCL", "median");
    std::printf("%-38s %10s %10s %7s %7s %10s %7s %7s\n", "", "", "", "min", "", "", "min", "");
    if (wanted(creation)) {
      if (std::count(created.begin(), created.end(), -1.0) != 0)
        std::printf("device creation: a child failed to create the device\n");
      else
        report(creation, created, {}, peer_created);
    }

    {
      const unsigned int n = 1u << 26;
      std::vector<float> x(n), y(n);
      for (unsigned int i = 0; i < n; ++i) x[i] = float(i % 1000), y[i] = float(i % 7);
      buffer<float> dx(d, x), dy(d, y);
      unsigned int py = 0;
      const auto peer = peer_form(p, "saxpy", [&]() -> std::function<void()> {
        const unsigned int k = p.kernel("saxpy", "");
        py = p.peer->buffer(n * sizeof(float), y.data());
        p.peer->bind(k, {arg::mem(p.peer->buffer(n * sizeof(float), x.data())), arg::mem(py), arg::real(saxpy_a)});
        return [&, k] { p.peer->run(k, {n}, {}); };
      });
      const auto loop = [&] {
        pool.run(n, [&](size_t first, size_t last) {
          float* yp = y.data();
          const float* xp = x.data();
          for (size_t i = first; i < last; ++i) yp[i] = xp[i] * saxpy_a + yp[i];
        });
      };
      saxpy k;
      compare("saxpy 2^26 floats, grid-stride", [&] { k.run(d, {&dx, &dy}, {n}).wait(); }, loop, peer);
      if (!skipped) expect_same("saxpy", dy.to_vector(), y);
      if (peer) {
        std::vector<float> got(n);
        p.peer->read(py, got.data(), n * sizeof(float));
        expect_same("saxpy (OpenCL)", got, y);
      }
      // Both forms and the loop ran as often: y is the same in each.
      const char* const word = "saxpy, the factor a parameter word";
      unsigned int bits = 0;
      std::memcpy(&bits, &saxpy_a, sizeof bits);
      saxpy_word kw;
      compare(word, [&] { kw.run(d, {&dx, &dy}, {n, bits}).wait(); }, loop, {});
      if (!skipped) expect_same(word, dy.to_vector(), y);
      const char* const items = "saxpy, a thread an element";
      saxpy_items ki;
      ki.set_global_size(d, n);
      compare(items, [&] { ki.run(d, {&dx, &dy}, {}).wait(); }, loop, {});
      if (!skipped) expect_same(items, dy.to_vector(), y);
    }
    {
      const unsigned int n = 1u << 26;
      std::vector<unsigned int> values(n);
      for (unsigned int i = 0; i < n; ++i) values[i] = i * 2654435761u >> 7;
      unsigned int host_sum = 0;
      for (unsigned int v : values) host_sum += v;
      buffer<unsigned int> dv(d, values);
      const auto sum_of = [&](const char* name, full_kernel& k, const char* peer_kernel) {
        buffer<unsigned int> total(d, std::vector<unsigned int>{0});
        unsigned int ours_runs = 0, peer_runs = 0, peer_total = 0;
        const auto peer = peer_form(p, name, [&]() -> std::function<void()> {
          const unsigned int pk = p.kernel(peer_kernel, "");
          peer_total = p.peer->buffer(sizeof(unsigned int), nullptr);
          p.peer->bind(pk, {arg::mem(p.peer->buffer(n * sizeof(unsigned int), values.data())),
                            arg::mem(peer_total), arg::word(n)});
          return [&, pk] {
            p.peer->run(pk, {sum_items}, {sum_local});
            ++peer_runs;
          };
        });
        compare(
            name,
            [&] {
              k.run(d, {&dv, &total}, {n}).wait();
              ++ours_runs;
            },
            [&] {
              std::atomic<unsigned int> sum{0};
              pool.run(n, [&](size_t first, size_t last) {
                unsigned int part = 0;
                for (size_t i = first; i < last; ++i) part += values[i];
                sum += part;
              });
              if (sum != host_sum) std::printf("  warning: the loop's sum is wrong\n");
            },
            peer);
        // The totals are never cleared: each holds the sum times the runs.
        if (total.to_vector()[0] != host_sum * ours_runs) std::printf("  warning: %s: wrong sum\n", name);
        if (peer) {
          unsigned int got = 0;
          p.peer->read(peer_total, &got, sizeof got);
          if (got != host_sum * peer_runs) std::printf("  warning: %s: wrong sum (OpenCL)\n", name);
        }
      };
      sum_atomic atomic_form;
      sum_of("sum 2^26 uints, atomic", atomic_form, "sum_atomic");
      sum_reduce reduce_form;
      sum_of("sum 2^26 uints, work-group reduce", reduce_form, "sum_reduce");
    }
    {
      const unsigned int n = mandel_size * mandel_size;
      std::vector<unsigned int> host(n);
      buffer<unsigned int> out(d, n);
      unsigned int pout = 0;
      const auto peer = peer_form(p, "Mandelbrot", [&]() -> std::function<void()> {
        const unsigned int k = p.kernel("mandelbrot", "");
        pout = p.peer->buffer(n * sizeof(unsigned int), nullptr);
        p.peer->bind(k, {arg::mem(pout)});
        return [&, k] { p.peer->run(k, {mandel_size, mandel_size}, {16, 16}); };
      });
      mandelbrot k;
      compare(
          "Mandelbrot 2048x2048, 256 iterations", [&] { k.run(d, {&out}).wait(); },
          [&] {
            pool.run(mandel_size, [&](size_t first, size_t last) {
              for (size_t py = first; py < last; ++py)
                for (unsigned int px = 0; px < mandel_size; ++px) {
                  const float cr = float(px) * (3.0f / mandel_size) - 2.0f;
                  const float ci = float(py) * (3.0f / mandel_size) - 1.5f;
                  float zr = 0, zi = 0;
                  unsigned int k = 0;
                  while (k < mandel_iterations && zr * zr + zi * zi <= 4.0f) {
                    const float t = zr * zr - zi * zi + cr;
                    zi = zr * zi * 2.0f + ci;
                    zr = t;
                    ++k;
                  }
                  host[py * mandel_size + px] = k;
                }
            });
          },
          peer);
      expect_same("Mandelbrot", out.to_vector(), host, n / 100);
      if (peer) {
        std::vector<unsigned int> got(n);
        p.peer->read(pout, got.data(), n * sizeof(unsigned int));
        expect_same("Mandelbrot (OpenCL)", got, host, n / 100);
      }
    }
    {
      const unsigned int n = matmul_n;
      std::vector<float> a(n * n), b(n * n), c(n * n);
      for (unsigned int i = 0; i < n * n; ++i) a[i] = float(int(i * 7 % 5) - 2), b[i] = float(int(i * 3 % 7) - 3);
      buffer<float> da(d, a), db(d, b), dc(d, n * n);
      const auto loop = [&] {
        pool.run(n, [&](size_t first, size_t last) {
          for (size_t i = first; i < last; ++i) {
            float* row = &c[i * n];
            std::fill(row, row + n, 0.0f);
            for (unsigned int k = 0; k < n; ++k) {
              const float aik = a[i * n + k];
              const float* brow = &b[size_t(k) * n];
              for (unsigned int j = 0; j < n; ++j) row[j] += aik * brow[j];
            }
          }
        });
      };
      // The peer's matrices and product.
      unsigned int pa = 0, pb = 0, pc = 0;
      if (p.peer) {
        pa = p.peer->buffer(n * n * sizeof(float), a.data());
        pb = p.peer->buffer(n * n * sizeof(float), b.data());
        pc = p.peer->buffer(n * n * sizeof(float), nullptr);
      }
      // The products come out exact (small integers): they equal the loop's.
      const auto check = [&](const char* name, const std::function<void()>& peer) {
        expect_same(name, dc.to_vector(), c);
        if (peer) {
          std::vector<float> got(n * n);
          p.peer->read(pc, got.data(), n * n * sizeof(float));
          expect_same(name, got, c);
        }
      };
      const auto tiled = [&](const char* name, full_kernel& k, unsigned int tile, unsigned int threads) {
        if (!groups_of(d, k, threads, name)) return;
        const auto peer = peer_form(p, name, [&]() -> std::function<void()> {
          const unsigned int pk = p.kernel("matmul_tiled", "-DTILE=" + std::to_string(tile));
          if (p.peer->max_group_size(pk) < tile * tile)
            throw std::runtime_error("work-groups hold at most " + std::to_string(p.peer->max_group_size(pk)) +
                                     " items");
          p.peer->bind(pk, {arg::mem(pa), arg::mem(pb), arg::mem(pc), arg::word(n)});
          return [&, pk, tile] { p.peer->run(pk, {n, n}, {tile, tile}); };
        });
        compare(name, [&] { k.run(d, {&da, &db, &dc}, {n}).wait(); }, loop, peer);
        check(name, peer);
      };
      matmul<16, 1> tiled16;
      tiled("matmul 1024x1024, 16x16 tiles", tiled16, 16, tiled16.threads);
      matmul<32, 4> tiled32;
      tiled("matmul 1024x1024, 32x32 tiles", tiled32, 32, tiled32.threads);
      {
        const auto peer = peer_form(p, "naive matmul", [&]() -> std::function<void()> {
          const unsigned int pk = p.kernel("matmul_naive", "");
          p.peer->bind(pk, {arg::mem(pa), arg::mem(pb), arg::mem(pc), arg::word(n)});
          return [&, pk] { p.peer->run(pk, {n, n}, {}); };
        });
        matmul_naive k;
        compare("matmul 1024x1024, naive", [&] { k.run(d, {&da, &db, &dc}, {n}).wait(); }, loop, peer);
        check("naive matmul", peer);
      }
    }
    {
      const bench_context c{d, p, {[&](size_t n, const std::function<void(size_t, size_t)>& body) { pool.run(n, body); },
                                   pool.threads()}};
      histogram_workload(c);
      jacobi_workload(c);
      transpose_workload(c);
      scan_workload(c);
      nbody_workload(c);
      blur_workload(c);
      bitonic_workload(c);
      csr_workload(c);
      tiled_matmul_workload(c, 1024);
      tiled_matmul_workload(c, 2048);
    }
    {
      // Round trips: a tiny kernel's call and its wait, against starting and joining the
      // threads of a loop.
      std::vector<float> y(256, 0.0f);
      buffer<float> dy(d, y);
      unsigned int pk = 0;
      if (p.peer) {
        pk = p.kernel("add_one", "");
        p.peer->bind(pk, {arg::mem(p.peer->buffer(256 * sizeof(float), y.data()))});
      }
      const auto round_trip = [&](const char* name, unsigned int threads) {
        add_one k;
        k.set_local_size(d, threads);
        k.set_global_size(d, threads);
        const auto peer = [&] {
          for (unsigned int c = 0; c < round_trips; ++c) p.peer->run(pk, {threads}, {threads});
        };
        compare(
            name,
            [&] {
              for (unsigned int c = 0; c < round_trips; ++c) k.run(d, {&dy}).wait();
            },
            [&] {
              for (unsigned int c = 0; c < round_trips; ++c) {
                if (threads == 1)
                  std::thread([&] { y[0] += 1.0f; }).join();
                else
                  parallel(threads, [&](size_t first, size_t last) {
                    for (size_t i = first; i < last; ++i) y[i] += 1.0f;
                  });
              }
            },
            p.peer ? std::function<void()>(peer) : std::function<void()>());
      };
      round_trip("round trip, 1 thread (x100)", 1);
      round_trip("round trip, 256 threads (x100)", 256);
    }

    {
      // A small grid: 2 groups of 32 threads, many calls in a row.
      const unsigned int n = 64, calls = 200;
      std::vector<float> y(n, 0.0f);
      buffer<float> dy(d, y);
      add_one k;
      k.set_local_size(d, 32);
      k.set_global_size(d, n);
      compare(
          "small grid, 2 groups of 32 (x200)",
          [&] {
            for (unsigned int c = 0; c < calls; ++c) k.run(d, {&dy}).wait();
          },
          [&] {
            for (unsigned int c = 0; c < calls; ++c)
              parallel(n, [&](size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) y[i] += 1.0f;
              });
          },
          {});
    }
    {
      // Building a kernel whose text is in the caches (shader cache, compiled forms of this
      // process) with its first call, against a call of the built kernel.
      using tiled = matmul<16, 1>;
      const unsigned int n = 256;
      std::vector<float> a(n * n, 1.0f);
      buffer<float> da(d, a), db(d, a), dc(d, n * n);
      const auto configure = [&](tiled& k) {
        k.set_local_size(d, tiled::threads);
        k.set_global_size(d, d.default_num_groups() * tiled::threads);
      };
      tiled built;
      configure(built);
      compare(
          "matmul 256^2: build (warm) + call",
          [&] {
            tiled k;
            configure(k);
            k.run(d, {&da, &db, &dc}, {n}).wait();
          },
          [&] { built.run(d, {&da, &db, &dc}, {n}).wait(); }, {});
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}

#ifndef TAMRIX_BENCH_OPENCL
// Built without OpenCL: configure found no OpenCL headers and ICD loader.
std::unique_ptr<opencl_peer::peer> opencl_peer::open_opencl_peer(std::string& why_not) {
  why_not = "this program was built without OpenCL (install ocl-icd-opencl-dev and configure again)";
  return nullptr;
}
#endif
