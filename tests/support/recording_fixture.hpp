#pragma once
// Tests that record start from a reset recording state on a device that reports the Metal backend,
// and check at the end that no open block, node or variable record outlives them.
#include <gtest/gtest.h>

#include <memory>

#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/scope.hpp"

namespace tamrix::test {

class recording_fixture : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = impl::backend_metal;
    impl::set_current_build_device(&device);
    reset_markers_and_state();
  }
  void TearDown() override {
    EXPECT_EQ(impl::current, nullptr);
    EXPECT_TRUE(impl::varlist<impl::gpu_writer_base_impl>::empty())
        << "a variable record outlives the test";
    reset_markers_and_state();
    impl::set_current_build_device(nullptr);
    EXPECT_TRUE(impl::varlist<impl::op_base>::empty()) << "a node outlives the test";
  }
  impl::tamrix_device_impl device;

 private:
  static void reset_markers_and_state() {
    impl::reset_generation_state();
    impl::order_marker.reset();
    impl::last_marker.reset();
  }
};

// The same, recording inside one open plain block.
class block_fixture : public recording_fixture {
 protected:
  void SetUp() override {
    recording_fixture::SetUp();
    block = std::make_unique<impl::scope>();
  }
  void TearDown() override {
    block.reset();
    recording_fixture::TearDown();
  }
  std::unique_ptr<impl::scope> block;
};

}  // namespace tamrix::test
