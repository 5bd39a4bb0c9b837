#pragma once
// Random numbers in kernels from WELL512 generators.
//
//   tamrix::WELL512 gen(d);                // seeded from the system's random device
//   gen.seed({1234u});                     // or from chosen words
//   ... in a program function:
//   tamrix::WELL512lib rnd(gen);           // loads this thread's state
//   gpu_type<float> x = rnd.next<float>(); // in [0, 1)
//   ...                                    // the state is stored back when rnd goes
//
// Every kernel thread has a state of its own, kept on the generator's device between runs; a
// kernel with more threads than the generator has states grows the states and seeds them anew
// from the last seed words.

#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <vector>

#include "tamrix_bits/device.hpp"
#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix {

namespace impl {

class WELL512_impl;
class vecWELL512lib_impl;

// The WELL512 state of one thread: 16 words.
template <template <class> class Vp>
struct WELL512_words {
  Vp<unsigned int> w[16];
};
using WELL512_state = WELL512_words<host>;
using vecWELL512_state = WELL512_words<gpu>;

// The kernel-side generator: the thread's state in 16 kernel variables, advanced while the
// program function is recorded. Values come in batches of one full turn of the state.
class vecWELL512lib_impl {
 public:
  // Loads the thread's state from the generator's buffer (grown to the kernel's global size).
  explicit vecWELL512lib_impl(WELL512_impl& generator);
  // Stores the state back.
  ~vecWELL512lib_impl();
  vecWELL512lib_impl(const vecWELL512lib_impl&) = delete;
  vecWELL512lib_impl& operator=(const vecWELL512lib_impl&) = delete;

  // One batch of values of the type (index 0-23 without the debug flavours) into the queue,
  // recorded in the current block; count is its length. Values left from an earlier batch go.
  void genvec(int& count, int type_index);
  // Copies the oldest queued value into destination and drops it. Values are used only in the
  // block that recorded them: in another block (after a branch or loop that drew values, or
  // inside one), or with the queue empty, a new batch of the same type is recorded first.
  void extract(gpu_writer_base_impl* destination);

 private:
  gpu_type<unsigned int> step();
  gpu_writer_base_impl* step64(int type_index);
  gpu_type<unsigned int> take_bits(unsigned int b);
  void push(gpu_writer_base_impl* value) { genvec_cache.push_back(value); }
  template <class Tp>
  void push(gpu_type<Tp>&& value) {
    genvec_cache.push_back(value.release());
  }

  WELL512_impl& generator;
  unsigned int i = 0;
  vecWELL512_state state;
  std::optional<gpu_type<unsigned int>> reservoir;
  unsigned int reservoir_bits = 0;
  resource_impl* states = nullptr;
  std::deque<gpu_writer_base_impl*> genvec_cache;
  // The batch's type index and the block that recorded it (address and serial number).
  int batch_type = -1;
  const void* batch_block = nullptr;
  std::uint32_t batch_serial = 0;
};

// The generation of the type descriptor of type_index (its debug flavour generates as the type).
void well512_genvec(vecWELL512lib_impl& lib, int& count, int type_index);

using WELL512_device_callback = int (*)(void* user, tamrix_device_impl* device);

namespace interface {
extern "C" {
errno_type tamrix_4E_well512_create(WELL512_impl** out, tamrix_device_impl* device, void* user,
                                    WELL512_device_callback callback);
errno_type tamrix_4E_well512_setseed(WELL512_impl* g, const std::uint32_t* seed, std::uint32_t n);
void tamrix_4_delete_WELL512_impl(WELL512_impl* g);
errno_type tamrix_4E_rnd_vecwell_create(vecWELL512lib_impl** out, WELL512_impl* generator);
errno_type tamrix_4E_well512_genvec(int* count, vecWELL512lib_impl* lib, int type_index);
errno_type tamrix_4E_well512_genvec_extract(vecWELL512lib_impl* lib,
                                            gpu_writer_base_impl* destination);
void tamrix_4_delete_vecWELL512lib_impl(vecWELL512lib_impl* lib);
}
}  // namespace interface

}  // namespace impl

// A WELL512 generator: one state per kernel thread on a device.
class WELL512 {
 public:
  // Seeded from the system's random device with eight words.
  explicit WELL512(const device& d);
  ~WELL512();
  WELL512(const WELL512&) = delete;
  WELL512& operator=(const WELL512&) = delete;

  // Seeds every thread's state from the words (at least one).
  void seed(const std::vector<std::uint32_t>& words);
  // Whether the device of the states was released (the states are gone with it).
  bool device_released() const noexcept { return released; }
  impl::WELL512_impl* handle() const noexcept { return g; }

 private:
  static int on_device_release(void* self, impl::tamrix_device_impl* device);
  impl::WELL512_impl* g = nullptr;
  bool released = false;
};

// The generator inside a program function: values of the scalar types, uniform over their
// range; floating values in [0, 1).
//
// next() records one draw where it is called. A value drawn once and used inside a GPU loop is
// the same value in every iteration; draw inside the loop body for a new value each time:
//
//   const gpu_type<float> once = rnd.next<float>();
//   for (auto& i : tamrix::range(0u, n)) {
//     same += once;                 // one value, n times
//     fresh += rnd.next<float>();   // a new value every iteration
//   }
class WELL512lib {
 public:
  explicit WELL512lib(const WELL512& generator);
  ~WELL512lib();
  WELL512lib(const WELL512lib&) = delete;
  WELL512lib& operator=(const WELL512lib&) = delete;

  template <class Tp>
  gpu_type<Tp> next() {
    static_assert(impl::is_gpu_scalar_v<Tp> && !std::is_pointer_v<Tp>,
                  "WELL512lib::next gives values of the scalar types");
    gpu_type<Tp> v(impl::adopt,
                   impl::interface::tamrix_4_gpu_type_uninit(impl::type_index_v<Tp>, 0));
    take(v.handle(), impl::type_index_v<Tp>);
    return v;
  }

 private:
  void take(impl::gpu_writer_base_impl* destination, int type_index);
  impl::vecWELL512lib_impl* lib = nullptr;
  int batch_type = -1;
};

}  // namespace tamrix
