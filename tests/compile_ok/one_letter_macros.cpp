// Benchmark suites and users define one-letter macros (N, M, T, ...) before including the library;
// its headers must not use such names.
#define A 512
#define B 512
#define C 512
#define D 512
#define E 512
#define F 512
#define G 512
#define H 512
#define I 512
#define J 512
#define K 512
#define L 512
#define M 512
#define N 512
#define O 512
#define P 512
#define Q 512
#define R 512
#define S 512
#define T 512
#define U 512
#define V 512
#define W 512
#define X 512
#define Y 512
#define Z 512

#include "tamrix.hpp"

using namespace tamrix;

// One template describes both sides of an element: with host it is the buffer's element type, with
// gpu the view a kernel gets by indexing. Its names are longer than one letter because the macros
// above would replace a parameter called T by 512.
template <template <class> class Kind>
struct pair_of {
  Kind<float> x;
  Kind<unsigned int> hits;
};

// The control-flow macros expand inside this body while the letters are still defined, so their
// expansions are covered as well as the headers.
struct everything : kernel<everything> {
  explicit everything(const WELL512& generator) : kernel(2, 1), generator(generator) {}
  void program() override {
    buffer_arg<float> data;
    buffer_arg<pair_of<host>> pairs;
    buffer_arg<unsigned int> counts;
    image_arg<float> picture;
    local_array<float> partial(local_size());
    private_array<unsigned int> mine(4);
    WELL512lib rnd(generator);
    const gpu_type<unsigned int> lid = local_id();
    // The second parameter word carries the bits of a float, not a number to convert.
    const gpu_type<float> scale = reinterpret<float>(param(1));
    for (auto& i : range(global_id(), param(0), global_size())) {
      auto& v = data[i];
      tamrix_if (v < 0.0f) {
        v = sqrt(fabs(v)) * scale + rnd.next<float>();
      } tamrix_elseif (isnan(v)) {
        v = pow(v, 3, 2);
      } tamrix_else {
        v = min(max(v, 1.0f), clamp(v, 0.0f, 2.0f));
      }
      pair_of<gpu>& p = pairs[i];
      p.x = convert<float>(p.hits >> 1u) + v;
      gpu_type<unsigned int> k = i;
      tamrix_while (k != 0u) {
        // The remainder keeps the index inside the four elements of the array.
        mine[k % 4u] = k;
        k = k / 2u;
      }
      tamrix_assert(v == v || isnan(v));
    }
    partial[lid] = shuffle(convert<float>(lid), (lid + 1u) % 32u, 32);
    barrier(partial);
    const pixel<float> px = picture.read(lid, lid);
    atomic_add(counts[0u], convert<unsigned int>(px[0] + partial[0u]));
    gather(0u, work_group_reduce_add(lid));
    gpu_cout << "thread " << global_id() << gpu_endl;
  }
  // Held by reference, so the generator has to outlive the kernel; call() declares it first for
  // that reason.
  const WELL512& generator;
};

void call(const device& d, buffer<float>& data, buffer<pair_of<host>>& pairs,
          buffer<unsigned int>& counts, image<float>& picture) {
  WELL512 generator(d);
  everything k(generator);
  // Memory objects are listed in the order in which program() declares its arguments.
  k.run(d, {&data, &pairs, &counts, &picture}, {1024, 5u}).wait();
}
