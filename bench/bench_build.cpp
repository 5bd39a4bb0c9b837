// Build cost of long kernels: a kernel whose program function records a chain of N dependent
// operations (N = 1,000, 10,000, 40,000) through the header layer, built on a device whose compiler
// only keeps the texts, so that the time is recording, optimising and writing the kernel text and
// nothing of clang. Prints min and median over the repetitions (wall clock, and the CPU time of
// the building thread, which a loaded machine does not inflate), and the time per operation,
// which stays flat while the build is linear in the kernel's size. Run by hand; `bench_build N...` times
// other lengths.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "counting_device.hpp"
#include "tamrix.hpp"

using namespace tamrix;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int repetitions = 7;

// y[i] from x[i] and x[i + 1] = w by n operations one after the other, adding w and multiplying by
// w in turn, so that nothing folds away.
struct chain : kernel<chain> {
  explicit chain(unsigned int n) : kernel(0), n(n) {}
  void program() override {
    buffer_arg<float> x, y;
    const gpu_type<unsigned int> i = global_id();
    const gpu_type<float> w = x[i + 1u];
    gpu_type<float> v = x[i];
    for (unsigned int k = 0; k < n; ++k) v = k % 2 == 0 ? v + w : v * w;
    y[i] = v;
  }
  unsigned int n;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds to build a new chain of n operations on the device, and the CPU seconds of the thread.
double build_seconds(const device& d, unsigned int n, size_t& text_size, double& cpu) {
  chain k(n);
  const double c0 = thread_cpu_seconds();
  const auto t0 = clock_type::now();
  k.compile(d);
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  cpu = thread_cpu_seconds() - c0;
  auto* core = dynamic_cast<test::counting_core*>(impl::slot_of(*k.handle(), *d.handle()).core.get());
  text_size = core ? core->text.size() : 0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned int> lengths = {1000, 10000, 40000};
  if (argc > 1) {
    lengths.clear();
    for (int i = 1; i < argc; ++i) lengths.push_back(unsigned(std::strtoul(argv[i], nullptr, 10)));
  }
  impl::tamrix_device dev = impl::tamrix_device::adopt(new test::test_device("bench"));
  dev->backend_id = impl::backend_metal;
  dev->global_sync = false;  // the device has no memory for the synchronisation buffer
  const device d(dev.get());
  std::printf("record + optimise + write a chain of N operations (no compile), %d repetitions\n", repetitions);
  std::printf("%8s %10s %10s %14s %14s %10s %12s\n", "N", "min ms", "median ms", "median us/op", "min CPU ms",
              "median CPU", "text bytes");
  for (unsigned int n : lengths) {
    std::vector<double> times, cpu_times;
    size_t text_size = 0;
    for (int r = 0; r < repetitions; ++r) {
      double cpu = 0;
      times.push_back(build_seconds(d, n, text_size, cpu));
      cpu_times.push_back(cpu);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    const double median = times[times.size() / 2];
    std::printf("%8u %10.2f %10.2f %14.3f %14.2f %10.2f %12zu\n", n, times.front() * 1e3, median * 1e3,
                median * 1e6 / n, cpu_times.front() * 1e3, cpu_times[cpu_times.size() / 2] * 1e3, text_size);
  }
  return 0;
}
