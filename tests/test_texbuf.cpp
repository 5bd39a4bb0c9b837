// Device memory objects and the Metal buffer: sizes, buffers over host memory, refused creations,
// references, dimension words, the Metal object behind an object, views, host access that waits
// for blits, and objects whose Metal buffer the exit-time cleanup walk released (also at a real
// process exit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bits/gpu_types.hpp"
#include "buffer_fixture.hpp"

namespace buffer_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using Texbuf = BufferTest;

// Each row makes a buffer in an inner block, checks it while the handle holds it, and checks the
// device's reference count again once the handle has gone.
TEST_F(Texbuf, SizesAreElementCountTimesWidthAndAnEmptyBufferHasOneMetalByte) {
  struct row {
    std::uint64_t count;
    std::int32_t type_index;
    std::uint64_t size, metal_length;
  };
  // Expected bytes are count times element width: 3 ulong elements give 3 * 8 = 24 and 5 uint
  // elements give 5 * 4 = 20. The empty row differs: its reported size is 0, but its Metal buffer
  // has length 1.
  for (const row& r : {row{0, type_uint, 0, 1}, row{10, type_uchar, 10, 10},
                       row{3, type_ulong, 24, 24}, row{5, type_uint, 20, 20}}) {
    SCOPED_TRACE(r.count);
    // Read before the inner block, so the same number serves for both checks: one more while the
    // buffer lives, and equal again after its destruction.
    const std::int32_t device_refs = device->refcount.load();
    {
      buffer_handle b = make(r.count, r.type_index);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->use_count(), 1);
      // A buffer holds one reference to its device for as long as it exists.
      EXPECT_EQ(device->refcount.load(), device_refs + 1);
      EXPECT_EQ(b->type, type_index_table[r.type_index]);
      EXPECT_EQ(tamrix_4_tab_size(b.get()), r.size);
      EXPECT_EQ(tamrix_4_tab_get_device(b.get()), device);
      softmetal::buffer* m = metal_buffer_of(b.get());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->length(), r.metal_length);
    }
    EXPECT_EQ(device->refcount.load(), device_refs);
  }
  EXPECT_EQ(tamrix_4_tab_size(nullptr), 0u);
}

TEST_F(Texbuf, ReferencesKeepTheObjectAndTheLastUnlockReleasesItsMetalBuffer) {
  const std::int64_t objects = softmetal::test::live_objects();
  // release() takes the pointer out of the handle, so the test now owns the single reference and
  // has to give it back through the unlock export.
  texbuf* t = make(64).release();
  EXPECT_EQ(softmetal::test::live_objects(), objects + 1);
  EXPECT_EQ(tamrix_4_tab_lock(t), 0);
  EXPECT_EQ(t->use_count(), 2);
  EXPECT_EQ(tamrix_4_tab_unlock(t), 0);
  EXPECT_EQ(softmetal::test::live_objects(), objects + 1);
  // The count goes from 1 to 0 here, which destroys the object together with its Metal buffer.
  // From this call on, t must not be used.
  EXPECT_EQ(tamrix_4_tab_unlock(t), 0);
  EXPECT_EQ(softmetal::test::live_objects(), objects);
  EXPECT_EQ(tamrix_4_tab_unlock(nullptr), 0);
}

TEST_F(Texbuf, ABufferOverHostMemoryUsesItInPlaceWithItsLengthRoundedToPages) {
  const auto page = static_cast<std::size_t>(getpagesize());
  // Two pages are needed because a later buffer of page + 1 bytes is rounded up to that length
  // over the same memory. aligned_alloc also wants a size that is a multiple of the alignment.
  void* host = std::aligned_alloc(page, 2 * page);
  ASSERT_NE(host, nullptr);
  std::memset(host, 0x5a, 2 * page);
  {
    // The object reports the 10 bytes asked for, while the Metal buffer beneath it covers one
    // whole page.
    buffer_handle b = make(10, type_uchar, host);
    EXPECT_EQ(tamrix_4_tab_size(b.get()), 10u);
    softmetal::buffer* m = metal_buffer_of(b.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length(), page);
    EXPECT_EQ(m->contents(), host);
    const std::uint8_t bytes[3] = {1, 2, 3};
    // Three bytes go to offset 4, so host[4], host[5] and host[6] become 1, 2 and 3. Finding 2 at
    // host[5] shows that the write reached the caller's memory and not a copy.
    ASSERT_EQ(tamrix_4E_copy_from_host(b.get(), bytes, 4, 3), 0);
    EXPECT_EQ(static_cast<std::uint8_t*>(host)[5], 2);

    // One byte past a page takes a second page: with pages of 4096 bytes, 4097 becomes 8192.
    buffer_handle pages = make(page + 1, type_uchar, host);
    EXPECT_EQ(metal_buffer_of(pages.get())->length(), 2 * page);

    // No memory to share: the empty buffer has a byte of its own.
    buffer_handle empty = make(0, type_uchar, host);
    EXPECT_EQ(tamrix_4_tab_size(empty.get()), 0u);
    EXPECT_EQ(metal_buffer_of(empty.get())->length(), 1u);
    EXPECT_NE(metal_buffer_of(empty.get())->contents(), host);
  }
  // Byte 0 lies outside the bytes written above. It is read after all three handles are gone, so
  // destroying the buffers must neither free nor clear the caller's memory.
  EXPECT_EQ(static_cast<std::uint8_t*>(host)[0], 0x5a);  // the memory stays the caller's
  std::free(host);
}

TEST_F(Texbuf, RefusedCreationsLeaveNoObjectAndNoDeviceReference) {
  const auto page = static_cast<std::size_t>(getpagesize());
  void* host = std::aligned_alloc(page, page);
  struct row {
    std::uint64_t count;
    std::int32_t type_index;
    void* host;
    std::uint64_t interop;
    int code;
    const char* text;
  };
  // Taken once before the loop, so a reference left behind by any refused row would also show up
  // in the rows after it.
  const std::int32_t device_refs = device->refcount.load();
  // The third row overflows in the multiplication: UINT64_MAX / 4 + 1 is 2^62, and 2^62 * 4 is
  // 2^64, which 64 bits cannot hold. The rows with UINT64_MAX - 64 bytes still fit, but cannot be
  // allocated; over host memory, rounding that length up to a page would itself pass 2^64. Only
  // the interop row expects code 6, the others code 4.
  for (const row& r : {
           row{4, type_uint_debug, nullptr, 0, 4,
               "Sorry, buffers with debug data types are only supported in CPU mode."},
           row{4, type_uchar, static_cast<char*>(host) + 8, 0, 4, "must be page aligned"},
           row{UINT64_MAX / 4 + 1, type_uint, nullptr, 0, 4,
               "Cannot allocate device memory: a buffer of 4611686018427387904 elements of 4 "
               "bytes has more bytes than 64 bits can count."},
           row{UINT64_MAX - 64, type_uchar, nullptr, 0, 4, "Cannot allocate device memory."},
           row{UINT64_MAX - 64, type_uchar, host, 0, 4, "Cannot allocate device memory."},
           row{4, type_uchar, nullptr, 7, 6, "not supported"},
       }) {
    SCOPED_TRACE(r.text);
    // A marker that is compared but never dereferenced. A null start value could not tell "left
    // alone" from "set to null".
    texbuf* t = reinterpret_cast<texbuf*>(0x1);
    EXPECT_EQ(tamrix_43E_tex_create(&t, device, r.count, 3, r.interop, r.host, r.type_index,
                                    nullptr, nullptr),
              r.code);
    EXPECT_THAT(tamrix_4_ex_what(), HasSubstr(r.text));
    EXPECT_EQ(t, reinterpret_cast<texbuf*>(0x1));  // not written
    EXPECT_EQ(device->refcount.load(), device_refs);
  }
  std::free(host);
}

TEST_F(Texbuf, OldAccessBitsAreConverted) {
  struct row {
    std::int32_t old_bits, bits;
  };
  // The results of combined bits are the OR of the results of the single bits. 1 gives 3 and 8
  // gives 6, so 9 gives 3 | 6 = 7; 2 gives 1 and 4 gives 2, so 6 gives 1 | 2 = 3.
  for (const row& r : {row{0, 0}, row{1, 3}, row{2, 1}, row{4, 2}, row{6, 3}, row{8, 6},
                       row{9, 7}, row{10, 7}, row{12, 6}})
    EXPECT_EQ(convert_old_access_bits(r.old_bits), r.bits) << r.old_bits;
  texbuf* t = nullptr;
  // The older creation export takes the old bits, here the combination 9 from the table above, and
  // must accept them.
  ASSERT_EQ(tamrix_4E_tex_create(&t, device, 8, 9, 0, nullptr, type_uchar, nullptr, nullptr), 0);
  buffer_handle b(t);
  EXPECT_EQ(tamrix_4_tab_size(t), 8u);
}

// A global buffer description for the dimension words.
struct test_buffer_info final : buffer_resource_info {
  // resource_info is a virtual base, so this most derived class has to construct it itself.
  // size_words decides how many words get_dimensions writes.
  test_buffer_info(const gpu_ti_base* element, std::uint32_t words) : resource_info(element) {
    size_words = words;
  }
  std::string name_prefix() const override { return "gb"; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return {"device", "device"};
  }
};

// A buffer without Metal part, of any size.
struct plain_buffer final : texbuf_buf {
  // The virtual base texbuf is built here with the device and element type. The empty
  // texbuf_init_data given to texbuf_buf therefore does not reach it; only the size matters there.
  plain_buffer(tamrix_device_impl* d, std::uint64_t size)
      : texbuf(texbuf_init_data{tamrix_device(d), &gpu_ti<unsigned char>::info}),
        texbuf_buf(texbuf_init_data{}, size) {}
  // There is no memory behind this object, so mapping gives null and the transfer functions below
  // give empty runs. Tests may rely on its size and type only.
  void* map(std::uint64_t, std::uint64_t, std::int32_t) override { return nullptr; }
  void unmap() override {}
  run_ptr fill(const void*, std::uint64_t, std::uint64_t, std::uint64_t) override { return {}; }
  run_ptr copy_to_host(void*, std::uint64_t, std::uint64_t) override { return {}; }
  run_ptr copy_from_host(const void*, std::uint64_t, std::uint64_t) override { return {}; }
  run_ptr copy(texbuf_buf&, std::uint64_t, std::uint64_t, std::uint64_t) override { return {}; }
};

TEST_F(Texbuf, DimensionWordsAreTheElementCountInOneOrTwoWords) {
  test_buffer_info uint_one(&gpu_ti<unsigned int>::info, 1);
  test_buffer_info uint_two(&gpu_ti<unsigned int>::info, 2);
  test_buffer_info ushort_two(&gpu_ti<unsigned short>::info, 2);
  buffer_handle b = make(42);  // 42 bytes
  std::uint32_t words[2] = {0xdead, 0xbeef};
  // 42 bytes hold 10 whole elements of 4 bytes, and the last 2 bytes are not counted. With one
  // word asked for, words[1] must keep its old 0xbeef.
  b->get_dimensions(words, uint_one);
  EXPECT_THAT(words, ElementsAre(10u, 0xbeefu));  // whole elements only; one word written
  // With elements of 2 bytes the same buffer has 42 / 2 = 21 of them. Two words are asked for, so
  // the high word is now written as 0.
  b->get_dimensions(words, ushort_two);
  EXPECT_THAT(words, ElementsAre(21u, 0u));

  // More than 2^32 elements: the second word holds the high part.
  plain_buffer huge(device, ((std::uint64_t{5} << 32) + 7) * 4);
  // The size is 80 GiB and a little more, which is why a buffer without real memory is used.
  // Divided by 4 it gives 5 * 2^32 + 7 elements: low word 7, high word 5.
  huge.get_dimensions(words, uint_two);
  EXPECT_THAT(words, ElementsAre(7u, 5u));
}

TEST_F(Texbuf, ImageDimensionWordsAreExtentsThenPitches) {
  test_image image(device);
  image.dims = 2;
  image.extent = {5, 3, 1};
  image.pitch = {8, 4};
  std::uint32_t words[5] = {};
  test_buffer_info unused(&gpu_ti<unsigned int>::info, 1);
  image.get_dimensions(words, unused);
  // Two dimensions give two extents and one pitch. The third extent and the second pitch are left
  // out, and the last two words are zero.
  EXPECT_THAT(words, ElementsAre(5u, 3u, 8u, 0u, 0u));
  // As an array the image keeps dims at 2 but gains an extent and a pitch. The pitches therefore
  // move back one word, from index 2 to index 3.
  image.is_array = true;
  image.extent = {5, 3, 6};
  image.get_dimensions(words, unused);
  EXPECT_THAT(words, ElementsAre(5u, 3u, 6u, 8u, 4u));
}

TEST_F(Texbuf, TheMetalObjectOfABufferAndNoneOfAnObjectWithoutMetalPart) {
  buffer_handle b = make(16);
  softmetal::object* o = nullptr;
  ASSERT_EQ(tamrix_4E_get_metal_texbuf(&o, b.get()), 0);
  auto* m = dynamic_cast<softmetal::buffer*>(o);
  ASSERT_NE(m, nullptr);
  void* p = nullptr;
  // The mapped pointer has to equal the Metal buffer's contents, so host access works in place.
  // The successful map is paired with a release below.
  ASSERT_EQ(tamrix_4E_tex_lock_map(b.get(), &p, 0, 16), 0);
  EXPECT_EQ(p, m->contents());
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);

  // Neither object has a Metal part: one is a plain buffer, the other an image. Both must be
  // refused in the same way, with the output pointer left as it was.
  for (texbuf* other : {static_cast<texbuf*>(new plain_buffer(device, 8)),
                        static_cast<texbuf*>(new test_image(device))}) {
    // A new object starts without an owner. This lock takes its first reference, so the unlock at
    // the end of the loop body is what deletes it.
    tamrix_4_tab_lock(other);
    o = reinterpret_cast<softmetal::object*>(0x1);
    EXPECT_EQ(tamrix_4E_get_metal_texbuf(&o, other), 4);
    EXPECT_STREQ(tamrix_4_ex_what(), "Cannot get metal memory from non-metal buffer");
    EXPECT_EQ(o, reinterpret_cast<softmetal::object*>(0x1));
    tamrix_4_tab_unlock(other);
  }
}

TEST_F(Texbuf, AWrappedMetalBufferTakesItsLengthAndANonMetalDeviceRefuses) {
  auto system = softmetal::ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  // adopt takes over the reference that new_buffer returns instead of adding one. The test keeps
  // this reference besides whatever the wrapping object holds.
  auto m = softmetal::ref<softmetal::buffer>::adopt(
      system->new_buffer(100, softmetal::resource_storage_mode_shared));
  // Marks the last byte before wrapping. Reading 42 back through the new object shows that it uses
  // the same memory up to its full length.
  static_cast<std::uint8_t*>(m->contents())[99] = 42;
  texbuf* t = nullptr;
  // No element count is passed: the size of 100 bytes comes from the Metal buffer, whatever the
  // element type.
  ASSERT_EQ(tamrix_4E_tex_create_metal(&t, device, m.get(), type_uint), 0);
  buffer_handle b(t);
  EXPECT_EQ(tamrix_4_tab_size(t), 100u);
  EXPECT_EQ(metal_buffer_of(t), m.get());
  EXPECT_EQ(read(t)[99], 42);

  // A device derived straight from the base class, without the Metal parts that the export needs.
  struct plain_device final : tamrix_device_impl {};
  tamrix_device other = tamrix_device::adopt(new plain_device);
  t = nullptr;
  EXPECT_EQ(tamrix_4E_tex_create_metal(&t, other.get(), m.get(), type_uint), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "Device cannot handle Metal buffers");
  EXPECT_EQ(t, nullptr);
}

TEST_F(Texbuf, AViewIsTheSameObjectWithAnotherReference) {
  buffer_handle b = make(8, type_uint);
  texbuf* view = nullptr;
  // Viewing uint elements as uchar creates nothing new. The caller gets the same pointer and owns
  // the second reference, which the unlock below returns.
  ASSERT_EQ(tamrix_4E_tex_create_re(&view, b.get(), type_uchar), 0);
  EXPECT_EQ(view, b.get());
  EXPECT_EQ(b->use_count(), 2);
  tamrix_4_tab_unlock(view);

  // Cleared once for all the refusals that follow; the last check of the test confirms that none
  // of them wrote to it.
  view = nullptr;
  EXPECT_EQ(tamrix_4E_tex_create_re(&view, b.get(), type_uint_debug), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), "Sorry, cannot share debug buffers with non-debug buffers.");

  test_image image(device);
  // This refusal is reported on stderr, so capturing has to begin before the call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_tex_create_re(&view, &image, type_uchar), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Sorry, unimplemented memory conversion.\n");
  // A null source has a code of its own, 3, where an unsuitable object gives 4.
  EXPECT_EQ(tamrix_4E_tex_create_re(&view, nullptr, type_uchar), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "error: tamrix_4E_tex_create_re: the buffer is null.");
  EXPECT_EQ(view, nullptr);
}

TEST_F(Texbuf, SharedVirtualMemoryIsRefused) {
  buffer_handle b = make(8);
  texbuf* t = nullptr;
  void* host = nullptr;
  EXPECT_EQ(tamrix_4E_svm_create(&t, device, 64, &host, 1), 6);
  EXPECT_STREQ(tamrix_4_ex_what(), "svm not supported.");
  EXPECT_EQ(tamrix_43E_svm_create(&t, device, 64, 0, &host, 3), 6);
  // Mapping and unmapping are refused with the same code as creation, even when given an ordinary,
  // valid buffer.
  EXPECT_EQ(tamrix_4E_svm_map(b.get(), 0, 0, 1), 6);
  EXPECT_EQ(tamrix_4E_svm_unmap(b.get(), 0), 6);
  EXPECT_EQ(t, nullptr);
}

// The deletion export of shared-virtual-memory buffers, with a stand-in buffer (no device here
// makes one): the virtual destructor runs under global_mutex while the mutex exists, and without
// it once the mutex is gone at exit; null does nothing.
TEST(SvmBufferDeletion, RunsTheVirtualDestructorUnderTheGlobalLockWhileItExists) {
  struct stand_in : svm_buffer {
    explicit stand_in(std::vector<bool>& seen) : seen(seen) {}
    ~stand_in() override {
      bool other_thread_got_the_lock = false;
      // The probe needs a second thread. In the thread that holds the lock, try_lock is undefined
      // for a plain mutex and succeeds for a recursive one, so it would say nothing about
      // ownership.
      std::thread([&] {
        other_thread_got_the_lock = global_mutex.try_lock();
        // A successful probe must unlock again, or the mutex would stay owned by a thread that has
        // ended.
        if (other_thread_got_the_lock) global_mutex.unlock();
      }).join();
      seen.push_back(!other_thread_got_the_lock);
    }
    std::vector<bool>& seen;
  };
  std::vector<bool> locked_while_destroyed;
  tamrix_4_delete_svm_buffer_impl(new stand_in(locked_while_destroyed));
  EXPECT_THAT(locked_while_destroyed, ElementsAre(true));

  // The mutex itself still exists here; only the flag says otherwise. The probing thread can
  // therefore take it, which records false: the destructor ran without the lock.
  global_mutex_alive = false;  // as after the mutex was destroyed at exit
  tamrix_4_delete_svm_buffer_impl(new stand_in(locked_while_destroyed));
  tamrix_4_delete_svm_buffer_impl(nullptr);
  // The flag is global to the process, so it has to be restored before other tests take the lock.
  global_mutex_alive = true;
  EXPECT_THAT(locked_while_destroyed, ElementsAre(true, false));
  tamrix_4_delete_svm_buffer_impl(nullptr);
}

// Host access waits for blits, which are never in the device's activequeue. Each blit is held
// back behind a command buffer that completes late (a queue runs its buffers in commit order).
TEST_F(Texbuf, HostAccessWaitsForCommittedBlits) {
  auto stall_queue = [&] {
    auto cb = softmetal::ref<softmetal::command_buffer>::adopt(
        device->command_queue->command_buffer());
    // The delay applies to the next completion, so it is set just before the commit. Work
    // committed afterwards on this queue then stays pending for about 150 ms, and a missing wait
    // would show as old data.
    softmetal::test::delay_next_completion(std::chrono::milliseconds(150));
    cb->commit();
  };
  buffer_handle a = make(4096), b = make(4096);
  const std::uint8_t seven = 7;
  rundata* fill = nullptr;
  // Must come before the fill. The other way round, the fill could finish early and the test would
  // pass without any wait.
  stall_queue();
  ASSERT_EQ(tamrix_41E_fill_buffer(&fill, a.get(), &seven, 1, 0, 4096), 0);
  // The last byte is checked, so the fill has to have finished over its whole range before the
  // read.
  EXPECT_EQ(read(a.get())[4095], 7);  // without a wait on the run itself
  // The caller owns the run returned by the export and has to release it, even without having
  // waited on it.
  tamrix_4_rd_release(fill);

  rundata* copy = nullptr;
  stall_queue();
  ASSERT_EQ(tamrix_41E_copy(&copy, a.get(), b.get(), 4096, 0, 0), 0);
  void* p = nullptr;
  // The copy into b is still pending, so the map may return only after it has finished.
  ASSERT_EQ(tamrix_4E_tex_lock_map(b.get(), &p, 0, 4096), 0);
  EXPECT_EQ(static_cast<std::uint8_t*>(p)[4000], 7);
  ASSERT_EQ(tamrix_4E_tex_release_map(b.get()), 0);
  tamrix_4_rd_release(copy);

  // A host write into the source of a pending copy waits until the copy has read it.
  const std::uint8_t nine = 9;
  // Gives the source a new value, 9, that b does not hold yet; b still has the 7 from the first
  // copy.
  ASSERT_EQ(tamrix_4E_fill_buffer(a.get(), &nine, 1, 0, 4096), 0);
  stall_queue();
  ASSERT_EQ(tamrix_41E_copy(&copy, a.get(), b.get(), 4096, 0, 0), 0);
  const std::vector<std::uint8_t> zeros(4096, 0);
  // If this write did not wait, the delayed copy would read zeros and b[100] would be 0 instead of
  // 9.
  ASSERT_EQ(tamrix_4E_copy_from_host(a.get(), zeros.data(), 0, 4096), 0);
  EXPECT_EQ(read(b.get())[100], 9);
  tamrix_4_rd_release(copy);
}

// After the exit-time cleanup walk released the Metal buffer, nothing reaches its memory.
TEST_F(Texbuf, AfterTheCleanupWalkReleasedTheMetalBufferAccessIsRefused) {
  buffer_handle a = make(64), b = make(64);
  // Calls directly what the exit-time walk does to this object. The handle still owns a, but the
  // Metal buffer is gone.
  a->get_texbuf_metal().cleanup();
  softmetal::object* o = reinterpret_cast<softmetal::object*>(0x1);
  // The export succeeds with a null object here, unlike for an object that never had a Metal part,
  // where it gives code 4 and writes nothing.
  EXPECT_EQ(tamrix_4E_get_metal_texbuf(&o, a.get()), 0);
  EXPECT_EQ(o, nullptr);

  std::uint8_t host[8] = {};
  const std::uint8_t byte = 3;
  void* p = nullptr;
  EXPECT_EQ(tamrix_4E_tex_lock_map(a.get(), &p, 0, 8), 4);
  EXPECT_THAT(tamrix_4_ex_what(), HasSubstr("released at process exit"));
  // A refused map must not count as a mapping, because no release will follow it.
  EXPECT_EQ(a->map_count, 0);
  EXPECT_EQ(tamrix_4E_copy_to_host(a.get(), host, 0, 8), 4);
  EXPECT_EQ(tamrix_4E_copy_from_host(a.get(), host, 0, 8), 4);
  // The released buffer is tried as source and then as destination, since either end alone has to
  // be enough to refuse the copy.
  EXPECT_EQ(tamrix_4E_copy(a.get(), b.get(), 8, 0, 0), 4);
  EXPECT_EQ(tamrix_4E_copy(b.get(), a.get(), 8, 0, 0), 4);
  EXPECT_EQ(tamrix_4E_fill_buffer(a.get(), &byte, 1, 0, 8), 4);
  // None of the refused operations may have written to b, whose bytes are still zero.
  EXPECT_THAT(read(b.get()), testing::Each(0));
}

TEST_F(Texbuf, ARunWhoseParameterBufferWasReleasedAtExitIsRefused) {
  // The test uses run records directly and not through an export, so it takes the global lock
  // itself.
  global_lock lock;
  run_ptr r;
  rundata::acquire(r, *device, 4);
  ASSERT_NE(r->params.object(), nullptr);
  r->params.object()->get_texbuf_metal().cleanup();
  // Gives the record back to the device with its parameter buffer already released, so the next
  // acquire meets it again.
  r.reset();
  EXPECT_THROW(rundata::acquire(r, *device, 4), EX::memory);
  EXPECT_THAT(tamrix_4_ex_what(), HasSubstr("released at process exit"));
  EXPECT_FALSE(r);
  // The record went back for reuse and is refused again, never handed out with a stale pointer.
  EXPECT_THROW(rundata::acquire(r, *device, 2), EX::memory);
  // After two refusals the record still sits in the device's queue and has not been lost.
  EXPECT_TRUE(device->releasedqueue.linked());
}

TEST_F(Texbuf, RunParameterBuffersDoNotKeepTheirDeviceAlive) {
  global_lock lock;
  const std::int32_t refs = device->refcount.load();
  {
    // Holding a reference to the device here would make a cycle: the device keeps run records, and
    // their parameter buffers would keep the device.
    weak_buffer<unsigned int> w(*device, 5);
    EXPECT_EQ(device->refcount.load(), refs);
    EXPECT_EQ(w.size(), 5u);
    ASSERT_NE(w.contents(), nullptr);
    EXPECT_EQ(w.metal_buffer()->contents(), w.contents());
    // With no reference to keep the device alive, this list is how the device can reach the buffer
    // and destroy it first.
    EXPECT_TRUE(device->destroy_list.linked());
    // Afterwards the weak_buffer is empty but still a valid object. Its own destructor runs at the
    // end of the block, and the list must be empty after that.
    w.destroy();  // as when the device is released
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.contents(), nullptr);
    EXPECT_EQ(device->refcount.load(), refs);
  }
  EXPECT_FALSE(device->destroy_list.linked());
  // Zero elements create no buffer object at all, so the accessors have to cope with its absence.
  weak_buffer<unsigned int> none(*device, 0);
  EXPECT_EQ(none.object(), nullptr);
  EXPECT_EQ(none.contents(), nullptr);
}

}  // namespace
}  // namespace buffer_test

namespace buffer_test {
namespace {

// The real exit path: a handler registered before the first device query runs after the exit-time
// cleanup walk, when the buffer it kept has lost its Metal buffer.
TEST(TexbufExit, AfterTheExitWalkABufferGivesCodeFourAndNoMetalObject) {
  // The statement runs in a child process, so its exit does not end the test program. Exit
  // handlers run in reverse order of registration, so the handler has to be registered before the
  // device query sets up the cleanup.
  EXPECT_EXIT(
      {
        static texbuf* kept = nullptr;
        std::atexit([] {
          softmetal::object* o = reinterpret_cast<softmetal::object*>(0x1);
          void* p = nullptr;
          std::uint8_t host[4] = {};
          // The last call copies 2 bytes between the two halves of the 4-byte buffer. The ranges
          // are valid and do not overlap, so the released Metal buffer is the reason left for a
          // refusal.
          const bool refused = tamrix_4E_get_metal_texbuf(&o, kept) == 0 && o == nullptr &&
                               tamrix_4E_tex_lock_map(kept, &p, 0, 4) == 4 &&
                               tamrix_4E_copy_to_host(kept, host, 0, 4) == 4 &&
                               tamrix_4E_copy(kept, kept, 2, 2, 0) == 4;
          // _Exit ends the process inside the handler and replaces the status 4 given to
          // std::exit. The parent therefore sees 0 only if the handler ran and every access was
          // refused.
          std::_Exit(refused ? 0 : 1);
        });
        tamrix_device_impl* d = tamrix_4_get_default_device(8, 0, nullptr);
        if (!d) std::_Exit(2);
        if (tamrix_43E_tex_create(&kept, d, 4, 3, 0, nullptr, type_uchar, nullptr, nullptr) != 0)
          std::_Exit(3);
        std::exit(4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace buffer_test
