// The host exports for buffers: host mappings and their rules, copies between buffers and to and
// from the host, fills by blit and the patterns that need the fill kernels, the dummy run of work
// that is complete at once, and the refusal of every range that does not fit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "buffer_fixture.hpp"

namespace buffer_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

using BufferExports = BufferTest;

// Maps nest by count: locking the mapped range again adds one to map_count and hands back the same
// pointer, each release takes one off, and a copy is refused until the count is back at 0.
TEST_F(BufferExports, MappingTheSameRangeTwiceGivesTheSamePointerAndNeedsTwoReleases) {
  buffer_handle b = make_counting(16);
  void* p = nullptr;
  void* q = nullptr;
  ASSERT_EQ(tamrix_4E_tex_lock_map(b.get(), &p, 4, 12), 0);
  // The pointer addresses the start of the mapped range, not of the buffer: the bytes count up
  // from 1, so offset 4 holds 5.
  EXPECT_EQ(static_cast<std::uint8_t*>(p)[0], 5);
  ASSERT_EQ(tamrix_43E_tex_lock_map(b.get(), &q, 4, 12, 1), 0);  // read after read-write
  EXPECT_EQ(q, p);
  EXPECT_EQ(b->map_count, 2);
  // Index 0 of the mapping is byte 4 of the buffer; the value is looked for there once both
  // releases are done.
  static_cast<std::uint8_t*>(p)[0] = 50;

  std::uint8_t host[16];
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  EXPECT_EQ(tamrix_4E_copy_to_host(b.get(), host, 0, 16), 4);  // still mapped once
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before copy operation");
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  EXPECT_EQ(read(b.get())[4], 50);

  // At 0 the next map maps afresh, any range.
  ASSERT_EQ(tamrix_4E_tex_lock_map(b.get(), &p, 0, 2), 0);
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  // The surplus release must fail without touching the count, since a count of -1 would throw off
  // the maps that follow.
  EXPECT_EQ(tamrix_4E_tex_release_map(b.get()), 4);  // one release too many
  EXPECT_EQ(b->map_count, 0);
}

// A nested lock has to repeat the first range exactly and may not ask for more access than the
// first lock took, so under a read-only map even a smaller range inside it is refused.
TEST_F(BufferExports, MapsOfAnotherRangeOrAddingWriteAccessAreRefusedAndLeaveTheMapAsItWas) {
  buffer_handle b = make(16);
  void* p = nullptr;
  ASSERT_EQ(tamrix_43E_tex_lock_map(b.get(), &p, 0, 8, 1), 0);
  struct row {
    std::uint64_t begin, end;
    std::int32_t access;
    const char* text;
  };
  // The map in force is [0, 8) with access 1. The first two rows lie within it but differ at one
  // end; the last two keep the range and ask for access 3 and 2.
  for (const row& r :
       {row{0, 4, 1, "buffer_map: locking different areas in a buffer is not allowed."},
        row{2, 8, 1, "buffer_map: locking different areas in a buffer is not allowed."},
        row{0, 8, 3, "buffer_map: buffer was previously locked constant."},
        row{0, 8, 2, "buffer_map: buffer was previously locked constant."}}) {
    // A marker that is neither null nor a real mapping, so a refused call that wrote anything to
    // its out-parameter would show.
    void* q = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(tamrix_43E_tex_lock_map(b.get(), &q, r.begin, r.end, r.access), 4);
    EXPECT_STREQ(tamrix_4_ex_what(), r.text);
    EXPECT_EQ(q, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(b->map_count, 1);
    EXPECT_EQ(dynamic_cast<texbuf_buf&>(*b).map_mode, 1);
  }
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
}

TEST_F(BufferExports, EmptyMapsGiveNullAndNullOrImageMapsAreRefused) {
  buffer_handle b = make(16);
  void* p = reinterpret_cast<void*>(0x1);
  // The empty range at the very end, [16, 16), is still inside a buffer of 16 bytes. It has no
  // address to give, yet it counts as a map and needs its release.
  ASSERT_EQ(tamrix_4E_tex_lock_map(b.get(), &p, 16, 16), 0);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);

  test_image image(device);
  // A wrong kind of object gives code 3, unlike the 4 of a bad range or a map conflict, and the
  // image's map_count must not move.
  for (texbuf* t : {static_cast<texbuf*>(nullptr), static_cast<texbuf*>(&image)}) {
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(tamrix_4E_tex_lock_map(t, &p, 0, 4), 3);
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1));
  }
  EXPECT_EQ(image.map_count, 0);
  EXPECT_EQ(tamrix_4E_tex_release_map(nullptr), 3);
  // Image mappings end through the same export: the last release unmaps.
  image.map_count = 2;
  // The count was set to 2 by hand, so this release brings it to 1 and must not unmap yet; the
  // next one reaches 0 and unmaps once.
  EXPECT_EQ(tamrix_4E_tex_release_map(&image), 0);
  EXPECT_EQ(image.unmaps, 0);
  EXPECT_EQ(tamrix_4E_tex_release_map(&image), 0);
  EXPECT_EQ(image.unmaps, 1);
}

TEST_F(BufferExports, CopiesBetweenBuffersAndToAndFromTheHost) {
  buffer_handle a = make_counting(32), b = make(8, type_uint);  // 32 bytes
  // The three numbers are length, destination offset and source offset, in that order, all in
  // bytes even though b has elements of type_uint.
  ASSERT_EQ(tamrix_4E_copy(a.get(), b.get(), 8, 20, 4), 0);     // a[4..12) to b[20..28)
  std::vector<std::uint8_t> expected(32, 0);
  for (int i = 0; i < 8; ++i) expected[20 + i] = static_cast<std::uint8_t>(5 + i);
  EXPECT_THAT(read(b.get()), ElementsAreArray(expected));

  // Within one buffer, overlapping.
  ASSERT_EQ(tamrix_4E_copy(b.get(), b.get(), 8, 22, 20), 0);
  std::vector<std::uint8_t> shifted = expected;
  // The source [20, 28) and the target [22, 30) share six bytes. The result must be as if the
  // source were read whole first: 5 to 12 land at 22 to 29, where a plain forward byte loop would
  // repeat 5, 6.
  std::memmove(&shifted[22], &expected[20], 8);
  EXPECT_THAT(read(b.get()), ElementsAreArray(shifted));

  const std::uint8_t in[3] = {200, 201, 202};
  // Takes two of the three host bytes, to offsets 30 and 31, which ends exactly at the buffer's
  // size; 202 must not appear.
  ASSERT_EQ(tamrix_4E_copy_from_host(b.get(), in, 30, 2), 0);
  std::uint8_t out[4] = {};
  ASSERT_EQ(tamrix_4E_copy_to_host(b.get(), out, 28, 4), 0);
  EXPECT_THAT(out, ElementsAre(shifted[28], shifted[29], 200, 201));

  // The run of a device copy is a transfer: waited for, never in the activequeue.
  rundata* r = nullptr;
  // This form hands the caller a reference to the run, which has to be waited for before the bytes
  // are read and then released.
  ASSERT_EQ(tamrix_41E_copy(&r, a.get(), b.get(), 4, 0, 0), 0);
  EXPECT_NE(r, &device->dummy_run);
  EXPECT_FALSE(r->pending);
  EXPECT_FALSE(device->activequeue.linked());
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 0);
  tamrix_4_rd_release(r);
  const std::vector<std::uint8_t> bytes = read(b.get());
  EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), ElementsAre(1, 2, 3, 4));
}

TEST_F(BufferExports, HostCopiesAndEmptyWorkReturnTheDummyRunEvenOnAMappedBuffer) {
  buffer_handle a = make(8), b = make(8);
  // The dummy run is shared by the device, so its references are compared with this starting
  // count, not with a fixed number.
  const std::int32_t dummy_refs = device->dummy_run.refcount;
  std::uint8_t host[8] = {};
  rundata* r = nullptr;
  ASSERT_EQ(tamrix_41E_copy_to_host(&r, a.get(), host, 0, 8), 0);
  EXPECT_EQ(r, &device->dummy_run);
  EXPECT_EQ(device->dummy_run.refcount, dummy_refs + 1);
  tamrix_4_rd_release(r);

  void* p = nullptr;
  ASSERT_EQ(tamrix_4E_tex_lock_map(a.get(), &p, 0, 8), 0);
  const std::uint8_t byte = 1;
  // Lengths of zero at offsets that are in range, including offset 8, the end of the 8-byte
  // buffer. Buffer a is mapped throughout, so these succeed because empty work returns before the
  // map matters.
  std::vector<std::function<errno_type(rundata**)>> empty_work = {
      [&](rundata** out) { return tamrix_41E_copy_to_host(out, a.get(), host, 3, 0); },
      [&](rundata** out) { return tamrix_41E_copy_from_host(out, a.get(), host, 8, 0); },
      [&](rundata** out) { return tamrix_41E_copy(out, a.get(), b.get(), 0, 0, 0); },
      [&](rundata** out) { return tamrix_41E_fill_buffer(out, a.get(), &byte, 1, 5, 5); },
  };
  for (auto& work : empty_work) {
    // Cleared so that the pointer left by the previous call cannot pass for this call's result.
    r = nullptr;
    EXPECT_EQ(work(&r), 0);
    EXPECT_EQ(r, &device->dummy_run);
    tamrix_4_rd_release(r);
  }
  // Five references were handed out and five released, so a call that took one too many or too few
  // shows here.
  EXPECT_EQ(device->dummy_run.refcount, dummy_refs);
  // Work with something to do is refused while mapped, on either side of a copy.
  EXPECT_EQ(tamrix_4E_copy(a.get(), b.get(), 1, 0, 0), 4);
  // Now a is the destination; b is not mapped in either call, so one mapped side is enough for the
  // refusal.
  EXPECT_EQ(tamrix_4E_copy(b.get(), a.get(), 1, 0, 0), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before copy operation");
  EXPECT_EQ(tamrix_4E_copy_from_host(a.get(), host, 0, 1), 4);
  EXPECT_EQ(tamrix_4E_fill_buffer(a.get(), &byte, 1, 0, 1), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "TAMRIX: map not released before filling buffer.");
  ASSERT_EQ(tamrix_4E_tex_release_map(a.get()), 0);
}

TEST_F(BufferExports, FillsOfOneRepeatedByteAreBlitsAndOtherPatternsRunAKernel) {
  device->default_local_size = 4;
  device->default_global_size = 8;
  struct row {
    std::vector<std::uint8_t> pattern;
    bool blit;  // all bytes equal after reduction
  };
  // Reduction finds the shortest repeating unit: four 0x07 become one byte and can be blitted,
  // while 1, 2, 1, 2, 1, 2 still leaves two different bytes and needs a kernel.
  const std::vector<row> rows = {
      {{0x07}, true},
      {{0x07, 0x07, 0x07, 0x07}, true},
      {std::vector<std::uint8_t>(16, 0xee), true},
      {{0x11, 0x11, 0x11}, true},
      {{0x07, 0x08}, false},
      {{1, 2, 1, 2, 1, 2}, false},
      {{1, 2, 3, 4, 1, 2, 3, 4}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.pattern));
    buffer_handle b = make(40);
    // Taken after the buffer is made and compared before it is read back, so the difference
    // belongs to the fill alone.
    const std::uint64_t dispatches = softmetal::test::dispatch_count();
    const errno_type code =
        tamrix_4E_fill_buffer(b.get(), r.pattern.data(), r.pattern.size(), 8, 32);
    ASSERT_EQ(code, 0) << tamrix_4_ex_what();
    EXPECT_EQ(softmetal::test::dispatch_count() > dispatches, !r.blit);
    const std::vector<std::uint8_t> bytes = read(b.get());
    // The pattern starts at the fill's begin, not at the buffer's: for 0x07, 0x08 byte 9 is
    // expected to be pattern[1], 0x08. The bytes below 8 and from 32 on must still be 0.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      EXPECT_EQ(bytes[i], i >= 8 && i < 32 ? r.pattern[(i - 8) % r.pattern.size()] : 0) << i;
  }
  // A blit fill returns a transfer run that the caller waits for.
  buffer_handle b = make(12);
  const std::uint8_t byte = 0x3c;
  rundata* r = nullptr;
  // Fills take begin and end, unlike copies, which take a length; [2, 5) sets three bytes, with
  // neither end on a word boundary.
  ASSERT_EQ(tamrix_41E_fill_buffer(&r, b.get(), &byte, 1, 2, 5), 0);
  EXPECT_NE(r, &device->dummy_run);
  EXPECT_EQ(tamrix_4E_future_get(r, nullptr, nullptr), 0);
  tamrix_4_rd_release(r);
  EXPECT_THAT(read(b.get()), ElementsAre(0, 0, 0x3c, 0x3c, 0x3c, 0, 0, 0, 0, 0, 0, 0));
  // An empty pattern is refused.
  EXPECT_EQ(tamrix_4E_fill_buffer(b.get(), &byte, 0, 0, 4), 4);
}

// Every range that does not lie inside its buffer is refused with code 4 before anything is
// touched: the buffers, the host memory and the out-parameter stay as they were.
TEST_F(BufferExports, EveryOutOfRangeArgumentIsRefusedAndNothingIsWritten) {
  // Different starting values, 1 and 101, so bytes that strayed from one buffer into the other
  // would be recognised.
  buffer_handle a = make_counting(16, 1), b = make_counting(16, 101);
  std::vector<std::uint8_t> host(64, 0xaa);
  void* const h = host.data();
  const std::uint8_t byte = 0x55;
  // Makes sums of offset and length wrap: 8 + (huge - 4) comes to 3 and huge + 2 to 1. A check
  // that adds first and compares with 16 would accept both.
  constexpr std::uint64_t huge = UINT64_MAX;
  struct row {
    const char* name;
    std::function<errno_type(rundata**)> call;
  };
  // Zero length does not excuse a bad offset: 17 is refused with length 0, although 16 would be
  // the valid empty end. The reversed ranges have both ends inside the buffer and fail on their
  // order alone.
  const std::vector<row> rows = {
      {"to host past the end",
       [&](rundata** r) { return tamrix_41E_copy_to_host(r, a.get(), h, 10, 7); }},
      {"to host offset past the end",
       [&](rundata** r) { return tamrix_41E_copy_to_host(r, a.get(), h, 17, 0); }},
      {"to host wrapping",
       [&](rundata** r) { return tamrix_41E_copy_to_host(r, a.get(), h, 8, huge - 4); }},
      {"from host past the end",
       [&](rundata** r) { return tamrix_41E_copy_from_host(r, a.get(), h, 1, 16); }},
      {"from host wrapping",
       [&](rundata** r) { return tamrix_41E_copy_from_host(r, a.get(), h, huge, 2); }},
      {"copy source past the end",
       [&](rundata** r) { return tamrix_41E_copy(r, a.get(), b.get(), 8, 0, 9); }},
      {"copy destination past the end",
       [&](rundata** r) { return tamrix_41E_copy(r, a.get(), b.get(), 8, 9, 0); }},
      {"copy wrapping",
       [&](rundata** r) { return tamrix_41E_copy(r, a.get(), b.get(), huge, 1, 1); }},
      {"copy empty past the end",
       [&](rundata** r) { return tamrix_41E_copy(r, a.get(), b.get(), 0, 17, 0); }},
      {"fill past the end",
       [&](rundata** r) { return tamrix_41E_fill_buffer(r, a.get(), &byte, 1, 4, 17); }},
      {"fill reversed",
       [&](rundata** r) { return tamrix_41E_fill_buffer(r, a.get(), &byte, 1, 9, 8); }},
      {"fill huge",
       [&](rundata** r) { return tamrix_41E_fill_buffer(r, a.get(), &byte, 1, 0, huge); }},
      {"map past the end",
       [&](rundata** r) {
         // The cast lets the map calls share the row signature, so the pointer they would write is
         // the same marker checked below.
         return tamrix_43E_tex_lock_map(a.get(), reinterpret_cast<void**>(r), 0, 17, 3);
       }},
      {"map reversed",
       [&](rundata** r) {
         return tamrix_43E_tex_lock_map(a.get(), reinterpret_cast<void**>(r), 8, 4, 3);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rundata* out = reinterpret_cast<rundata*>(0x1);
    EXPECT_EQ(r.call(&out), 4);
    EXPECT_THAT(tamrix_4_ex_what(), HasSubstr("buffer of 16 bytes"));
    EXPECT_EQ(out, reinterpret_cast<rundata*>(0x1));
    // Matters for the two map rows: a refused lock must not leave a count behind, or later work on
    // the buffer would be refused as mapped.
    EXPECT_EQ(a->map_count, 0);
    EXPECT_THAT(host, testing::Each(0xaa));
  }
  std::vector<std::uint8_t> expect_a(16), expect_b(16);
  for (int i = 0; i < 16; ++i) {
    expect_a[i] = static_cast<std::uint8_t>(1 + i);
    expect_b[i] = static_cast<std::uint8_t>(101 + i);
  }
  // Read once after all the rows, so a mismatch here says that some row wrote, not which one.
  EXPECT_THAT(read(a.get()), ElementsAreArray(expect_a));
  EXPECT_THAT(read(b.get()), ElementsAreArray(expect_b));
  // The synchronous forms report the same code.
  EXPECT_EQ(tamrix_4E_copy_to_host(a.get(), h, 10, 7), 4);
  EXPECT_EQ(tamrix_4E_copy(a.get(), b.get(), 8, 9, 0), 4);
}

}  // namespace
}  // namespace buffer_test
