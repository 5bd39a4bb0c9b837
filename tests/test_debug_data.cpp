// Debug views of mapped words of checknan<unsigned int>: the elements take the words' states,
// and the words take the elements' states and bits back when the last holder lets the view go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "range_support.hpp"
#include "tamrix_bits/debug_data.hpp"
#include "tamrix_bits/reinterpret.hpp"

namespace tamrix::test {
namespace {

using namespace impl;
using testing::KilledBySignal;
using tracked_uint = checknan<unsigned int>;
using view = debug_data<tracked_uint, tracked_uint>;

// Mapped memory: plain words whose states are kept by the checks, as a map hands them out.
struct mapped_words {
  explicit mapped_words(std::size_t n) : raw(n) {}
  ~mapped_words() {
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (range_peek_state(&raw[i]) != init_destructed && range_peek_state(&raw[i]) != 0)
        interface::tamrix_4_check_destruct(&raw[i]);
  }
  void set(std::size_t i, int state, unsigned int bits) {
    set_state(&raw[i], state);
    raw[i] = bits;
  }
  tracked_uint* begin() { return reinterpret_cast<tracked_uint*>(raw.data()); }
  tracked_uint* end() { return begin() + raw.size(); }
  std::vector<unsigned int> raw;
};

struct element {
  int state;
  unsigned int bits;
};

element of(const tracked_uint& e) {
  unsigned int bits = 0;
  const int state = e.read_pair(bits);
  return {state, bits};
}

element of_word(const mapped_words& m, std::size_t i) {
  return {range_peek_state(&m.raw[i]), m.raw[i]};
}

TEST(debug_data, elements_take_the_words_and_give_them_back) {
  struct row {
    int state;
    unsigned int bits;
    element in_view;
    element after;
  };
  const row rows[] = {
      {init_initialized, 1, {init_initialized, 1}, {init_initialized, 1}},
      {init_initialized, 2, {init_initialized, 2}, {init_initialized, 2}},
      {init_initialized, 0xFFFFFFFFu, {init_initialized, 0xFFFFFFFFu}, {init_initialized, 0xFFFFFFFFu}},
      // The bits of an uninitialised word are not carried over.
      {init_uninitialized, 0xDEADBEEFu, {init_uninitialized, 0}, {init_uninitialized, 0}},
      {init_uninitialized, 0, {init_uninitialized, 0}, {init_uninitialized, 0}},
  };
  const std::size_t n = std::size(rows);
  mapped_words m(n);
  for (std::size_t i = 0; i < n; ++i) m.set(i, rows[i].state, rows[i].bits);
  {
    view v(m.begin(), m.end());
    ASSERT_EQ(v.data.size(), n);
    EXPECT_EQ(v.first, m.begin());
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(of(v.data[i]).state, rows[i].in_view.state);
      EXPECT_EQ(of(v.data[i]).bits, rows[i].in_view.bits);
      // The words stay as they were while the view lives.
      EXPECT_EQ(of_word(m, i).state, rows[i].state);
      EXPECT_EQ(of_word(m, i).bits, rows[i].bits);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(of_word(m, i).state, rows[i].after.state);
    EXPECT_EQ(of_word(m, i).bits, rows[i].after.bits);
  }
}

TEST(debug_data, an_empty_range_writes_nothing) {
  { view v(nullptr, nullptr); EXPECT_TRUE(v.data.empty()); }
  mapped_words m(1);
  m.set(0, init_initialized, 5);
  { view v(m.begin(), m.begin()); EXPECT_TRUE(v.data.empty()); }
  EXPECT_EQ(of_word(m, 0).state, init_initialized);
  EXPECT_EQ(of_word(m, 0).bits, 5u);
}

// Maps of one buffer share the view while any holds it; the words are written when the last
// holder lets it go, and a change to a word meanwhile is overwritten then.
TEST(debug_data, writes_reach_the_words_when_the_last_holder_lets_go) {
  mapped_words m(3);
  m.set(0, init_uninitialized, 9);
  m.set(1, init_initialized, 4);
  m.set(2, init_initialized, 8);
  auto first_holder = std::make_shared<view>(m.begin(), m.end());
  std::shared_ptr<view> second_holder = first_holder;
  first_holder->data[0] = 7u;
  second_holder->data[2] = tracked_uint();  // an uninitialised element
  first_holder.reset();
  EXPECT_EQ(of_word(m, 0).state, init_uninitialized);
  EXPECT_EQ(of_word(m, 0).bits, 9u);
  m.raw[1] = 40;  // a change to a mapped word is not seen by the view
  EXPECT_EQ(unsigned(second_holder->data[1]), 4u);
  second_holder.reset();
  EXPECT_EQ(of_word(m, 0).state, init_initialized);
  EXPECT_EQ(of_word(m, 0).bits, 7u);
  EXPECT_EQ(of_word(m, 1).state, init_initialized);
  EXPECT_EQ(of_word(m, 1).bits, 4u);
  EXPECT_EQ(of_word(m, 2).state, init_uninitialized);
  EXPECT_EQ(of_word(m, 2).bits, 0u);
  // A new view over the same words sees what the last one left.
  view again(m.begin(), m.end());
  EXPECT_EQ(unsigned(again.data[0]), 7u);
  EXPECT_EQ(of(again.data[2]).state, init_uninitialized);
}

TEST(debug_data, reinterpret_switch3_resizes_and_drops_uninitialised_bits) {
  tracked_vector<unsigned int> from;
  from.emplace_back(11u);
  from.emplace_back();
  from.emplace_back(13u);
  tracked_vector<unsigned int> to;
  to.emplace_back(99u);  // given up and replaced
  reinterpret_switch3(to, from);
  ASSERT_EQ(to.size(), 3u);
  EXPECT_EQ(of(to[0]).state, init_initialized);
  EXPECT_EQ(of(to[0]).bits, 11u);
  EXPECT_EQ(of(to[1]).state, init_uninitialized);
  EXPECT_EQ(of(to[1]).bits, 0u);
  EXPECT_EQ(of(to[2]).bits, 13u);
  // The sources are only read.
  EXPECT_EQ(of(from[1]).state, init_uninitialized);
  EXPECT_EQ(unsigned(from[2]), 13u);
}

TEST(debug_data_death, reading_a_never_written_element_reports) {
  mapped_words m(2);
  m.set(0, init_initialized, 1);
  m.set(1, init_uninitialized, 2);
  view v(m.begin(), m.end());
  EXPECT_EXIT(
      {
        echo_address(&v.data[1]);
        (void)unsigned(v.data[1]);
      },
      KilledBySignal(SIGABRT), echoed_abort_report("uninitialized."));
}

TEST(debug_data_death, a_never_constructed_word_in_the_range_reports) {
  EXPECT_EXIT(
      {
        mapped_words m(3);
        m.set(0, init_initialized, 1);
        m.set(2, init_initialized, 3);
        echo_address(&m.raw[1]);
        view v(m.begin(), m.end());
      },
      KilledBySignal(SIGABRT), echoed_abort_report("unconstructed."));
}

TEST(debug_data_death, a_word_destroyed_while_the_view_lives_reports_when_it_ends) {
  EXPECT_EXIT(
      {
        mapped_words m(2);
        m.set(0, init_initialized, 1);
        m.set(1, init_initialized, 2);
        {
          view v(m.begin(), m.end());
          interface::tamrix_4_check_destruct(&m.raw[1]);
          echo_address(&m.raw[1]);
        }
      },
      KilledBySignal(SIGABRT), echoed_abort_report("destructed."));
}

}  // namespace
}  // namespace tamrix::test
