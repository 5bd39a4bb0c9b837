// A Metal device over Soft Metal (without probing) and helpers for device buffers, shared by the
// tests of device memory objects and of the buffer exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "bits/metal/texbuf.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/texbuf.hpp"
#include "softmetal/test_hooks.hpp"

namespace buffer_test {

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

// Type indices used here.
constexpr std::int32_t type_ulong = 0, type_uint = 2, type_uint_debug = 3, type_uchar = 6;

// A buffer handle released at the end of its scope.
struct unlock_texbuf {
  void operator()(texbuf* t) const { tamrix_4_tab_unlock(t); }
};
using buffer_handle = std::unique_ptr<texbuf, unlock_texbuf>;

struct BufferTest : testing::Test {
  metal_device* device = nullptr;
  tamrix_device handle;

  void SetUp() override {
    softmetal::test::reset_hooks();
    auto system =
        softmetal::ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    auto queue = softmetal::ref<softmetal::command_queue>::adopt(system->new_command_queue(100));
    device = new metal_device(nullptr, queue.get());
    handle = tamrix_device::adopt(device);
    // As a device of the environment: a core slot in every kernel (the library's own kernels
    // live for the whole process), reset when the device goes.
    {
      global_lock lock;
      kernel_impl::for_each_oldest_first([&](kernel_impl* k) { core_slot_create(*k, *device); });
      device->slots_registered = true;
    }
  }
  void TearDown() override {
    {
      global_lock lock;
      drain_parked_runs();
    }
    softmetal::test::reset_hooks();
  }

  // n elements of the type, access bits 3, over host memory when host is given.
  buffer_handle make(std::uint64_t n, std::int32_t type_index = type_uchar,
                     void* host = nullptr) {
    texbuf* t = nullptr;
    EXPECT_EQ(tamrix_43E_tex_create(&t, device, n, 3, 0, host, type_index, nullptr, nullptr), 0)
        << tamrix_4_ex_what();
    return buffer_handle(t);
  }
  // n bytes holding first, first + 1, ...
  buffer_handle make_counting(std::uint64_t n, std::uint8_t first = 1) {
    buffer_handle b = make(n);
    std::vector<std::uint8_t> bytes(n);
    for (std::uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    EXPECT_EQ(tamrix_4E_copy_from_host(b.get(), bytes.data(), 0, n), 0) << tamrix_4_ex_what();
    return b;
  }
  std::vector<std::uint8_t> read(texbuf* t) {
    std::vector<std::uint8_t> bytes(tamrix_4_tab_size(t));
    EXPECT_EQ(tamrix_4E_copy_to_host(t, bytes.data(), 0, bytes.size()), 0) << tamrix_4_ex_what();
    return bytes;
  }
  static softmetal::buffer* metal_buffer_of(texbuf* t) {
    softmetal::object* o = nullptr;
    EXPECT_EQ(tamrix_4E_get_metal_texbuf(&o, t), 0);
    return dynamic_cast<softmetal::buffer*>(o);
  }
};

// An image handle for the exports that must tell images from buffers.
struct test_image final : texbuf_image {
  explicit test_image(tamrix_device_impl* d) : texbuf(texbuf_init_data{tamrix_device(d), nullptr}),
                                               texbuf_image(texbuf_image_init_data{}) {}
  void* map(const image_coords&, const image_coords&, std::int32_t) override { return nullptr; }
  void* map_all() override { return nullptr; }
  run_ptr fill(const void*, const image_coords&, const image_coords&) override { return {}; }
  run_ptr copy_to_host(void*, const image_coords&, const image_coords&,
                       const image_pitch&) override {
    return {};
  }
  run_ptr copy_from_host(const void*, const image_coords&, const image_coords&,
                         const image_pitch&) override {
    return {};
  }
  run_ptr copy(texbuf_image&, const image_coords&, const image_coords&,
               const image_coords&) override {
    return {};
  }
  void unmap() override { ++unmaps; }
  std::array<std::uint8_t, 32> get_hash() override { return {}; }
  std::array<std::uint8_t, 32> get_hash_ignore_uninit() override { return {}; }
  int unmaps = 0;
};

}  // namespace buffer_test
