// Checked byte copies of the type descriptors: host values into tracked bytes and back, the
// initialisation state travelling with the bits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bits/gpu_types.hpp"
#include "range_support.hpp"
#include "tamrix_bits/lib/range.hpp"

namespace tamrix::test {
namespace {

using namespace impl;
using namespace impl::interface;
using testing::Eq;
using testing::KilledBySignal;

const gpu_ti_base* descriptor(int type_index) { return type_index_table[type_index]; }

// Host memory of up to 8 bytes, with room around it for overlapping areas.
struct cell {
  alignas(8) unsigned char b[16] = {};
};

void put_bits(void* p, std::uint64_t bits, unsigned width) { std::memcpy(p, &bits, width); }
std::uint64_t bits_at(const void* p, unsigned width) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

// A tracked value (its state in the word of its first byte) in the given state, holding bits.
void tracked_value(void* p, int state, std::uint64_t bits, unsigned width) {
  set_state(p, state);
  put_bits(p, bits, width);
}

// Tracked bytes, byte i in states[i] and holding bits 8i to 8i + 7 of bits.
void tracked_bytes(unsigned char* p, const std::vector<int>& states, std::uint64_t bits) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    set_state(p + i, states[i]);
    p[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
}

std::vector<int> states_of(const unsigned char* p, unsigned n) {
  std::vector<int> s;
  for (unsigned i = 0; i < n; ++i) s.push_back(range_peek_state(p + i));
  return s;
}

// Distinctive bits of each element type (type index / 2); the floating ones are NaNs with a
// payload, which must pass unchanged.
std::uint64_t pattern_of(int element) {
  switch (element) {
    case 8: return 1;                       // bool
    case 9: return 0x7ff4000000000abcull;   // double: signalling NaN
    case 10: return 0x7fa00001u;            // float: signalling NaN
    case 11: return 0x7d01u;                // half: signalling NaN
    default: {
      const unsigned w = descriptor(2 * element)->width();
      return w == 8 ? 0xf8e7d6c5b4a39281ull : 0xf8e7d6c5b4a39281ull & ((1ull << (8 * w)) - 1);
    }
  }
}

// For every value type, both descriptors and both flags: a store gives the value's bytes with
// its state, and a load of those bytes gives back the bits and the state; the source keeps its
// own state.
TEST(checked_bytes, store_then_load_carries_bits_and_state) {
  for (int index = 0; index < 24; ++index) {
    const gpu_ti_base* d = descriptor(index);
    const unsigned w = d->width();
    const std::uint64_t bits = pattern_of(index / 2);
    struct path {
      bool flag;
      int value_state;  // -1: a plain value
    };
    for (const path p : {path{false, -1}, path{true, init_initialized}, path{true, init_uninitialized}}) {
      SCOPED_TRACE(std::to_string(index) + (p.flag ? " tracked, state " : " plain") +
                   (p.flag ? std::to_string(p.value_state) : ""));
      cell value, area, back;
      if (p.flag) tracked_value(value.b, p.value_state, bits, w);
      else put_bits(value.b, bits, w);
      tracked_bytes(area.b, std::vector<int>(w, init_initialized), 0);

      d->store_bytes(p.flag, value.b, area.b);
      const bool uninitialised = p.value_state == init_uninitialized;
      EXPECT_EQ(bits_at(area.b, w), uninitialised ? 0 : bits);
      EXPECT_EQ(states_of(area.b, w),
                std::vector<int>(w, uninitialised ? init_uninitialized : init_initialized));
      if (p.flag) {
        EXPECT_EQ(range_peek_state(value.b), p.value_state);
      }

      if (p.flag) tracked_value(back.b, init_initialized, 0x5a5a5a5a5a5a5a5aull, w);
      d->load_bytes(p.flag, back.b, area.b);
      EXPECT_EQ(bits_at(back.b, w), uninitialised ? 0 : bits);
      if (p.flag) {
        EXPECT_EQ(range_peek_state(back.b), p.value_state);
      }
      EXPECT_EQ(states_of(area.b, w), std::vector<int>(w, p.value_state == init_uninitialized
                                                              ? init_uninitialized
                                                              : init_initialized));
    }
  }
}

TEST(checked_bytes, plain_value_258_becomes_bytes_2_1_0_0) {
  for (int index : {2, 3}) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE(std::to_string(index) + (flag ? " tracked" : " plain"));
      cell value, area;
      if (flag) tracked_value(value.b, init_initialized, 258, 4);
      else put_bits(value.b, 258, 4);
      // The area may start uninitialised: a store makes its bytes initialised.
      tracked_bytes(area.b, {2, 2, 1, 2}, 0xffffffff);
      descriptor(index)->store_bytes(flag, value.b, area.b);
      EXPECT_THAT(std::vector<int>(area.b, area.b + 4), testing::ElementsAre(2, 1, 0, 0));
      EXPECT_EQ(states_of(area.b, 4), std::vector<int>(4, init_initialized));
    }
  }
}

// The flag alone says whether the host value is tracked: a clear flag on a debug descriptor
// neither checks nor changes the value's state.
TEST(checked_bytes, clear_flag_leaves_the_state_of_the_value_alone) {
  cell value, area;
  put_bits(value.b, 0x1234, 2);
  tracked_bytes(area.b, {1, 1}, 0);
  tracked_value(value.b + 8, init_destructed, 0x1234, 2);  // a tracked value would be refused
  descriptor(13)->store_bytes(false, value.b + 8, area.b);
  EXPECT_EQ(bits_at(area.b, 2), 0x1234u);

  tracked_value(value.b, init_uninitialized, 0, 2);
  descriptor(13)->load_bytes(false, value.b, area.b);
  EXPECT_EQ(bits_at(value.b, 2), 0x1234u);
  EXPECT_EQ(range_peek_state(value.b), init_uninitialized);
}

// A load with the flag set from bytes that are all uninitialised gives an uninitialised value
// whose bits are 0, whatever the bytes hold; a single byte has no mixed case.
TEST(checked_bytes, uninitialised_bytes_load_as_an_uninitialised_zero) {
  for (int index : {1, 3, 5, 7, 16, 22}) {
    SCOPED_TRACE(index);
    const unsigned w = descriptor(index)->width();
    cell value, area;
    tracked_bytes(area.b, std::vector<int>(w, init_uninitialized), 0xa5a5a5a5a5a5a5a5ull);
    tracked_value(value.b, init_initialized, 0x7777777777777777ull, w);
    testing::internal::CaptureStderr();
    descriptor(index)->load_bytes(true, value.b, area.b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(bits_at(value.b, w), 0u);
    EXPECT_EQ(range_peek_state(value.b), init_uninitialized);
  }
}

TEST(checked_bytes, bool_is_bit_0_of_its_byte) {
  for (int index : {16, 17}) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE(std::to_string(index) + (flag ? " tracked" : " plain"));
      for (const auto& [byte, expected] : {std::pair<int, bool>{2, false}, {3, true}}) {
        cell value, area;
        tracked_bytes(area.b, {1}, byte);
        if (flag) tracked_value(value.b, init_uninitialized, 0, 1);
        descriptor(index)->load_bytes(flag, value.b, area.b);
        EXPECT_EQ(value.b[0], expected ? 1 : 0);
      }
      // A tracked bool is stored as bit 0 of its byte, a plain one as its byte.
      cell value, area;
      tracked_bytes(area.b, {1}, 0);
      if (flag) tracked_value(value.b, init_initialized, 3, 1);
      else put_bits(value.b, 3, 1);
      descriptor(index)->store_bytes(flag, value.b, area.b);
      EXPECT_EQ(area.b[0], flag ? 1 : 3);
    }
  }
}

TEST(checked_bytes, same_two_bytes_load_alike_as_every_two_byte_type) {
  for (int index : {4, 5, 12, 13, 22, 23}) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE(std::to_string(index) + (flag ? " tracked" : " plain"));
      cell value, area;
      tracked_bytes(area.b, {1, 1}, 0xfc01);
      if (flag) tracked_value(value.b, init_uninitialized, 0, 2);
      descriptor(index)->load_bytes(flag, value.b, area.b);
      EXPECT_EQ(bits_at(value.b, 2), 0xfc01u);
    }
  }
}

// A pointer moves as its 8 bytes, whatever it points to.
TEST(checked_bytes, pointers_store_eight_bytes) {
  const std::uint64_t bits = 0x0807060504030201ull;
  for (int index : {24, 31, 40, 42, 47}) {
    for (int state : {-1, 1, 2}) {  // -1: a plain pointer
      SCOPED_TRACE(std::to_string(index) + " state " + std::to_string(state));
      cell value, area;
      if (state < 0) put_bits(value.b, bits, 8);
      else tracked_value(value.b, state, bits, 8);
      tracked_bytes(area.b, std::vector<int>(8, init_initialized), 0xffffffffffffffffull);
      descriptor(index)->store_bytes(state >= 0, value.b, area.b);
      const bool uninitialised = state == init_uninitialized;
      EXPECT_EQ(bits_at(area.b, 8), uninitialised ? 0 : bits);
      EXPECT_EQ(states_of(area.b, 8),
                std::vector<int>(8, uninitialised ? init_uninitialized : init_initialized));
    }
  }
}

TEST(checked_bytes, eight_byte_copy_keeps_each_byte_state) {
  cell source, target;
  const std::vector<int> states = {1, 2, 1, 2, 1, 2, 1, 2};
  tracked_bytes(source.b, states, 0x1122334455667788ull);
  tracked_bytes(target.b, std::vector<int>(8, init_initialized), 0);
  EXPECT_EQ(copy_checked_bytes8(target.b, source.b), target.b);
  EXPECT_EQ(states_of(target.b, 8), states);
  EXPECT_EQ(bits_at(target.b, 8), 0x1122334455667788ull);
  EXPECT_EQ(states_of(source.b, 8), states);
}

// An area that overlaps the source value receives the value as it was before the call.
TEST(checked_bytes, overlapping_area_receives_the_value_before_the_call) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    cell c;
    tracked_bytes(c.b + 2, std::vector<int>(8, init_initialized), 0);
    put_bits(c.b, 0x0807060504030201ull, 8);
    if (flag) set_state(c.b, init_initialized);  // the word of the value
    descriptor(flag ? 1 : 0)->store_bytes(flag, c.b, c.b + 2);
    EXPECT_EQ(bits_at(c.b + 2, 8), 0x0807060504030201ull);
  }
}

// Many threads move values through bytes of their own at once; each gets its own back.
TEST(checked_bytes, threads_copy_through_their_own_bytes) {
  std::vector<std::thread> pool;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([t, &wrong] {
      cell value, area, back;
      tracked_bytes(area.b, std::vector<int>(8, init_initialized), 0);
      tracked_value(back.b, init_uninitialized, 0, 8);
      for (std::uint64_t i = 0; i < 2000; ++i) {
        const std::uint64_t bits = (std::uint64_t(t) << 56) | i;
        tracked_value(value.b, i % 3 ? init_initialized : init_uninitialized, bits, 8);
        descriptor(9)->store_bytes(true, value.b, area.b);
        descriptor(9)->load_bytes(true, back.b, area.b);
        const bool ok = i % 3 ? bits_at(back.b, 8) == bits &&
                                    range_peek_state(back.b) == init_initialized
                              : bits_at(back.b, 8) == 0 &&
                                    range_peek_state(back.b) == init_uninitialized;
        if (!ok) wrong.fetch_add(1);
      }
    });
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A set-flag load from bytes of mixed states is reported without a stack trace.
TEST(checked_bytes_death, mixed_states_are_reported) {
  struct row {
    int index;
    std::vector<int> states;
    const char* message;
  };
  const row rows[] = {
      {3, {1, 2, 1, 1}, "TAMRIX: reinterpret: 1 of 4 elements are uninitialized!\n"},
      {0, {2, 1, 1, 2, 1, 1, 1, 2}, "TAMRIX: reinterpret: 3 of 8 elements are uninitialized!\n"},
      {22, {1, 2}, "TAMRIX: reinterpret: 1 of 2 elements are uninitialized!\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.index);
    cell value, area;
    tracked_bytes(area.b, r.states, 0);
    tracked_value(value.b, init_initialized, 0, descriptor(r.index)->width());
    EXPECT_EXIT(descriptor(r.index)->load_bytes(true, value.b, area.b), KilledBySignal(SIGABRT),
                Eq(r.message));
  }
}

// Bytes or values in a refused state are reported with their own address.
TEST(checked_bytes_death, refused_states_name_the_byte_or_value) {
  struct row {
    const char* name;
    std::function<void()> call;
    const char* word;
  };
  static cell value, area;
  const row rows[] = {
      {"plain load from an uninitialised byte",
       [] {
         tracked_bytes(area.b, {1, 1, 2, 1}, 0);
         echo_address(area.b + 2);
         descriptor(11)->load_bytes(false, value.b, area.b);
       },
       "uninitialized."},
      {"store into a byte never constructed",
       [] {
         tracked_bytes(area.b, {1, 1}, 0);
         echo_address(area.b + 2);
         descriptor(2)->store_bytes(false, value.b, area.b);
       },
       "unconstructed."},
      {"store of a destructed value",
       [] {
         tracked_bytes(area.b, {1, 1, 1, 1}, 0);
         tracked_value(value.b, init_destructed, 0, 4);
         echo_address(value.b);
         descriptor(20)->store_bytes(true, value.b, area.b);
       },
       "destructed."},
      {"eight-byte store into a destructed byte 5",
       [] {
         tracked_bytes(area.b, {1, 1, 1, 1, 1, 3, 1, 1}, 0);
         tracked_value(value.b, init_initialized, 0, 8);
         echo_address(area.b + 5);
         descriptor(43)->store_bytes(true, value.b, area.b);
       },
       "destructed."},
      {"load into a value never constructed",
       [] {
         tracked_bytes(area.b, {1, 1, 1, 1}, 0);
         echo_address(value.b + 8);
         descriptor(21)->load_bytes(true, value.b + 8, area.b);
       },
       "unconstructed."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(r.call(), KilledBySignal(SIGABRT), echoed_abort_report(r.word));
  }
}

// Two tracked shorts, the first uninitialised, looked at as one int: as a tracked int the
// states disagree; as a plain int the first uninitialised byte is refused.
TEST(checked_bytes_death, two_shorts_as_one_int) {
  static cell first, second, area, result;
  auto store_shorts = [] {
    tracked_bytes(area.b, {1, 1, 1, 1}, 0);
    tracked_value(first.b, init_uninitialized, 0x1111, 2);
    tracked_value(second.b, init_initialized, 0x2222, 2);
    descriptor(13)->store_bytes(true, first.b, area.b);
    descriptor(13)->store_bytes(true, second.b, area.b + 2);
    tracked_value(result.b, init_uninitialized, 0, 4);
  };
  EXPECT_EXIT((store_shorts(), descriptor(11)->load_bytes(true, result.b, area.b)),
              KilledBySignal(SIGABRT),
              Eq("TAMRIX: reinterpret: 2 of 4 elements are uninitialized!\n"));
  EXPECT_EXIT((store_shorts(), echo_address(area.b), descriptor(10)->load_bytes(false, result.b, area.b)),
              KilledBySignal(SIGABRT), echoed_abort_report("uninitialized."));
}

TEST(checked_bytes_death, copies_a_descriptor_does_not_have_are_internal_errors) {
  static cell value, area;
  const std::function<void()> calls[] = {
      [] { descriptor(35)->load_bytes(true, value.b, area.b); },
      [] { descriptor(34)->load_bytes(false, value.b, area.b); },
      [] { gpu_ti<void>::info.load_bytes(true, value.b, area.b); },
      [] { gpu_ti<void>::info.store_bytes(true, value.b, area.b); },
  };
  for (const auto& call : calls)
    EXPECT_EXIT(call(), KilledBySignal(SIGABRT), Eq("TAMRIX: Internal error.\n"));
}

}  // namespace
}  // namespace tamrix::test
