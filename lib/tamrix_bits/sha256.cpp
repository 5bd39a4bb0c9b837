// The SHA-256 kernel, recorded through the exports like any kernel of the header layer.
#include "tamrix_bits/sha256.hpp"

#include "bits/barrier.hpp"
#include "bits/gpu-utils.hpp"
#include "bits/env.hpp"
#include "bits/ops/image.hpp"
#include "bits/resource.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/memory.hpp"

namespace tamrix::impl {

// Records a SHA-256 kernel in which each thread hashes every G-th word of a buffer, G being the
// number of threads. The program copies the round constants to threadgroup memory, works out the
// thread's share and padded length, then runs the blocks one after another. Each block is first
// gathered into a 16-word window, with padding put in by selects, and then goes through 64 rounds
// that extend the schedule in that same window. The chained hash ends up in the thread's own
// digest record.
const std::uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const std::uint32_t sha256_initial_hash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

namespace {

using u32 = gpu_type<unsigned int>;
using u64 = gpu_type<unsigned long long>;

// A kernel-side resource released when the program function ends.
struct owned_resource {
  resource_impl* r = nullptr;
  owned_resource() = default;
  // Two owners of one resource would release it twice.
  owned_resource(const owned_resource&) = delete;
  owned_resource& operator=(const owned_resource&) = delete;
  ~owned_resource() { interface::tamrix_4_delete_resource_base(r); }
};

// A right rotation is written as a rotation by the negative count: 1 turned right by 7 becomes
// 0x02000000.
u32 rotr(const u32& x, int r) { return rotate(x, gpu_type<int>(-r)); }

// The bytes of x in reverse order: x read as four bytes, joined again last byte first.
u32 byte_swap(const u32& x) {
  // SHA-256 takes message words most significant byte first, while the words in memory are
  // little-endian: 0x11223344 becomes 0x44332211. The same swap serves the digest on its way out.
  gpu_type<unsigned char> bytes[4];
  gpu_writer_base_impl* parts[4] = {bytes[0].handle(), bytes[1].handle(), bytes[2].handle(),
                                    bytes[3].handle()};
  gpu_writer_base_impl* source = x.handle();
  check(interface::tamrix_4E_reinterpret_gpuvec(parts, &source, 1));
  gpu_writer_base_impl* reversed[4] = {parts[3], parts[2], parts[1], parts[0]};
  u32 r;
  gpu_writer_base_impl* result = r.handle();
  check(interface::tamrix_4E_reinterpret_gpuvec(&result, reversed, 4));
  return r;
}

u32 small_sigma0(const u32& x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3u); }
u32 small_sigma1(const u32& x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10u); }
u32 big_sigma0(const u32& x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
u32 big_sigma1(const u32& x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// Takes the bit of y where x has a 1 and the bit of z where it has a 0.
u32 choose(const u32& x, const u32& y, const u32& z) { return (x & y) ^ (~x & z); }
u32 majority(const u32& x, const u32& y, const u32& z) { return (x & y) ^ (x & z) ^ (y & z); }

}  // namespace

void sha256_impl::program() {
  owned_resource data, digests, constants, kl, w;
  // The element count of the data is read as a 64-bit value.
  check(interface::tamrix_4E_uav_create(&data.r, type_index_v<unsigned int>, 2));
  // The creation order follows the order of the run's buffers: data, digests, constants.
  check(interface::tamrix_4E_uav_create(&digests.r, type_index_v<unsigned int>, 1));
  check(interface::tamrix_4E_uav_create(&constants.r, type_index_v<unsigned int>, 1));
  check(interface::tamrix_4E_lds_create_fromsizescope(&kl.r, 64, memory::threadgroup,
                                                      type_index_v<unsigned int>));
  check(interface::tamrix_4E_lds_create_fromsizescope(&w.r, 16, memory::thread,
                                                      type_index_v<unsigned int>));
  const u64 threads(static_cast<unsigned long long>(global_size()));

  // The round constants, copied by the work-group into threadgroup memory.
  for (auto& i : range(local_id(), 64u, local_size()))
    bind_element<unsigned int>(kl.r, i) = bind_element<unsigned int>(constants.r, i);
  // A thread copied only entries local_id, local_id + local_size and so on, but its rounds read
  // all 64, so the others' writes must be visible first.
  interface::tamrix_4_mem_barrier(kl.r);

  const u32 id = tamrix::global_id();
  const u64 g = convert<unsigned long long>(id);
  u64 n;
  interface::tamrix_4_resource_info(data.r, n.handle(), 0);
  // The thread's share: c words; its padded message: P words (c, the end marker, the two length
  // words, rounded up to whole blocks).
  const u64 c = (n + threads - g - 1ull) / threads;
  // With 10 words and 4 threads, thread 0 has c = 3 (words 0, 4, 8) and thread 3 has c = 2. The
  // padded length p is at least c + 3: c = 13 still fits in 16 words, c = 14 needs 32, and c = 0
  // gives one block.
  const u64 p = (c + 18ull) / 16ull * 16ull;
  const u64 bits = c * 32ull;
  const u32 bits_low = convert<unsigned int>(bits);
  const u32 bits_high = convert<unsigned int>(bits / 0x100000000ull);

  u32 hv[8] = {sha256_initial_hash[0], sha256_initial_hash[1], sha256_initial_hash[2],
               sha256_initial_hash[3], sha256_initial_hash[4], sha256_initial_hash[5],
               sha256_initial_hash[6], sha256_initial_hash[7]};
  for (auto& j : range(u64(0ull), p, u64(16ull))) {
    for (auto& k : range(0u, 16u)) {
      const u64 m = j + convert<unsigned long long>(k);
      // Words past the share read the last data word instead of memory past the buffer.
      const u64 index = min(m * threads + g, n - 1ull);
      u32 word = byte_swap(bind_element<unsigned int>(data.r, index));
      // The order of the selects matters: the lengths at p - 2 and p - 1 come after the zero fill,
      // which also covers those places. The marker at c cannot meet them, since p - 2 is above c.
      // These values are put in after the byte swap because they are already in message order.
      word = select(m == c, u32(0x80000000u), word);
      word = select(m > c, u32(0u), word);
      word = select(m == p - 1ull, bits_low, word);
      word = select(m == p - 2ull, bits_high, word);
      bind_element<unsigned int>(w.r, k) = word;
    }
    u32 a = hv[0], b = hv[1], cc = hv[2], d = hv[3], e = hv[4], f = hv[5], gg = hv[6], h = hv[7];
    for (auto& i : range(0u, 64u)) {
      {
        // The schedule, in place over the 16 words.
        const gpu_type<bool> later = i >= 16u;
        // The branch is part of the kernel and ends with the enclosing braces, so the round below
        // runs for every i, while the schedule is extended only from round 16 on.
        kernel_code::if_block schedule("lib/bits/gpu-utils", 79, later.handle());
        u32& wi = bind_element<unsigned int>(w.r, i % 16u);
        const u32 w15 = bind_element<unsigned int>(w.r, (i - 15u) % 16u);
        const u32 w7 = bind_element<unsigned int>(w.r, (i - 7u) % 16u);
        const u32 w2 = bind_element<unsigned int>(w.r, (i - 2u) % 16u);
        // Before the assignment the slot still holds the word of 16 rounds ago. For i = 16, slot 0
        // holds word 0 and is combined with slots 1, 9 and 14.
        wi = wi + small_sigma0(w15) + w7 + small_sigma1(w2);
      }
      const u32 t1 = h + big_sigma1(e) + choose(e, f, gg) + bind_element<unsigned int>(kl.r, i) +
                     bind_element<unsigned int>(w.r, i % 16u);
      const u32 t2 = big_sigma0(a) + majority(a, b, cc);
      // The shift runs from h down to a so that each variable is read before it is overwritten; t1
      // and t2 are taken from the old values beforehand.
      h = gg;
      gg = f;
      f = e;
      e = d + t1;
      d = cc;
      cc = b;
      b = a;
      a = t1 + t2;
    }
    const u32* working[8] = {&a, &b, &cc, &d, &e, &f, &gg, &h};
    // A host loop, recorded as eight additions. The sums are the starting hash of the next block.
    for (int x = 0; x < 8; ++x) hv[x] += *working[x];
  }
  // One record is eight words, so thread 2 writes words 16 to 23.
  auto& out = bind_element<eight_uint<host>>(digests.r, id);
  for (int x = 0; x < 8; ++x) out.h[x] = byte_swap(hv[x]);
}

namespace interface {
extern "C" {

void tamrix_4_delete_sha256_impl(sha256_impl* k) {
  global_lock lock(global_lock::if_alive);
  delete k;
}

}  // extern "C"
}  // namespace interface

}  // namespace tamrix::impl
