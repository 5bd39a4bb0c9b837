// The undefined-behaviour reports of shifts by constant counts of the width or more, from folds
// and from statement texts: once per shift class and element type for the life of the process,
// each followed by a call of the host's callback when there is one. A program of its own: the
// report flags are never re-armed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"

using namespace tamrix::impl;

namespace {

int callback_calls = 0;
void count_call() { ++callback_calls; }

const char* const left_line =
    "TAMRIX: Undefined behavior detected: left shift exceeds the number of integer bits\n";
const char* const right_line =
    "TAMRIX: Undefined behavior detected: right shift exceeds the number of integer bits\n";

// Folds value shifted (left or right) by count and returns its bits and what was printed.
template <class T>
std::pair<std::uint64_t, std::string> fold_shift(bool left, T value, unsigned count) {
  op_ptr v(new OP_ASSIGN<T>(value));
  op_ptr c(new OP_ASSIGN<unsigned int>(count));
  op_ptr n = left ? op_ptr(new OP_SHL(v, c)) : op_ptr(new OP_SHR(v, c));
  op_ptr user = make_op_copy(n);
  testing::internal::CaptureStderr();
  const bool folded = gpu_ti<T>::info.compute_constant(*n);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(folded);
  auto& k = dynamic_cast<op_assignment&>(*user->ops[0].get());
  return {k.raw_bits(), err};
}

// Writes the statement of x shifted by count (x a register of type T) and returns what was
// printed.
template <class T>
std::string write_shift(bool left, unsigned count) {
  reset_generation_state();
  op_ptr x(new OP_UNINITIALIZED());
  x->set_type_info(&gpu_ti<T>::info);
  x->set_regstr("x");
  x->emitted = true;
  op_ptr c(new OP_ASSIGN<unsigned int>(count));
  op_ptr n = left ? op_ptr(new OP_SHL(x, c)) : op_ptr(new OP_SHR(x, c));
  testing::internal::CaptureStderr();
  n->load(nullptr, true);
  std::string err = testing::internal::GetCapturedStderr();
  reset_generation_state();
  return err;
}

template <class T>
void check_pair(bool left, int element) {
  SCOPED_TRACE(std::string(left ? "left " : "right ") + gpu_ti<T>::info.type_name());
  const unsigned w = 8 * sizeof(T);
  EXPECT_TRUE(shift_ub_report_armed(left ? 0 : 1, element));
  // Below the width: no report.
  EXPECT_EQ(fold_shift<T>(left, T(1), w - 1).second, "");
  const int calls = callback_calls;
  auto first = fold_shift<T>(left, T(1), w);
  EXPECT_EQ(first.second, left ? left_line : right_line);
  EXPECT_EQ(callback_calls, calls + 1);
  EXPECT_FALSE(shift_ub_report_armed(left ? 0 : 1, element));
  // Reported once: the same fold again computes the same value silently.
  auto second = fold_shift<T>(left, T(1), w);
  EXPECT_EQ(second.second, "");
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(callback_calls, calls + 1);
}

template <class T>
void check_both(int element) {
  check_pair<T>(true, element);
  check_pair<T>(false, element);
}

TEST(shift_reports, once_per_shift_class_and_element_type) {
  tamrix_device_impl device;
  device.backend_id = backend_metal;
  set_current_build_device(&device);

  // Without a callback the report is printed all the same.
  ub_callback = nullptr;
  auto r = fold_shift<unsigned char>(true, 1, 9);
  EXPECT_EQ(r.first, 2u);  // by 9 modulo 8
  EXPECT_EQ(r.second, left_line);
  EXPECT_EQ(fold_shift<unsigned char>(true, 1, 9).second, "");
  // The statement text reports as well: a build without optimisation folds nothing.
  EXPECT_EQ(write_shift<unsigned char>(false, 9), right_line);
  EXPECT_EQ(write_shift<unsigned char>(false, 9), "");
  EXPECT_EQ(fold_shift<unsigned char>(false, 128, 9).second, "");

  ub_callback = &count_call;
  check_both<long long>(0);
  check_both<int>(1);
  check_both<short>(2);
  check_both<signed char>(3);
  check_both<unsigned long long>(4);
  check_both<unsigned int>(5);
  check_both<unsigned short>(6);
  EXPECT_EQ(callback_calls, 14);
  ub_callback = nullptr;
  set_current_build_device(nullptr);
}

}  // namespace
