#pragma once
// WELL512 generators on the host: one 16-word state per kernel thread in a device buffer that
// does not keep its device alive, seeded from a short list of words with the minimal-standard
// linear congruential generator.

#include <array>
#include <cstdint>
#include <vector>

#include "bits/debug.hpp"
#include "bits/rundata.hpp"
#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/rnd.hpp"

namespace tamrix::impl {

class tamrix_device_impl;

// The WELL512 state of one thread.
using WELL512_record = std::array<unsigned int, 16>;

// A buffer of WELL512 states on a device's destroy list: it gives back the device reference of
// its memory object, and lets the object go when the device is released (destroy).
template <>
class weak_buffer<WELL512_record> : public destroy_base,
                                    public ::tamrix::buffer<WELL512_record, unsigned int> {
 public:
  // records states on the device (no memory object for 0). Throws as the creation fails.
  weak_buffer(tamrix_device_impl& device, std::uint32_t records);
  ~weak_buffer() override;
  weak_buffer(const weak_buffer&) = delete;
  weak_buffer& operator=(const weak_buffer&) = delete;

  void destroy() override;
  // The device of the memory object (no reference), or null once released.
  tamrix_device_impl* device() const;

 private:
  void release_memory() noexcept;
};

// The host side of a generator. It sits on its device's destroy list ahead of its state buffer,
// so that its callback hears of the device's release while the buffer still exists.
class WELL512_impl : public destroy_base {
 public:
  WELL512_impl(tamrix_device_impl& device, void* user, WELL512_device_callback callback);
  ~WELL512_impl() override;

  void destroy() override;

  // The states; null once the device was released.
  std::unique_ptr<weak_buffer<WELL512_record>> states;
  std::vector<std::uint32_t> seed;  // the words of the last seeding
  std::int32_t use_count = 0;       // live kernel-side library objects made from it
  void* user;
  WELL512_device_callback callback;
};

// Seeds every state of the generator's buffer from the words s[0..n) (n >= 1) and uploads them
// asynchronously; the words are kept for a later reseeding of a grown buffer.
void fill_well512_state(WELL512_impl& g, const std::uint32_t* s, std::uint32_t n);

// The states of R threads seeded from s[0..n): 16 words per record, record after record.
std::vector<std::uint32_t> well512_seed_words(const std::uint32_t* s, std::uint32_t n,
                                              std::uint32_t records);


}  // namespace tamrix::impl
