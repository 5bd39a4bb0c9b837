#pragma once
// The library's SHA-256 kernel: every thread hashes its interleaved share of a buffer's 32-bit
// words on the device; the buffer hash (texbuf_buf::get_hash) hashes the per-thread digests again
// on the host.

#include <cstdint>

#include "tamrix_bits/kernel.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix::impl {

// Buffers of a run, in order: the data words, the digests (8 words per thread: thread t writes
// words 8t to 8t + 7, the digest of its share in the standard byte order), the 64 round
// constants. Thread g of G owns the data words g, g + G, g + 2G, ...; a share of no words gives
// the digest of the empty message.
class sha256_impl : public tamrix::kernel<sha256_impl> {
 public:
  void program() override;
};

// A digest record of eight words.
template <template <class> class Vp>
struct eight_uint {
  Vp<unsigned int> h[8];
};

// The 64 round constants and the initial hash value of SHA-256.
extern const std::uint32_t sha256_round_constants[64];
extern const std::uint32_t sha256_initial_hash[8];

namespace interface {
extern "C" {
// Destroys the kernel object (null: nothing), under global_mutex while it exists.
void tamrix_4_delete_sha256_impl(sha256_impl* k);
}
}  // namespace interface

}  // namespace tamrix::impl
