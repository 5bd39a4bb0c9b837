// Estimates pi from random points of the unit square: the share of them inside the quarter circle
// x² + y² < 1 is pi / 4. Every thread draws its points from its own WELL512 state. The host
// checks that every point was counted, that the estimate is within five standard deviations of
// pi, and that the same seed gives the same count again.
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

constexpr unsigned int points_per_thread = 4096;

struct count_inside : kernel<count_inside> {
  explicit count_inside(const WELL512& generator) : generator(generator) {}

  void program() override {
    buffer_arg<unsigned int> counts;  // [0]: points inside, [1]: all points
    WELL512lib rnd(generator);        // this thread's state, stored back at the end
    gpu_type<unsigned int> inside = 0u;
    for (auto& i : range(0u, points_per_thread)) {
      (void)i;
      // Drawn inside the loop, so every iteration gets new values. (A value drawn before the
      // loop is one value: every iteration would reuse it.)
      const gpu_type<float> x = rnd.next<float>(), y = rnd.next<float>();
      tamrix_if (x * x + y * y < 1.0f) {
        ++inside;
      }
    }
    atomic_add(counts[0u], inside);
    atomic_add(counts[1u], points_per_thread);
  }

  const WELL512& generator;
};

// One run from the generator's current states: {points inside, all points}.
std::vector<unsigned int> run_once(const device& d, count_inside& k) {
  buffer<unsigned int> counts(d, std::vector<unsigned int>{0, 0});
  k.run(d, {&counts}).wait();
  return counts.to_vector();
}

int main() {
  try {
    const device d = device::default_device();
    WELL512 generator(d);
    count_inside k(generator);

    generator.seed({2026u});
    const std::vector<unsigned int> first = run_once(d, k);
    generator.seed({2026u});
    const std::vector<unsigned int> again = run_once(d, k);

    const double points = double(k.global_size_on(d)) * points_per_thread;
    const double pi = 4.0 * first[0] / points;
    const double p = M_PI / 4.0, sigma = 4.0 * std::sqrt(p * (1.0 - p) / points);
    if (first[1] != points) {
      std::cerr << first[1] << " points counted, " << points << " drawn\n";
      return 1;
    }
    if (std::fabs(pi - M_PI) > 5.0 * sigma) {
      std::cerr << "Estimate " << pi << " is more than 5 standard deviations (" << sigma
                << ") from pi\n";
      return 1;
    }
    if (again != first) {
      std::cerr << "The same seed gave " << again[0] << " points inside, first " << first[0]
                << "\n";
      return 1;
    }
    std::cout << "Pi is about " << pi << " from " << points << " random points (standard deviation "
              << sigma << "), verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
