// Content hashes of buffers and images: every thread of the hash kernel hashes its interleaved
// share of the buffer's words on the device, and the host hashes the threads' digests; checked
// against that construction computed on the host, with and without optimisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "buffer_fixture.hpp"
#include "tamrix_bits/sha256.hpp"

namespace buffer_test {
namespace {

using digest = std::array<std::uint8_t, 32>;

// Thread t of `threads` hashes the bytes of the words t, t + threads, ... (whole words only);
// the result is the SHA-256 of the threads' digests in order.
digest host_hash(const std::vector<std::uint8_t>& bytes, std::uint32_t threads) {
  const std::size_t words = bytes.size() / 4;
  std::vector<std::uint8_t> block;
  for (std::uint32_t t = 0; t < threads; ++t) {
    std::vector<std::uint8_t> share;
    for (std::size_t i = t; i < words; i += threads)
      share.insert(share.end(), bytes.begin() + 4 * i, bytes.begin() + 4 * i + 4);
    std::uint8_t d[32];
    CryptoPP::SHA256().CalculateDigest(d, share.data(), share.size());
    block.insert(block.end(), d, d + 32);
  }
  digest out;
  CryptoPP::SHA256().CalculateDigest(out.data(), block.data(), block.size());
  return out;
}

struct BufferHash : BufferTest {
  void SetUp() override {
    BufferTest::SetUp();
    set_threads(8);
  }
  void TearDown() override {
    unsetenv("TAMRIX_OPTIMIZE");
    BufferTest::TearDown();
  }
  void set_threads(std::uint32_t global) {
    device->default_local_size = 4;
    device->default_global_size = global;
  }
  // A buffer of the bytes.
  buffer_handle buffer_of(const std::vector<std::uint8_t>& bytes) {
    buffer_handle b = make(bytes.size());
    if (!bytes.empty()) {
      EXPECT_EQ(tamrix_4E_copy_from_host(b.get(), bytes.data(), 0, bytes.size()), 0);
    }
    return b;
  }
  digest hash(texbuf* t) {
    digest d{};
    EXPECT_EQ(tamrix_4E_utils_get_hash(t, d.data()), 0) << tamrix_4_ex_what();
    return d;
  }
};

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// Lengths around the block boundaries of one thread's share (13 words fit one block, 14 need
// two), shares of no words, and sizes that are not whole words.
TEST_F(BufferHash, DigestsEqualTheHostConstructionWithAndWithoutOptimisation) {
  const std::size_t lengths[] = {0, 1, 3, 4, 5, 63, 64, 65, 13 * 8 * 4, 14 * 8 * 4, 4099};
  for (const char* optimize : {"0", "1"}) {
    setenv("TAMRIX_OPTIMIZE", optimize, 1);
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "optimize=" << optimize << " bytes=" << n);
      const std::vector<std::uint8_t> bytes = pseudo_random_bytes(n, std::uint32_t(n));
      buffer_handle b = buffer_of(bytes);
      const digest expected = host_hash(bytes, 8);
      EXPECT_EQ(hash(b.get()), expected);
      digest ignoring{};
      EXPECT_EQ(tamrix_4E_utils_get_hash_ignore_uninit(b.get(), ignoring.data()), 0);
      EXPECT_EQ(ignoring, expected);
    }
  }
}

TEST_F(BufferHash, EveryWholeWordByteCountsAndTrailingBytesDoNot) {
  std::vector<std::uint8_t> bytes = pseudo_random_bytes(203, 7);
  buffer_handle b = buffer_of(bytes);
  const digest before = hash(b.get());
  for (std::size_t i : {std::size_t(0), std::size_t(101), std::size_t(199)}) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> changed = bytes;
    changed[i] ^= 0x01;
    buffer_handle c = buffer_of(changed);
    EXPECT_NE(hash(c.get()), before);
  }
  std::vector<std::uint8_t> tail = bytes;
  tail[200] ^= 0xff;
  tail[202] ^= 0x01;
  buffer_handle c = buffer_of(tail);
  EXPECT_EQ(hash(c.get()), before);
}

TEST_F(BufferHash, TheDigestDependsOnTheNumberOfThreads) {
  const std::vector<std::uint8_t> bytes = pseudo_random_bytes(96, 3);
  buffer_handle b = buffer_of(bytes);
  const digest eight = hash(b.get());
  set_threads(4);
  EXPECT_EQ(hash(b.get()), host_hash(bytes, 4));
  EXPECT_NE(hash(b.get()), eight);
  buffer_handle small = buffer_of({1, 2});
  EXPECT_EQ(hash(small.get()), host_hash({}, 4));
}

TEST_F(BufferHash, AMappedBufferIsRefusedAndItsTemporaryBuffersAreReleased) {
  buffer_handle b = buffer_of(pseudo_random_bytes(64, 5));
  const digest before = hash(b.get());  // the kernel is built
  void* host = nullptr;
  ASSERT_EQ(tamrix_43E_tex_lock_map(b.get(), &host, 0, 64, 1), 0);
  const std::int64_t objects = softmetal::test::live_objects();
  digest d{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_utils_get_hash(b.get(), d.data()), 4);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before calling kernel.");
  // Nothing was left behind. (Objects of the earlier hash's run may still be let go by Soft
  // Metal's completion thread meanwhile, so the count may also drop.)
  EXPECT_LE(softmetal::test::live_objects(), objects);
  EXPECT_EQ(b->use_count(), 1);
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  EXPECT_EQ(hash(b.get()), before);
}

TEST_F(BufferHash, TheKernelObjectIsNamedAfterItsClassAndItsDeletionUnregistersIt) {
  std::size_t before = 0;
  kernel_impl::for_each_oldest_first([&](kernel_impl*) { ++before; });
  auto* k = new sha256_impl;
  EXPECT_EQ(k->handle()->name, "tamrix::impl::sha256_impl");
  std::size_t with = 0;
  kernel_impl::for_each_oldest_first([&](kernel_impl*) { ++with; });
  EXPECT_EQ(with, before + 1);
  tamrix_4_delete_sha256_impl(k);
  tamrix_4_delete_sha256_impl(nullptr);
  std::size_t after = 0;
  kernel_impl::for_each_oldest_first([&](kernel_impl*) { ++after; });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace buffer_test
