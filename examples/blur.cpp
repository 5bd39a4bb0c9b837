// Blurs an image with a 3 × 3 box filter: every output pixel is the mean of the input pixels
// around it, the pixels beyond the border being those at the edge. The kernel samples the input
// through a sampler that clamps coordinates to the edge; the host filters too and compares.
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <vector>

#include "tamrix.hpp"

using namespace tamrix;

struct blur : kernel<blur> {
  void program() override {
    image_arg<float> in, out;
    const gpu_type<unsigned int> w = in.width(), h = in.height();
    for (auto& t : range(global_id(), w * h, global_size())) {
      const gpu_type<unsigned int> x = t % w, y = t / w;
      // Pixel (x, y) covers [x, x + 1) × [y, y + 1): its centre is at (x + 0.5, y + 0.5).
      const gpu_type<float> cx = convert<float>(x) + 0.5f, cy = convert<float>(y) + 0.5f;
      pixel<float> sum{0.0f, 0.0f, 0.0f, 0.0f};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const pixel<float> p = in.sample(address_clamp_to_edge | filter_nearest,
                                           cx + float(dx), cy + float(dy));
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      for (auto& c : sum) c = c / 9.0f;
      out.write(sum, x, y);
    }
  }
};

int main() {
  try {
    const device d = device::default_device();
    const unsigned int w = 64, h = 48;
    std::vector<float> pixels(4 * w * h);
    for (unsigned int y = 0; y < h; ++y)
      for (unsigned int x = 0; x < w; ++x)
        for (unsigned int c = 0; c < 4; ++c)
          pixels[4 * (y * w + x) + c] = float((x * 13 + y * 7 + c * 5) % 17) / 16.0f;

    image<float> in(d, {w, h}), out(d, {w, h});
    in.copy_from_host(pixels.data());
    blur k;
    k.run(d, {&in, &out}).wait();
    const std::vector<float> got = out.to_vector();

    for (unsigned int y = 0; y < h; ++y) {
      for (unsigned int x = 0; x < w; ++x) {
        for (unsigned int c = 0; c < 4; ++c) {
          float sum = 0.0f;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int sx = std::clamp(int(x) + dx, 0, int(w) - 1);
              const int sy = std::clamp(int(y) + dy, 0, int(h) - 1);
              sum += pixels[4 * (sy * w + sx) + c];
            }
          const float expected = sum / 9.0f, value = got[4 * (y * w + x) + c];
          if (std::fabs(value - expected) > 1e-6f) {
            std::cerr << "Pixel (" << x << ", " << y << ") channel " << c << " is " << value
                      << ", the host gets " << expected << "\n";
            return 1;
          }
        }
      }
    }
    std::cout << "3 x 3 blur of a " << w << " x " << h << " image, verified on the host\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
    return 1;
  }
}
