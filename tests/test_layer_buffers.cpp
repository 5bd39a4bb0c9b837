// Host buffers, devices and futures of the header layer on the Soft Metal default device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/rundata.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

// Record of two 4-byte members, 8 bytes in all. V sets how each member is held; the tests here use
// only V = host, where members take plain numbers such as {1.5f, 3u}.
template <template <class> class V>
struct particle {
  V<float> x;
  V<unsigned int> hits;
};

// A buffer of unsigned int over a memory object made elsewhere.
struct adopted : buffer<unsigned int> {
  // Puts the given object straight into the inherited handle, so this buffer makes no memory of
  // its own and views the object's bytes as 4-byte elements.
  explicit adopted(impl::texbuf* object) { t = object; }
};

TEST(LayerBuffers, CopyFromHostCopiesWholeElementsOnly) {
  const device d = device::default_device();
  // Ten bytes are deliberately no multiple of 4: seen as unsigned int they hold 10 / 4 = 2 whole
  // elements, with bytes 8 and 9 left over.
  impl::texbuf* bytes10 = nullptr;
  ASSERT_EQ(impl::interface::tamrix_43E_tex_create(&bytes10, d.handle(), 10, 3, 0, nullptr,
                                                   impl::type_index_v<unsigned char>, nullptr,
                                                   nullptr),
            0);
  adopted b(bytes10);
  // A fill of 9s, a value absent from the later host data, makes untouched bytes recognisable.
  const std::uint8_t before[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  impl::rundata* run = nullptr;
  ASSERT_EQ(impl::interface::tamrix_41E_copy_from_host(&run, bytes10, before, 0, 10), 0);
  future(run).wait();
  EXPECT_EQ(b.size(), 2u);

  // Three elements' worth of data: were the size rounded up, 10 and 11 would land in bytes 8 and 9
  // in place of the 9s.
  const std::uint8_t host[12] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13};
  b.copy_from_host(reinterpret_cast<const unsigned int*>(host));
  std::uint8_t after[10] = {};
  ASSERT_EQ(impl::interface::tamrix_41E_copy_to_host(&run, bytes10, after, 0, 10), 0);
  future(run).wait();
  EXPECT_THAT(after, testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 9));
}

TEST(LayerBuffers, RecordsGoToTheDeviceAndBackAndCanBeMapped) {
  const device d = device::default_device();
  const std::vector<particle<host>> records = {{1.5f, 3u}, {-2.0f, 7u}, {0.25f, 0u}};
  buffer<particle<host>> b(d, records);
  EXPECT_EQ(b.size(), 3u);
  {
    // The inner block ends the mapping before to_vector() reads the buffer, so the write to
    // m[2].hits must be visible there.
    auto m = b.map();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].x, -2.0f);
    EXPECT_EQ(m[1].hits, 7u);
    m[2].hits = 9u;
  }
  const std::vector<particle<host>> back = b.to_vector();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].x, 1.5f);
  EXPECT_EQ(back[0].hits, 3u);
  EXPECT_EQ(back[2].x, 0.25f);
  EXPECT_EQ(back[2].hits, 9u);
}

TEST(LayerBuffers, AWeakBufferGivesItsDeviceReferenceBackOnce) {
  const device d = device::default_device();
  impl::tamrix_device_impl& dev = *d.handle();
  const std::int32_t before = dev.refcount.load();
  for (const bool destroyed_first : {false, true}) {
    SCOPED_TRACE(destroyed_first);
    {
      impl::weak_buffer<unsigned int> w(dev, 3);
      EXPECT_EQ(dev.refcount.load(), before);
      // Declared after w, so it is released before w's destructor runs; only the explicit
      // destroy() happens under the lock.
      impl::global_lock lock;
      // On the second pass w is destroyed here and its destructor still follows, yet the count
      // must end where it began, as on the first pass with the destructor alone.
      if (destroyed_first) w.destroy();  // as when the device goes
    }
    EXPECT_EQ(dev.refcount.load(), before);
  }
}

TEST(LayerDevices, TheDefaultDeviceTellsItsNameAndSizes) {
  const device d = device::default_device();
  EXPECT_FALSE(d.name().empty());
  EXPECT_GT(d.default_local_size(), 0u);
  EXPECT_EQ(d.default_global_size() % d.default_local_size(), 0u);
  EXPECT_EQ(d.default_num_groups(), d.default_global_size() / d.default_local_size());
  EXPECT_GE(d.max_local_size(), d.default_local_size());
  const std::vector<device> all = device::all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().handle(), d.handle());
}

TEST(LayerFutures, ACallbackOnACompletedRunRunsAtOnce) {
  const device d = device::default_device();
  buffer<unsigned int> b(d, 4);
  const unsigned int words[4] = {1, 2, 3, 4};
  impl::rundata* run = nullptr;
  // 16 bytes are the four words. Nothing waits on this run before then(), so the test relies on
  // the copy being complete once the call returns.
  ASSERT_EQ(impl::interface::tamrix_41E_copy_from_host(&run, b.object(), words, 0, 16), 0);
  future f(run);
  int calls = 0;
  f.then([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.ready());
  f.wait();
  EXPECT_TRUE(f.done);
}

}  // namespace
}  // namespace tamrix::test
