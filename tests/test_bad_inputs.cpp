// Bad inputs to the exports, family by family: each is refused with its code and a message that
// names the export and the argument, and leaves the caller's out-parameters and the objects as
// they were. The exports without an error code report the refusal and return a neutral value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bits/arguments.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/scope.hpp"
#include "bits/ops/image.hpp"
#include "bits/resource.hpp"
#include "buffer_fixture.hpp"
#include "tamrix_bits/rnd.hpp"

namespace buffer_test {
namespace {

using testing::HasSubstr;

// One row of a refusal table. Rows are built in place as arguments to expect_refusals, and most of
// their lambdas capture the test's locals by reference, so the rows of a test work on the same
// out-parameters. A row should hold a single bad argument and keep the others valid; otherwise the
// message it expects may belong to a different check.
struct bad_input {
  const char* what;
  std::function<errno_type()> call;
  // The tables below expect 3, with two exceptions that expect 4: a buffer whose byte size
  // overflows 64 bits, and host rows narrower than the region copied.
  errno_type code;
  const char* message;  // a part of the thread's error text
};

// Runs the rows in order and checks for each the code, the silence on stderr and the error text.
// It knows nothing of the out-parameters: each test keeps marker values in them and compares those
// once after the table, so a marker that changed shows that some row wrote to it, but not which
// one.
void expect_refusals(const std::vector<bad_input>& table) {
  for (const bad_input& c : table) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    // The capture encloses this call alone, so that anything the export prints is counted against
    // this row and its SCOPED_TRACE.
    const errno_type code = c.call();
    // A refusal the caller receives as a code is not printed as well (TAMRIX_DEBUG is 0).
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, c.code);
    // The error text belongs to the thread and must be read before the next row runs. It is
    // matched as a substring, so a row may give just the distinctive part, such as "memory space
    // 7".
    EXPECT_THAT(std::string(tamrix_4_ex_what()), HasSubstr(c.message));
  }
}

// Marker values for out-parameters; they are compared and never dereferenced. Since they differ
// from null, a test fails both when an export stores an object on refusal and when it merely
// clears the pointer.
texbuf* const untouched = reinterpret_cast<texbuf*>(0x1);
resource_impl* const untouched_resource = reinterpret_cast<resource_impl*>(0x1);
rundata* const untouched_run = reinterpret_cast<rundata*>(0x1);

using BadInputs = BufferTest;

// Covers devices, kernels, runs, generators and image descriptions with one real kernel. The
// device's sizes, the size word, the run pointer and the kernel are shared by the rows and checked
// together at the end.
TEST_F(BadInputs, DevicesAndKernels) {
  kernel_impl* kernel = nullptr;
  ASSERT_EQ(tamrix_4E_fk_new(&kernel, nullptr, nullptr, "k", 2, 0), 0);
  std::uint32_t size = 77;
  rundata* run = untouched_run;
  // Fixes the limit so that the rows do not depend on the machine: the row above the limit asks
  // for 2 * 256 = 512. The negative row uses -256, whose magnitude alone would be within the
  // limit, so it is the sign that has to be noticed.
  device->max_local_size = 256;
  const std::uint32_t max_local = device->max_local_size;
  expect_refusals({
      {"device_set without device", [] { return tamrix_4E_device_set(nullptr, 0, 64); }, 3,
       "error: tamrix_4E_device_set: the device is null."},
      {"device_set of an unknown size", [&] { return tamrix_4E_device_set(device, 2, 64); }, 3,
       "error: tamrix_4E_device_set: which 2 is not one this export answers."},
      {"negative local size", [&] { return tamrix_4E_device_set(device, 0, -256); }, 3,
       "the local size -256 is negative (0 means the device's default)."},
      {"negative global size", [&] { return tamrix_4E_device_set(device, 1, -1); }, 3,
       "the global size -1 is negative"},
      {"local size above the device's largest",
       [&] { return tamrix_4E_device_set(device, 0, std::int32_t(max_local) * 2); }, 3,
       "exceeds the device's largest"},
      {"fk_new without result pointer",
       [] { return tamrix_4E_fk_new(nullptr, nullptr, nullptr, "k", 0, 0); }, 3,
       "error: tamrix_4E_fk_new: the result pointer is null."},
      {"fk_get of an unknown size",
       [&] { return tamrix_4E_fk_get(kernel, device, 7, &size); }, 3,
       "error: tamrix_4E_fk_get: which 7 is not one this export answers."},
      {"fk_get without kernel", [&] { return tamrix_4E_fk_get(nullptr, device, 0, &size); }, 3,
       "error: tamrix_4E_fk_get: the kernel is null."},
      {"fk_get without result pointer",
       [&] { return tamrix_4E_fk_get(kernel, device, 0, nullptr); }, 3,
       "the result pointer is null."},
      {"force_compile without device",
       [&] { return tamrix_4E_fk_force_compile(kernel, nullptr); }, 3,
       "error: tamrix_4E_fk_force_compile: the device is null."},
      {"force_set of an unknown size", [&] { return tamrix_4_fk_force_set(kernel, device, 9, 1); },
       3, "error: tamrix_4_fk_force_set: which 9 is not one this export answers."},
      {"call without device",
       [&] { return tamrix_4E_fk_arun(&run, nullptr, kernel, nullptr, 0, nullptr, 1); }, 3,
       "error: tamrix_4E_fk_arun: the device is null."},
      {"call without kernel",
       [&] { return tamrix_4E_fk_arun(&run, device, nullptr, nullptr, 0, nullptr, 1); }, 3,
       "error: tamrix_4E_fk_arun: the kernel is null."},
      {"call without its parameter words",
       [&] { return tamrix_4E_fk_arun(&run, device, kernel, nullptr, 0, nullptr, 1); }, 3,
       "error: tamrix_4E_fk_arun: the parameter words is null."},
      {"call without result pointer",
       [&] {
         // Real parameter words are passed here so that the null result pointer is the only thing
         // wrong. The row before passes null words with a valid run pointer, for the same reason.
         const std::uint32_t p[2] = {};
         return tamrix_4E_fk_arun(nullptr, device, kernel, nullptr, 0, p, 1);
       },
       3, "error: tamrix_4E_fk_arun: the result pointer is null."},
      {"thread size of an unknown kind", [&] { return tamrix_4E_thread(&size, 9); }, 3,
       "error: tamrix_4E_thread: what 9 is not one this export answers."},
      {"wait for no run",
       [] { return tamrix_4E_future_get(nullptr, nullptr, nullptr); }, 3,
       "error: tamrix_4E_future_get: the run is null."},
      {"gather entry of no run", [] { return tamrix_41E_future_get(nullptr, 0, nullptr); }, 3,
       "error: tamrix_41E_future_get: the run is null."},
      {"finished without result pointer",
       [] { return tamrix_4E_rd_finished(nullptr, nullptr); }, 3, "the result pointer is null."},
      {"all finished without device",
       [] {
         // A valid place for the answer leaves the null device as the only bad argument.
         bool b = false;
         return tamrix_4E_rd_finished_all(&b, nullptr);
       },
       3, "error: tamrix_4E_rd_finished_all: the device is null."},
      {"recording call while no kernel is built",
       [] { return tamrix_4E_fk_recording("param()", 1, 0); }, 3,
       "TAMRIX: param() used outside a program function"},
      {"generator without result pointer",
       [&] { return tamrix_4E_well512_create(nullptr, device, nullptr, nullptr); }, 3,
       "error: tamrix_4E_well512_create: the result pointer is null."},
      {"generator without device",
       [] {
         WELL512_impl* g = nullptr;
         return tamrix_4E_well512_create(&g, nullptr, nullptr, nullptr);
       },
       3, "error: tamrix_4E_well512_create: the device is null."},
      {"image description without result pointer",
       [] { return tamrix_4E_image_resource_create(nullptr, 2, false, nullptr, false, 20, 4, false); },
       3, "error: tamrix_4E_image_resource_create: the result pointer is null."},
  });
  // The refused calls asked for sizes of 64, -256, -1 and 512, and none may have been stored, not
  // even before the check that failed. The kernel must likewise still have the 2 write loops it
  // was created with.
  EXPECT_EQ(device->set_local_size, 0);
  EXPECT_EQ(device->set_global_size, 0);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(run, untouched_run);
  EXPECT_EQ(kernel->num_writeloops, 2u);
  // The test holds the kernel as a plain pointer, so it is deleted by hand, and only here, because
  // the rows and the check above still use it.
  tamrix_4_delete_kernel_impl(kernel);
}

// Separates two kinds of bad type index. 48 and 99 lie outside the range, 48 being the first value
// past the end, while 26 and 16 are valid indices whose types, a pointer and bool, cannot be
// elements of kernel memory. A range check alone would let the second kind through.
TEST_F(BadInputs, KernelMemoryDescriptions) {
  resource_impl* r = untouched_resource;
  expect_refusals({
      {"buffer of type index 99", [&] { return tamrix_4E_uav_create(&r, 99, 1); }, 3,
       "error: tamrix_4E_uav_create: type index 99 is outside 0 to 47."},
      {"buffer of pointers", [&] { return tamrix_4E_uav_create(&r, 26, 1); }, 3,
       "type index 26 (unsigned int*) is a pointer type"},
      {"buffer of bools", [&] { return tamrix_4E_uav_create(&r, 16, 1); }, 3,
       "type index 16 (bool): kernel memory holds no bool elements."},
      {"buffer without result pointer", [] { return tamrix_4E_uav_create(nullptr, 2, 1); }, 3,
       "error: tamrix_4E_uav_create: the result pointer is null."},
      {"local array in global memory",
       [&] { return tamrix_4E_lds_create_fromsizescope(&r, 4, 2, 2); }, 3,
       "error: tamrix_4E_lds_create_fromsizescope: memory space 2 is not one of local arrays"},
      {"local array in memory space 7",
       [&] { return tamrix_4E_lds_create_fromsizescope(&r, 4, 7, 2); }, 3, "memory space 7"},
      {"local array of type index 48",
       [&] { return tamrix_4E_lds_create_fromsizescope(&r, 4, 1, 48); }, 3,
       "type index 48 is outside 0 to 47."},
  });
  EXPECT_EQ(r, untouched_resource);
}

// Uses one real buffer and one image, so that a null object, an object of the wrong kind and a bad
// argument to a good object are all tried. Afterwards the buffer must be unmapped and hold the
// same bytes as before.
TEST_F(BadInputs, BuffersOnTheHost) {
  buffer_handle b = make_counting(16);
  // Taken before any refused call and compared at the end, so a copy or fill that touched the
  // buffer before refusing would be noticed.
  const std::vector<std::uint8_t> before = read(b.get());
  test_image image(device);
  texbuf* t = untouched;
  // A second marker, again not null, for the address a map returns. The row that maps with access
  // bits 8 passes a valid buffer and this pointer, so it would change if the map were made before
  // its access bits were checked.
  void* p = reinterpret_cast<void*>(0x2);
  rundata* run = untouched_run;
  std::uint8_t host[16] = {};
  expect_refusals({
      {"buffer without device",
       [&] { return tamrix_43E_tex_create(&t, nullptr, 4, 3, 0, nullptr, 2, nullptr, nullptr); },
       3, "error: tamrix_43E_tex_create: the device is null."},
      {"buffer of type index -1",
       [&] { return tamrix_43E_tex_create(&t, device, 4, 3, 0, nullptr, -1, nullptr, nullptr); },
       3, "type index -1 is outside 0 to 47."},
      {"buffer whose byte size overflows",
       [&] {
         // With 8-byte elements the size is (2^63 + 1) * 8 = 2^66 + 8, which wraps to 8 in 64
         // bits. An unchecked product would therefore look like a small, valid buffer, and the
         // creation would succeed with far too little memory.
         return tamrix_43E_tex_create(&t, device, (std::uint64_t(1) << 63) + 1, 3, 0, nullptr, 0,
                                      nullptr, nullptr);
       },
       4, "elements of 8 bytes has more bytes than 64 bits can count."},
      {"map of no buffer", [&] { return tamrix_43E_tex_lock_map(nullptr, &p, 0, 4, 3); }, 3,
       "error: tamrix_43E_tex_lock_map: the buffer is null."},
      {"map of an image", [&] { return tamrix_43E_tex_lock_map(&image, &p, 0, 4, 3); }, 3,
       "the buffer is an image, not a buffer."},
      {"map without result pointer",
       [&] { return tamrix_43E_tex_lock_map(b.get(), nullptr, 0, 4, 3); }, 3,
       "the result pointer is null."},
      {"release of no map", [] { return tamrix_4E_tex_release_map(nullptr); }, 3,
       "error: tamrix_4E_tex_release_map: the memory object is null."},
      {"copy from no host memory",
       [&] { return tamrix_41E_copy_from_host(&run, b.get(), nullptr, 0, 4); }, 3,
       "error: copy_from_host: the host memory is null."},
      {"copy to no buffer", [&] { return tamrix_41E_copy_to_host(&run, nullptr, host, 0, 4); }, 3,
       "error: copy_to_host: the buffer is null."},
      {"copy to an image", [&] { return tamrix_41E_copy_to_host(&run, &image, host, 0, 4); }, 3,
       "the buffer is an image, not a buffer."},
      {"buffer copy without source",
       [&] { return tamrix_41E_copy(&run, nullptr, b.get(), 4, 0, 0); }, 3,
       "error: tamrix_41E_copy: the source is null."},
      {"fill of no buffer",
       [&] { return tamrix_41E_fill_buffer(&run, nullptr, host, 1, 0, 4); }, 3,
       "error: tamrix_41E_fill_buffer: the buffer is null."},
      {"hash without result pointer",
       [&] { return tamrix_4E_utils_get_hash(b.get(), nullptr); }, 3,
       "the result pointer is null."},
      {"Metal object without result pointer",
       [&] { return tamrix_4E_get_metal_texbuf(nullptr, b.get()); }, 3,
       "error: tamrix_4E_get_metal_texbuf: the result pointer is null."},
      {"Metal object of no buffer",
       [&] {
         softmetal::object* o = nullptr;
         return tamrix_4E_get_metal_texbuf(&o, nullptr);
       },
       3, "error: tamrix_4E_get_metal_texbuf: the memory object is null."},
      {"buffer of access bits 0",
       [&] { return tamrix_43E_tex_create(&t, device, 4, 0, 0, nullptr, 2, nullptr, nullptr); },
       3, "error: tamrix_43E_tex_create: access bits 0 are not read (1), write (2) or both"},
      {"buffer of access bits 99",
       [&] { return tamrix_43E_tex_create(&t, device, 4, 99, 0, nullptr, 2, nullptr, nullptr); },
       3, "access bits 99 are not"},
      {"map of access bits 8", [&] { return tamrix_43E_tex_lock_map(b.get(), &p, 0, 4, 8); }, 3,
       "error: tamrix_43E_tex_lock_map: access bits 8 are not"},
  });
  EXPECT_EQ(t, untouched);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x2));
  EXPECT_EQ(run, untouched_run);
  // The rows that map this buffer with a null result pointer or with access bits 8 must not leave
  // the count raised, since no caller would know that a release was due.
  EXPECT_EQ(b->map_count, 0);
  EXPECT_EQ(read(b.get()), before);
}

// The image counterpart of the buffer test. It needs a real image for the rows with bad regions or
// host memory, and a real buffer to pass where an image is expected.
TEST_F(BadInputs, ImagesOnTheHost) {
  texbuf* t = untouched;
  // The message counts extents from 0, so the zero height in {4, 0} is reported as extent 1.
  const std::uint32_t zero_height[2] = {4, 0}, extents[2] = {4, 4};
  buffer_handle b = make(16);
  buffer_handle image(nullptr);
  ASSERT_EQ(tamrix_43E_image_create(&t, device, 2, extents, false, nullptr, 3, nullptr, 6, 1,
                                    false),
            0);
  image.reset(t);
  // The variable first received the real image, which the handle now owns. It has to be set back
  // to the marker before the table runs, or the final check would compare against the image's
  // address.
  t = untouched;
  rundata* run = untouched_run;
  std::uint8_t host[16] = {};
  // Each row of the region is 4 wide, but a pitch of 3 starts the next row 3 further on, so the
  // last element of one row and the first of the next would share a place.
  const std::uint32_t origin[2] = {0, 0}, size[2] = {4, 4}, narrow_pitch[1] = {3};
  void* p = reinterpret_cast<void*>(0x2);
  std::uint32_t pitch[1] = {99};
  expect_refusals({
      {"image with a zero extent",
       [&] {
         return tamrix_43E_image_create(&t, device, 2, zero_height, false, nullptr, 3, nullptr,
                                        20, 4, false);
       },
       3, "error: tamrix_43E_image_create: extent 1 is 0"},
      {"image without extents",
       [&] {
         return tamrix_43E_image_create(&t, device, 2, nullptr, false, nullptr, 3, nullptr, 20,
                                        4, false);
       },
       3, "the extents is null."},
      {"image of type index 60",
       [&] {
         return tamrix_43E_image_create(&t, device, 2, extents, false, nullptr, 3, nullptr, 60,
                                        4, false);
       },
       3, "type index 60 is outside 0 to 47."},
      {"image map without origin",
       [&] { return tamrix_43E_image_lock_map(image.get(), nullptr, size, &p, pitch, 3); }, 3,
       "error: tamrix_43E_image_lock_map: an origin or size array is null."},
      {"image map of a buffer",
       [&] { return tamrix_43E_image_lock_map(b.get(), origin, size, &p, pitch, 3); }, 3,
       "the image is a buffer, not an image."},
      {"image copy to no host memory",
       [&] {
         return tamrix_41E_copy_image_to_host(&run, image.get(), nullptr, origin, size, nullptr);
       },
       3, "error: tamrix_41E_copy_image_to_host: the host memory is null."},
      {"host rows narrower than the region",
       [&] {
         return tamrix_41E_copy_image_from_host(&run, image.get(), host, origin, size,
                                                narrow_pitch);
       },
       4,
       "error: tamrix_41E_copy_image_from_host: the host row length (pitch 3) is smaller than "
       "the region's width (4); rows of the host data would overlap."},
      {"image copy without source",
       [&] { return tamrix_41E_copy_image(&run, image.get(), nullptr, origin, origin, size); }, 3,
       "error: tamrix_41E_copy_image: the source is null."},
      {"fill of no image",
       [&] { return tamrix_41E_fill_image(&run, nullptr, host, origin, size); }, 3,
       "error: tamrix_41E_fill_image: the image is null."},
  });
  EXPECT_EQ(t, untouched);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x2));
  EXPECT_EQ(pitch[0], 99u);
  EXPECT_EQ(run, untouched_run);
  // The real image takes part in a map row with a null origin, which must fail before the map is
  // counted.
  EXPECT_EQ(image->map_count, 0);
}

// An 8 by 8 image takes 64 bytes with the small pixels and 1024 with the large ones, so no single
// byte count fits both sides of such a copy. Both directions have to be refused with code 4.
TEST_F(BadInputs, ImageCopyBetweenPixelSizesIsRefusedAndWritesNothing) {
  // 16-byte float pixels into 1-byte pixels: the staging block was sized by the destination.
  const std::uint32_t extents[2] = {8, 8};
  texbuf* wide = nullptr;
  texbuf* narrow = nullptr;
  ASSERT_EQ(tamrix_43E_image_create(&wide, device, 2, extents, false, nullptr, 3, nullptr, 20, 4,
                                    false),
            0);
  ASSERT_EQ(tamrix_43E_image_create(&narrow, device, 2, extents, false, nullptr, 3, nullptr, 6, 1,
                                    false),
            0);
  buffer_handle hold_wide(wide), hold_narrow(narrow);
  std::vector<std::uint8_t> pixels(64, 7);
  const std::uint32_t origin[2] = {0, 0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(narrow, pixels.data(), origin, extents, nullptr), 0);
  // The first pass copies wide into narrow, the second narrow into wide. The two checks of the
  // text leave out the pixel sizes in the middle of the message, because those swap between the
  // passes.
  for (texbuf* destination : {narrow, wide}) {
    texbuf* source = destination == narrow ? wide : narrow;
    EXPECT_EQ(tamrix_4E_copy_image(destination, source, origin, origin, extents), 4);
    EXPECT_THAT(std::string(tamrix_4_ex_what()),
                HasSubstr("error: copy_image: the source's pixels have "));
    EXPECT_THAT(std::string(tamrix_4_ex_what()),
                HasSubstr("images are copied only between equal pixel sizes."));
  }
  // Filled with 0 while the image holds 7, so a copy back that wrote nothing could not pass for an
  // unchanged image.
  std::vector<std::uint8_t> after(64, 0);
  ASSERT_EQ(tamrix_4E_copy_image_to_host(narrow, after.data(), origin, extents, nullptr), 0);
  EXPECT_EQ(after, pixels);
}

// Maps one region, then tries a second one that reaches outside it and a third that lies within
// it. The maps are nested: each successful one raises the need for a release, and a refused one
// must not.
TEST_F(BadInputs, AFurtherImageMapOfAnotherRegionIsRefusedAndAnInnerOneGetsItsOwnAddress) {
  const std::uint32_t extents[2] = {8, 8};
  texbuf* t = nullptr;
  ASSERT_EQ(tamrix_43E_image_create(&t, device, 2, extents, false, nullptr, 3, nullptr, 6, 1,
                                    false),
            0);
  buffer_handle image(t);
  std::vector<std::uint8_t> pixels(64);
  // Pixel (x, y) gets the value y * 8 + x, which is unique from 0 to 63, so a single byte read
  // through a map tells which pixel it came from.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i);
  const std::uint32_t zero[2] = {0, 0};
  ASSERT_EQ(tamrix_4E_copy_image_from_host(t, pixels.data(), zero, extents, nullptr), 0);

  const std::uint32_t origin[2] = {2, 2}, size[2] = {4, 4};
  void* p = nullptr;
  std::uint32_t pitch[1] = {0};
  ASSERT_EQ(tamrix_43E_image_lock_map(t, origin, size, &p, pitch, 3), 0);
  // The mapped copy is packed to the region: its rows are 4 apart, not 8 as in the image. Its
  // first byte is pixel (2, 2), whose value is 2 * 8 + 2 = 18.
  EXPECT_EQ(pitch[0], 4u);
  EXPECT_EQ(static_cast<std::uint8_t*>(p)[0], pixels[2 * 8 + 2]);

  // Reaching outside the first region: refused, the first map is unchanged.
  const std::uint32_t outside[2] = {0, 0};
  // The refused region covers columns and rows 0 to 3 and the mapped one 2 to 5, so they overlap
  // without one containing the other. An overlap test would accept it; what is required is
  // containment.
  void* q = reinterpret_cast<void*>(0x2);
  std::uint32_t pitch2[1] = {99};
  EXPECT_EQ(tamrix_43E_image_lock_map(t, outside, size, &q, pitch2, 3), 4);
  EXPECT_THAT(std::string(tamrix_4_ex_what()),
              HasSubstr("does not lie inside the region already mapped, at (2, 2, 0) of size "
                        "(4, 4, 1); map the larger region first."));
  EXPECT_EQ(q, reinterpret_cast<void*>(0x2));
  EXPECT_EQ(pitch2[0], 99u);
  EXPECT_EQ(image->map_count, 1);

  // Inside it: the address of its own origin in the first map's copy, rows of its pitch.
  const std::uint32_t inner[2] = {3, 4}, one[2] = {1, 1};
  ASSERT_EQ(tamrix_43E_image_lock_map(t, inner, one, &q, pitch2, 3), 0);
  // Pixel (3, 4) is 1 column and 2 rows from the first map's origin (2, 2), which gives byte 2 * 4
  // + 1 = 9 of the mapped copy. In the image it is pixel 4 * 8 + 3 = 35.
  EXPECT_EQ(static_cast<std::uint8_t*>(q), static_cast<std::uint8_t*>(p) + (2 * 4 + 1));
  EXPECT_EQ(*static_cast<std::uint8_t*>(q), pixels[4 * 8 + 3]);
  EXPECT_EQ(pitch2[0], 4u);
  *static_cast<std::uint8_t*>(q) = 200;
  // Two maps succeeded, so two releases are due. The image is read back only after both, when the
  // 200 written through the inner address must have arrived.
  ASSERT_EQ(tamrix_4E_tex_release_map(t), 0);
  ASSERT_EQ(tamrix_4E_tex_release_map(t), 0);
  std::vector<std::uint8_t> after(64);
  ASSERT_EQ(tamrix_4E_copy_image_to_host(t, after.data(), zero, extents, nullptr), 0);
  // Only this pixel may differ. Comparing the whole image also shows that the first map's other 15
  // pixels went back to their own places.
  pixels[4 * 8 + 3] = 200;
  EXPECT_EQ(after, pixels);
}

TEST_F(BadInputs, ExportsWithoutCodeReportAndReturnNeutralValues) {
  // Checks the opposite of expect_refusals: with no code to return, the export must print its
  // message. Both texts are compared whole, and the thread's error text is the printed line
  // without the "TAMRIX: " prefix and the line end.
  const auto reported = [](const std::function<void()>& call, const std::string& message) {
    testing::internal::CaptureStderr();
    call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: " + message + "\n");
    EXPECT_EQ(std::string(tamrix_4_ex_what()), message);
  };
  reported([] { EXPECT_EQ(tamrix_4_device_get(nullptr, 4), 0); },
           "error: tamrix_4_device_get: the device is null.");
  reported([&] { EXPECT_EQ(tamrix_4_device_get(device, 99), 0); },
           "error: tamrix_4_device_get: selector 99 is not one this export answers.");
  reported([&] { EXPECT_STREQ(tamrix_4_device_get_string(device, 5), ""); },
           "error: tamrix_4_device_get_string: selector 5 is not one this export answers.");
  reported([&] { EXPECT_EQ(tamrix_4_device_get_double(device, 2), 0.0); },
           "error: tamrix_4_device_get_double: selector 2 is not one this export answers.");
  reported([&] { EXPECT_EQ(tamrix_4_type_info(device, 0, 99), 0); },
           "error: tamrix_4_type_info: type index 99 is outside 0 to 47.");
  reported([&] { EXPECT_EQ(tamrix_4_type_info(device, 5, 2), 0); },
           "error: tamrix_4_type_info: question 5 is not one this export answers.");
  reported([] { tamrix_4_retain_device(nullptr); },
           "error: tamrix_4_retain_device: the device is null.");
  // The export returns a pointer, and callers index it at once. A null image must therefore still
  // give an array that can be read, with 0 as its first extent.
  reported([] { EXPECT_EQ(tamrix_4_image_dimensions(nullptr)[0], 0u); },
           "error: tamrix_4_image_dimensions: the image is null.");
  // Setting a callback returns a code: the refusal is in the thread's error text.
  bool released = false;
  // The first function is the callback itself and fails the test if it runs. The second gives the
  // data back and sets the flag through the pointer it receives, so the test also sees that it was
  // handed the caller's own data.
  EXPECT_EQ(tamrix_4_future_set_callback(
                nullptr, &released, [](void*) { ADD_FAILURE(); },
                [](void* p) { *static_cast<bool*>(p) = true; }),
            3);
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "error: tamrix_4_future_set_callback: the run is null.");
  EXPECT_TRUE(released);  // the callback's data went back
  // Devices there are, but no array to write them into.
  ASSERT_NE(tamrix_4_num_devices(8, 0, nullptr), 0u);
  reported([] { tamrix_4_get_devices(nullptr, 8, 0, nullptr); },
           "error: tamrix_4_get_devices: the result array is null.");
  // Null is accepted quietly by these three. They stand outside the helper because no report is
  // expected of them, only that they return, with an empty size and no device where there is a
  // result.
  tamrix_4_rd_release(nullptr);
  EXPECT_EQ(tamrix_4_tab_size(nullptr), 0u);
  EXPECT_EQ(tamrix_4_tab_get_device(nullptr), nullptr);
}

// After the release the test uses the pointer only as a value to pass on and never dereferences
// it. The exports have to recognise the destroyed device and refuse it, whether they return a
// value, nothing or a code.
TEST_F(BadInputs, ADeviceUsedAfterItsLastReleaseIsRefused) {
  auto system =
      softmetal::ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  auto queue = softmetal::ref<softmetal::command_queue>::adopt(system->new_command_queue(4));
  // The device is built by hand rather than taken from the fixture, so that a single release ends
  // it and the fixture's own device stays usable. The queue reference above outlives it.
  tamrix_device_impl* gone = new metal_device(nullptr, queue.get());
  tamrix_4_release_device(gone);  // its only reference: destroyed
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4_device_get(gone, 4), 0);
  tamrix_4_release_device(gone);
  tamrix_4_retain_device(gone);
  // One capture holds the reports of all three calls, so each is looked for as a part of the text
  // and their order is not checked.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("TAMRIX: error: tamrix_4_device_get: the device has been destroyed "
                             "(its last reference was released).\n"));
  // The report names tamrix_42_release_device although the call above is to
  // tamrix_4_release_device, so a search for the called name would not find it.
  EXPECT_THAT(err, HasSubstr("TAMRIX: error: tamrix_42_release_device: the device has been "
                             "destroyed"));
  EXPECT_THAT(err, HasSubstr("TAMRIX: error: tamrix_4_retain_device: the device has been "
                             "destroyed"));
  // The exports with a code are checked after the capture has ended: their refusal is read from
  // the code 3 and the thread's error text.
  EXPECT_EQ(tamrix_4E_device_set(gone, 0, 32), 3);
  EXPECT_THAT(std::string(tamrix_4_ex_what()), HasSubstr("the device has been destroyed"));
  texbuf* t = untouched;
  EXPECT_EQ(tamrix_43E_tex_create(&t, gone, 4, 3, 0, nullptr, 2, nullptr, nullptr), 3);
  EXPECT_EQ(t, untouched);
}

TEST_F(BadInputs, StructureReinterpretationOnTheHostStaysInsideTheSource) {
  // Source: one unsigned int in 4 bytes; destination: an unsigned long long at byte 0.
  sitem_entry src_entry{0, 2, nullptr}, dst_entry{0, 0, nullptr};
  // Each table gives its entries, their number and the structure's size in bytes. The destination
  // member starts at 0 and is 8 bytes long, so it ends at 8, past the source's 4; carrying it out
  // would read beyond the single 4-byte value passed in.
  sitem_table_base src{&src_entry, 1, 4}, dst{&dst_entry, 1, 8};
  const std::uint32_t value = 5;
  std::uint64_t out = 99;
  testing::internal::CaptureStderr();
  tamrix_4_reinterpret_struct(&src, &src, &dst, &dst, &value, &out, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: error: reinterpret_struct: destination member 0 covers bytes up to 8, past "
            "the 4 bytes of the source structure.\n");
  // The output keeps its 99: the member is checked before anything is written.
  EXPECT_EQ(out, 99u);
  // Here the source's own description is wrong, and the good table serves as the destination, so
  // the type index 70 is the only thing to refuse.
  sitem_entry bad_type{0, 70, nullptr};
  sitem_table_base bad{&bad_type, 1, 4};
  testing::internal::CaptureStderr();
  tamrix_4_reinterpret_struct(&bad, &bad, &src, &src, &value, &out, 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("source member 0 has type index 70, outside 0 to 47."));
  EXPECT_EQ(out, 99u);
}

TEST_F(BadInputs, RandomValuesOfPointerTypesAreRefused) {
  int count = 5;
  expect_refusals({
      {"pointer type",
       [&] {
         // The generator is an address with no object behind it. The type index must be refused
         // before the generator is used, or the test would crash instead of failing. In the next
         // row the type is a valid one, which leaves the null generator as the only fault.
         return tamrix_4E_well512_genvec(&count, reinterpret_cast<vecWELL512lib_impl*>(0x8), 26);
       },
       3, "error: tamrix_4E_well512_genvec: random values are of the scalar types; type index 26 "
          "is not one."},
      {"no generator", [&] { return tamrix_4E_well512_genvec(&count, nullptr, 2); }, 3,
       "the generator is null."},
  });
  EXPECT_EQ(count, 5);
}

}  // namespace
}  // namespace buffer_test
