// Fills of buffers with patterns whose bytes differ, carried out by the library's fill kernels:
// every byte of the range takes the pattern repeated from begin, and nothing outside it changes,
// with and without optimisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "buffer_fixture.hpp"
#include "printing_errors.hpp"

namespace buffer_test {
namespace {

struct BufferFill : BufferTest {
  void SetUp() override {
    BufferTest::SetUp();
    device->default_local_size = 4;
    device->default_global_size = 8;
  }
  void TearDown() override {
    unsetenv("TAMRIX_OPTIMIZE");
    BufferTest::TearDown();
  }
};

std::vector<std::uint8_t> pattern_of(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xa0 + 3 * i);
  return p;
}

TEST_F(BufferFill, EveryByteOfTheRangeTakesThePatternRepeatedFromBegin) {
  struct row {
    std::vector<std::uint8_t> pattern;
    std::uint64_t size, begin, end;
  };
  const std::vector<row> rows = {
      {pattern_of(3), 16, 2, 14},                           // bytes, four instances
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 64, 8, 56},  // a three-word pattern
      {{1, 2, 3, 4, 5, 6, 7, 8}, 40, 0, 40},                // two words, whole buffer
      {{9, 8, 7, 6, 9, 8, 7, 6}, 24, 4, 20},                // reduced to one word
      {pattern_of(2), 40, 5, 17},                           // an odd begin
      {pattern_of(4), 40, 2, 22},                           // words, but not word-aligned ends
      {pattern_of(4), 40, 4, 18},                           // an end inside a word
      {pattern_of(5), 40, 3, 21},                           // a last instance cut at end
      {pattern_of(6), 12, 0, 6},                            // fewer instances than threads
      {pattern_of(7), 5000, 11, 4990},                      // many instances per thread
      {pattern_of(16), 4100, 4, 4100},                      // many word instances
  };
  for (const char* optimize : {"0", "1"}) {
    setenv("TAMRIX_OPTIMIZE", optimize, 1);
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message() << "optimize=" << optimize << " pattern "
                                      << r.pattern.size() << " [" << r.begin << ", " << r.end
                                      << ")");
      buffer_handle b = make_counting(r.size, 1);
      std::vector<std::uint8_t> expected = read(b.get());
      for (std::uint64_t i = r.begin; i < r.end; ++i)
        expected[i] = r.pattern[(i - r.begin) % r.pattern.size()];
      rundata* run = nullptr;
      ASSERT_EQ(tamrix_41E_fill_buffer(&run, b.get(), r.pattern.data(), r.pattern.size(),
                                       r.begin, r.end),
                0)
          << tamrix_4_ex_what();
      EXPECT_EQ(tamrix_4E_future_get(run, nullptr, nullptr), 0);
      tamrix_4_rd_release(run);
      EXPECT_EQ(read(b.get()), expected);
    }
  }
}

TEST_F(BufferFill, AMappedBufferIsRefusedAndKeepsItsBytes) {
  const printing_errors printing;  // the test reads the printed messages
  buffer_handle b = make_counting(16, 1);
  void* host = nullptr;
  ASSERT_EQ(tamrix_43E_tex_lock_map(b.get(), &host, 0, 16, 1), 0);
  const std::uint8_t pattern[3] = {7, 8, 9};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_fill_buffer(b.get(), pattern, 3, 0, 12), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: TAMRIX: map not released before filling buffer.\n");
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  EXPECT_EQ(read(b.get())[0], 1);
}

}  // namespace
}  // namespace buffer_test
