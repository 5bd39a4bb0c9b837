// The shadow table of initialisation states, the state checks and the violation reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "range_support.hpp"
#include "tamrix_bits/lib/range.hpp"

namespace tamrix::test {
namespace {

using namespace impl;
using namespace impl::interface;
using testing::HasSubstr;
using testing::KilledBySignal;

// Checks on made-up addresses never touch memory; each test takes a region of its own, with a
// root entry of its own, so that no other test has created its tables.
std::uint64_t region(unsigned k) { return std::uint64_t(k) << 56; }

const char* const double_destruction =
    "lib/tamrix_bits/lib/range:427: operator(): Assertion `leaf.init != init_destructed' failed.";

TEST(range_table, indexes_of_addresses) {
  struct row {
    std::uint64_t address;
    unsigned root, level2, level3, leaf;
  };
  const row rows[] = {
      {0, 0, 0, 0, 0},
      {1, 16384, 0, 0, 0},
      {3, 49152, 0, 0, 0},
      {4, 0, 0, 0, 1},
      {0x3FFFF, 49152, 0, 0, 65535},
      {0x40000, 0, 0, 1, 0},
      {std::uint64_t(1) << 32, 0, 0, 16384, 0},
      {~std::uint64_t(0), 65535, 65535, 65535, 65535},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.address);
    const range_path p = range_shadow_path(r.address);
    EXPECT_EQ(p.index[0], r.root);
    EXPECT_EQ(p.index[1], r.level2);
    EXPECT_EQ(p.index[2], r.level3);
    EXPECT_EQ(p.index[3], r.leaf);
  }
}

// The table of a level that an entry points to.
range_table* table_at(const range_table* t, unsigned index) {
  return reinterpret_cast<range_table*>(t->entry[index].load());
}

std::size_t nonzero_entries(const range_table* t) {
  std::size_t n = 0;
  for (const auto& e : t->entry) n += e.load() != 0;
  return n;
}

TEST(range_table, first_construction_on_a_path_makes_one_table_per_level) {
  const std::uint64_t a = region(1) + 0x123456789A8;
  const range_path p = range_shadow_path(a);
  range_table* root = range_shadow_root();
  ASSERT_EQ(root->entry[p.index[0]].load(), 0u);
  EXPECT_EQ(range_shadow_leaf(shadow_only(a)), nullptr);

  tamrix_4_check_construct(shadow_only(a));
  range_table* level2 = table_at(root, p.index[0]);
  ASSERT_NE(level2, nullptr);
  range_table* level3 = table_at(level2, p.index[1]);
  ASSERT_NE(level3, nullptr);
  range_table* leaves = table_at(level3, p.index[2]);
  ASSERT_NE(leaves, nullptr);
  EXPECT_EQ(nonzero_entries(level2), 1u);
  EXPECT_EQ(nonzero_entries(level3), 1u);
  EXPECT_EQ(nonzero_entries(leaves), 1u);
  EXPECT_EQ(leaves->entry[p.index[3]].load(), leaf_word(init_uninitialized));
  EXPECT_EQ(range_shadow_leaf(shadow_only(a)), &leaves->entry[p.index[3]]);

  // The tables stay when the object is gone, and a new object at the address starts over.
  tamrix_4_check_destruct(shadow_only(a));
  EXPECT_EQ(range_shadow_leaf(shadow_only(a)), &leaves->entry[p.index[3]]);
  EXPECT_EQ(range_peek_state(shadow_only(a)), init_destructed);
  tamrix_4_check_construct(shadow_only(a));
  EXPECT_EQ(range_peek_state(shadow_only(a)), init_uninitialized);
}

TEST(range_table, bytes_of_a_word_lie_in_separate_sub_trees) {
  alignas(8) static unsigned char bytes[8];
  for (unsigned char& b : bytes) tamrix_4_check_construct(&b);
  // Addresses 4 apart are neighbouring words of one leaf table.
  EXPECT_EQ(range_shadow_leaf(bytes + 4), range_shadow_leaf(bytes) + 1);
  // Neighbouring bytes use different root entries and different leaf tables.
  for (int i = 1; i < 4; ++i) {
    const auto* first = range_shadow_leaf(bytes);
    const auto* other = range_shadow_leaf(bytes + i);
    const std::uintptr_t first_table = reinterpret_cast<std::uintptr_t>(first - range_shadow_path(
        reinterpret_cast<std::uintptr_t>(bytes)).index[3]);
    const std::uintptr_t other_table = reinterpret_cast<std::uintptr_t>(other - range_shadow_path(
        reinterpret_cast<std::uintptr_t>(bytes + i)).index[3]);
    EXPECT_NE(first_table, other_table);
    EXPECT_NE(range_shadow_path(reinterpret_cast<std::uintptr_t>(bytes)).index[0],
              range_shadow_path(reinterpret_cast<std::uintptr_t>(bytes + i)).index[0]);
  }
}

// Threads that construct, at the same moment, addresses whose path needs the same new tables
// end with one installed table per level holding all their words.
TEST(range_table, racing_constructions_share_one_table_per_level) {
  constexpr int threads = 8;
  constexpr int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t base = region(2) + (std::uint64_t(round) << 50);
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        tamrix_4_check_construct(shadow_only(base + 4 * t));
      });
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(range_peek_state(shadow_only(base + 4 * t)), init_uninitialized);
      EXPECT_EQ(range_shadow_leaf(shadow_only(base + 4 * t)),
                range_shadow_leaf(shadow_only(base)) + t);
    }
  }
}

struct check_op {
  const char* name;
  std::function<int(const void*)> run;
};

const check_op construct{"construct", [](const void* a) { return tamrix_4_check_construct(a), -1; }};
const check_op destruct{"destruct", [](const void* a) { return tamrix_4_check_destruct(a), -1; }};
const check_op read{"read", tamrix_4_check_read};
const check_op read_pair{"read_pair", tamrix_4_check_read_pair};
const check_op atomic_read{"atomic_read", tamrix_4_check_atomic_read};
check_op write(int s) {
  return {"write", [s](const void* a) { return tamrix_4_check_write(a, s); }};
}
check_op atomic_write(int s) {
  return {"atomic_write", [s](const void* a) { return tamrix_4_check_atomic_write(a, s); }};
}

TEST(range_checks, allowed_transitions) {
  struct row {
    int before;
    check_op op;
    int result;  // -1: the check has no result
    int after;
  };
  const row rows[] = {
      {0, construct, -1, 2},       {1, construct, -1, 2},       {2, construct, -1, 2},
      {3, construct, -1, 2},       {0, destruct, -1, 3},        {1, destruct, -1, 3},
      {2, destruct, -1, 3},        {1, read, 1, 1},             {1, read_pair, 1, 1},
      {2, read_pair, 2, 2},        {1, atomic_read, 1, 1},      {2, atomic_read, 2, 2},
      {1, write(1), 1, 1},         {1, write(2), 1, 2},         {2, write(1), 2, 1},
      {2, write(2), 2, 2},         {1, atomic_write(2), 1, 2},  {2, atomic_write(1), 2, 1},
      {2, write(5), 2, 1},  // only the two low bits of the new state count
  };
  const std::uint64_t base = region(3);
  tamrix_4_check_construct(shadow_only(base));  // the path of every row exists
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(std::to_string(r.before) + " " + r.op.name);
    const void* a = shadow_only(base + 4 * (i + 1));
    set_state(a, r.before);
    EXPECT_EQ(r.op.run(a), r.result);
    EXPECT_EQ(range_peek_state(a), r.after);
  }
}

TEST(range_checks_death, refused_states_end_the_process_with_a_report) {
  struct row {
    int before;
    check_op op;
    const char* word;
  };
  const row rows[] = {
      {0, read, "unconstructed."},       {0, read_pair, "unconstructed."},
      {0, atomic_read, "unconstructed."}, {0, write(1), "unconstructed."},
      {0, atomic_write(1), "unconstructed."}, {2, read, "uninitialized."},
      {3, read, "destructed."},          {3, read_pair, "destructed."},
      {3, atomic_read, "destructed."},   {3, write(1), "destructed."},
      {3, atomic_write(2), "destructed."},
  };
  const std::uint64_t base = region(4);
  tamrix_4_check_construct(shadow_only(base));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(std::to_string(r.before) + " " + r.op.name);
    const void* a = shadow_only(base + 4 * (i + 1));
    set_state(a, r.before);
    EXPECT_EXIT(r.op.run(a), KilledBySignal(SIGABRT), abort_report(a, r.word));
  }
}

TEST(range_checks_death, a_second_destruction_fails_the_assertion) {
  const void* a = shadow_only(region(5));
  set_state(a, init_destructed);
  EXPECT_EXIT(tamrix_4_check_destruct(a), KilledBySignal(SIGABRT), HasSubstr(double_destruction));
}

// Where no address of a path was ever constructed there are no tables: every word reads as
// unconstructed, and a destruction still records its state.
TEST(range_checks_death, addresses_without_tables_are_unconstructed) {
  const void* a = shadow_only(region(6) + 0x40);
  ASSERT_EQ(range_shadow_leaf(a), nullptr);
  EXPECT_EQ(range_peek_state(a), init_unconstructed);
  EXPECT_EXIT(tamrix_4_check_read_pair(a), KilledBySignal(SIGABRT),
              abort_report(a, "unconstructed."));
  EXPECT_EXIT(tamrix_4_check_write(a, 1), KilledBySignal(SIGABRT),
              abort_report(a, "unconstructed."));

  const void* b = shadow_only(region(7) + 0x40);
  tamrix_4_check_destruct(b);
  EXPECT_EQ(range_peek_state(b), init_destructed);
  EXPECT_EXIT(tamrix_4_check_destruct(b), KilledBySignal(SIGABRT), HasSubstr(double_destruction));
}

// A thread-local pair of tracked bools, destroyed at thread exit.
struct tracked_pair {
  bool member[2];
  tracked_pair() {
    tamrix_4_check_construct(&member[0]);
    tamrix_4_check_construct(&member[1]);
  }
  ~tracked_pair() { range_thread_exit_pair(member); }
};
thread_local tracked_pair pair_of_thread;

TEST(range_checks, thread_exit_destroys_both_members_of_the_pair) {
  const bool* p = nullptr;
  std::thread([&] { p = pair_of_thread.member; }).join();
  EXPECT_EQ(range_peek_state(p), init_destructed);
  EXPECT_EQ(range_peek_state(p + 1), init_destructed);
}

TEST(range_checks_death, thread_exit_of_a_destroyed_member_fails_the_assertion) {
  EXPECT_EXIT(std::thread([] { tamrix_4_check_destruct(&pair_of_thread.member[0]); }).join(),
              KilledBySignal(SIGABRT), HasSubstr(double_destruction));
}

// The state word as a lock: a write returns the state it replaced in one atomic step, so of
// the threads writing 2 over 1 exactly one sees the 1.
TEST(range_checks, writes_from_many_threads_take_effect_one_after_another) {
  constexpr int threads = 4;
  constexpr int rounds = 20000;
  const void* token = shadow_only(region(8));
  set_state(token, init_initialized);
  long counter = 0;
  // A lost update loses the token: then the others would wait for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> lost{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        while (tamrix_4_check_write(token, init_uninitialized) != init_initialized) {
          if (lost.load() || std::chrono::steady_clock::now() > deadline) return lost.store(true);
        }
        ++counter;
        EXPECT_EQ(tamrix_4_check_read_pair(token), init_uninitialized);
        tamrix_4_check_write(token, init_initialized);
      }
    });
  for (std::thread& t : pool) t.join();
  ASSERT_FALSE(lost.load());
  EXPECT_EQ(counter, long(threads) * rounds);
  EXPECT_EQ(range_peek_state(token), init_initialized);
}

TEST(range_reports, typed_report_prints_and_returns) {
  struct row {
    int state;
    const char* closing;
  };
  const row rows[] = {
      {3, "TAMRIX: checknan<int> destructed."},
      {2, "TAMRIX: checknan<int> uninitialized."},
      {1, "TAMRIX: checknan<int> unconstructed. init=1"},
      {0, "TAMRIX: checknan<int> unconstructed. init=0"},
  };
  // One after another: each report frees the mutex for the next.
  for (const row& r : rows) {
    SCOPED_TRACE(r.state);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tamrix_4_range_throw_failure(r.state, "int"), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), report_text(regex_escape(r.closing)));
  }
}

TEST(range_reports_death, abort_report_words_by_state) {
  const void* a = shadow_only(0x1230);
  const std::pair<int, const char*> rows[] = {
      {0, "unconstructed."}, {1, "unconstructed."}, {2, "uninitialized."}, {3, "destructed."}};
  for (const auto& [state, word] : rows) {
    SCOPED_TRACE(state);
    EXPECT_EXIT(range_abort_failure(state, a), KilledBySignal(SIGABRT), abort_report(a, word));
  }
}

// Of two threads that meet violations at once, one writes its whole report; the other waits
// for the report mutex until the process is gone.
TEST(range_reports_death, only_one_of_two_simultaneous_reports_is_written) {
  const void* a = shadow_only(region(9));
  const void* b = shadow_only(region(9) + 4);
  set_state(a, init_uninitialized);
  set_state(b, init_uninitialized);
  auto both = [&] {
    std::atomic<int> waiting{2};
    auto violate = [&](const void* x) {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      tamrix_4_check_read(x);
    };
    std::thread first(violate, a);
    std::thread second(violate, b);
    first.join();
    second.join();
  };
  const std::string closing = "TAMRIX: checknan at address (" + regex_escape(address_text(a)) +
                              "|" + regex_escape(address_text(b)) + ") uninitialized\\.";
  EXPECT_EXIT(both(), KilledBySignal(SIGABRT), report_text(closing));
}

}  // namespace
}  // namespace tamrix::test
