// Random kernels: programs of every kind of the generator (tests/support/random_program.hpp),
// recorded through the header layer in kernels of several programs each, run unoptimised,
// optimised and optimised with Soft Metal's work-groups forced to fibers, agree bit for bit with
// the host interpreter. A failure prints the seed,
// the program and the kernel texts of the failing program; bench/random_kernels.cpp runs any
// number of seeds and reduces a failing one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "random_kernels.hpp"
#include "softmetal/compiler_hooks.hpp"

namespace tamrix::test {
namespace {

// The generator's features for the suite: everything. Switch one off here only while a fault
// that another change mends would make every run fail.
rk::features suite_features(const std::string& kind) { return rk::features_of(kind); }

// The features of a kind without the shapes added after a test below was written: its seed then
// gives the program it was written for.
rk::features earlier_shapes(const std::string& kind) {
  rk::features f = rk::features_of(kind);
  f.group_exits = f.sweeps = f.kept_pointers = f.group_while = f.grid_loops = f.float_atomics = false;
  return f;
}

struct random_kernels : testing::TestWithParam<std::string> {};

// The generator keeps the rules that make its programs valid and deterministic.
TEST_P(random_kernels, GeneratedProgramsAreValid) {
  for (const rk::features& f : {rk::features_of(GetParam()), suite_features(GetParam())}) {
    for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
      const rk::program p = rk::generate(seed, GetParam(), f);
      ASSERT_EQ(rk::check_valid(p), "") << rk::to_text(p);
    }
  }
}

// Visits every statement of a block (pre-order) with its enclosing group if or loop (or null).
template <class F>
void each_statement(rk::block& b, F&& f, rk::stmt* group = nullptr) {
  for (rk::stmt& s : b.stmts) {
    f(s, group);
    for (rk::block& c : s.blocks) each_statement(c, f, s.group ? &s : group);
  }
}

// The generator makes every shape of work-group code in every kind, and its rules catch programs
// that break them: barriers where not every thread of a group comes, conditions of the group that
// differ between its threads, two atomic operations on one array in a phase (whose result
// depends on the order of the threads), a break of a loop of the group in an if of each thread,
// a sweep read that may leave the work-group's part, and float atomics that could end in an order's
// result (a sum; a minimum of values that may be -0).
TEST_P(random_kernels, WorkGroupShapesAreMadeAndTheirRulesChecked) {
  unsigned nested_barriers = 0, group_functions = 0, atomics = 0, images = 0, exchanges = 0;
  unsigned group_exits = 0, swept_reads = 0, float_atomics = 0;
  bool divergent_caught = false, ungrouped_caught = false, two_atomics_caught = false;
  bool thread_exit_caught = false, wide_sweep_caught = false, float_order_caught = false;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    rk::program p = rk::generate(seed, GetParam(), rk::features_of(GetParam()));
    images += p.uses_images;
    rk::stmt* group_if = nullptr;
    std::size_t atomic = p.body.stmts.size();
    rk::stmt* exit_if = nullptr;  // an if of the group that leaves a loop of the group
    rk::expr* swept = nullptr;
    const auto find_swept = [&](rk::expr& e, const auto& self) -> void {
      if (e.kind == rk::expr::load && e.mode == rk::access::swept) {
        ++swept_reads;
        swept = &e;
      }
      for (rk::expr& a : e.args) self(a, self);
    };
    each_statement(p.body, [&](rk::stmt& s, rk::stmt* group) {
      if (s.kind == rk::stmt::barrier && group) {
        ++nested_barriers;
        if (group->kind == rk::stmt::chain) group_if = group;
      }
      group_functions += s.kind == rk::stmt::group_fn;
      exchanges += s.kind == rk::stmt::exchange;
      atomics += s.kind == rk::stmt::atomic;
      if (s.kind == rk::stmt::atomic && s.e[1].t == rk::ty::f32) {
        ++float_atomics;
        if (!float_order_caught) {
          const rk::stmt before = s;
          s.aux = int(rk::atomic_op::add);
          const std::string sum = rk::check_valid(p);
          s = before;
          s.e[1] = before.e[1].args.at(0);  // the value without its abs
          if (s.e[1].kind == rk::expr::konst) s.e[1].bits = 0x80000000u;
          const std::string signed_zero = rk::check_valid(p);
          s = before;
          EXPECT_NE(sum.find("float atomic other than minimum and maximum"), std::string::npos) << sum;
          EXPECT_NE(signed_zero.find("float atomic of a value that may be -0"), std::string::npos) << signed_zero;
          float_order_caught = true;
        }
      }
      if (s.kind == rk::stmt::chain && s.group && s.blocks.size() == 1 &&
          (s.blocks[0].stmts.back().kind == rk::stmt::brk || s.blocks[0].stmts.back().kind == rk::stmt::cont)) {
        ++group_exits;
        exit_if = &s;
      }
      for (rk::expr& e : s.e) find_swept(e, find_swept);
    });
    if (exit_if && !thread_exit_caught) {
      exit_if->group = false;  // threads that may differ leave the loop of the group
      EXPECT_NE(rk::check_valid(p), "") << "a break of a loop of the group in an if of each thread";
      exit_if->group = true;
      thread_exit_caught = true;
    }
    if (swept && !wide_sweep_caught) {
      const rk::expr before = *swept;
      swept->sub = std::uint8_t(rk::sweep_form::offset);
      swept->args[1].bits = 5;  // past i + w
      EXPECT_NE(rk::check_valid(p), "") << "a sweep read outside the work-group's part";
      *swept = before;
      wide_sweep_caught = true;
    }
    for (std::size_t i = 0; i < p.body.stmts.size(); ++i)
      if (p.body.stmts[i].kind == rk::stmt::atomic) atomic = i;
    if (group_if && !divergent_caught) {
      rk::program q = p;
      rk::stmt* g = nullptr;
      each_statement(q.body, [&](rk::stmt& s, rk::stmt*) {
        if (!g && s.group && s.kind == rk::stmt::chain) g = &s;
      });
      rk::expr lid;
      lid.kind = rk::expr::tid;
      lid.bits = 1;
      rk::expr c;
      c.kind = rk::expr::binary;
      c.o = rk::op::lt;
      c.t = rk::ty::b;
      c.args = {lid, rk::expr{}};
      c.args[1].bits = 3;
      g->e[0] = c;
      EXPECT_NE(rk::check_valid(q), "") << "a condition of the group that differs by local id";
      divergent_caught = true;
    }
    if (group_if && !ungrouped_caught) {
      group_if->group = false;  // the barrier inside now stands in an if of each thread
      EXPECT_NE(rk::check_valid(p), "") << "a barrier in an if of each thread";
      group_if->group = true;
      ungrouped_caught = true;
    }
    if (atomic < p.body.stmts.size() && !two_atomics_caught) {
      rk::stmt other = p.body.stmts[atomic];
      other.aux = (other.aux + 1) % rk::atomic_op_count;
      p.body.stmts.insert(p.body.stmts.begin() + std::ptrdiff_t(atomic) + 1, other);
      EXPECT_NE(rk::check_valid(p), "") << "two atomic operations on one array in a phase";
      two_atomics_caught = true;
    }
  }
  EXPECT_GT(nested_barriers, 0u);
  EXPECT_GT(group_functions, 0u);
  EXPECT_GT(exchanges, 0u);
  EXPECT_GT(atomics, 0u);
  EXPECT_GT(images, 0u);
  EXPECT_GT(group_exits, 0u);
  EXPECT_GT(swept_reads, 0u);
  EXPECT_TRUE(divergent_caught && ungrouped_caught && two_atomics_caught);
  EXPECT_TRUE(thread_exit_caught && wide_sweep_caught);
  if (rk::features_of(GetParam()).floats) {
    EXPECT_GT(float_atomics, 0u);
  }
}

// Every kind makes grid-stride loops that read at the pass's element, at any element (loaded
// indices, inner loops' counters) and sum rows in inner loops, and the rules catch a loop whose
// passes could see each other's stores: an array read at any element and stored to, or stored
// mirrored and read at the pass's element.
TEST_P(random_kernels, GridStrideLoopsAreMadeAndTheirRulesChecked) {
  unsigned grids = 0, anywhere = 0, rows = 0;
  bool read_and_stored_caught = false, mirrored_caught = false;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    rk::program p = rk::generate(seed, GetParam(), rk::features_of(GetParam()));
    if (!rk::is_grid_program(p)) continue;
    ++grids;
    rk::expr* any_read = nullptr;
    rk::stmt* store = nullptr;
    const auto find = [&](rk::expr& e, const auto& self) -> void {
      if (e.kind == rk::expr::load && e.mode == rk::access::anywhere) {
        ++anywhere;
        any_read = &e;
      }
      for (rk::expr& a : e.args) self(a, self);
    };
    each_statement(p.body, [&](rk::stmt& s, rk::stmt*) {
      rows += s.kind == rk::stmt::loop;
      if (s.kind == rk::stmt::store && s.mode == rk::access::pass) store = &s;
      for (rk::expr& e : s.e) find(e, find);
    });
    if (any_read && store && !read_and_stored_caught) {
      const std::uint64_t before = any_read->bits;
      const rk::ty t = any_read->t;
      any_read->bits = std::uint64_t(store->id);
      any_read->t = p.arrays[store->id].t;
      EXPECT_NE(rk::check_valid(p), "") << "an array read at any element and stored to";
      any_read->bits = before;
      any_read->t = t;
      read_and_stored_caught = true;
    }
    if (store && !mirrored_caught) {
      // The loop reads or stores the array at the pass's element elsewhere, or this is its only
      // access: a second, mirrored store beside it breaks the rules either way.
      rk::stmt other = *store;
      other.mode = rk::access::mirrored;
      other.e[1] = rk::expr{};  // 0: valid wherever it stands
      other.e[1].t = p.arrays[other.id].t;
      rk::block& b = p.body.stmts[0].blocks[0];
      b.stmts.insert(b.stmts.begin(), other);
      EXPECT_NE(rk::check_valid(p), "") << "an array stored mirrored and at the pass's element";
      b.stmts.erase(b.stmts.begin());
      mirrored_caught = true;
    }
  }
  EXPECT_GT(grids, 300u / 20) << "grid-stride loops in a fair share of the programs";
  EXPECT_GT(anywhere, 0u);
  EXPECT_GT(rows, 0u);
  EXPECT_TRUE(read_and_stored_caught && mirrored_caught);
}

// A fixed set of seeds per kind: 48 programs in kernels of 2 (the kernel compiler's cost grows
// faster than the kernel, and a compile of one program costs nearly what a compile of two costs).
TEST_P(random_kernels, AgreeWithTheHostOptimisedAndUnoptimised) {
  const rk::features f = suite_features(GetParam());
  const device d = device::default_device();
  constexpr unsigned batches = 24, per_batch = 2;
  for (unsigned b = 0; b < batches; ++b) {
    const rk::check_result r =
        rk::check_programs(rk::make_programs(1 + b * per_batch, per_batch, GetParam(), f), d);
    EXPECT_EQ(r.failed, 0u) << r.report;
  }
}

// The fibers run builds a form of its own, compiled under the switch, rather than dispatching the
// lanes form once more: in an empty shader cache, after a run of the optimised kernel alone, the
// optimised run comes from the cache and the fibers run compiles a text the cache has not seen.
TEST(random_kernel_runs, TheFibersRunCompilesAFormOfItsOwn) {
  const char* before = std::getenv("XDG_CACHE_HOME");
  const std::string saved = before ? before : "";
  std::string dir = (std::filesystem::temp_directory_path() / "random-fibers-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  struct restore {
    const char* before;
    const std::string& saved;
    const std::string& dir;
    ~restore() {
      if (before) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
      else unsetenv("XDG_CACHE_HOME");
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } put_back{before, saved, dir};

  // A program that runs as lanes (one holding a store through a pointer kept across a barrier
  // would take fibers in both runs).
  std::uint64_t seed = 1;
  while (rk::generate(seed, "mixed", earlier_shapes("mixed")).uses_rnd) ++seed;
  const std::vector<rk::program> one = rk::make_programs(seed, 1, "mixed", earlier_shapes("mixed"));
  const device d = device::default_device();
  ASSERT_EQ(rk::check_programs(one, d, {}, false, rk::optimised).failed, 0u);
  softmetal::test::reset_compiler_stats();
  const rk::check_result r = rk::check_programs(one, d, {}, false, rk::optimised | rk::fibers);
  EXPECT_EQ(r.failed, 0u) << r.report;
  const softmetal::test::compiler_counters c = softmetal::test::compiler_stats();
  EXPECT_EQ(c.cache_hits, 1u) << "the optimised run's form, from the cache";
  EXPECT_EQ(c.compiler_runs, 1u) << "the fibers run's form, compiled under the switch";
}

// A program whose unoptimised kernel classified halves wrongly on processors with native half
// instructions: there the kernel compiler, short of registers, compared 65504 <= |v4| for
// |v4| <= 65504, so isnormal(v4) was false for every normal half and v2 kept its old value.
TEST(random_kernel_runs, HalfClassificationUnderRegisterPressure) {
  const device d = device::default_device();
  const rk::check_result r =
      rk::check_programs(rk::make_programs(200000, 1, "mixed", earlier_shapes("mixed")), d);
  EXPECT_EQ(r.failed, 0u) << r.report;
}

// A program whose kernel the kernel compiler never finished compiling: lanes of vectors written one
// by one in a loop whose branches test a value and its negation became chains of inserted lanes,
// which jump threading, in code it had left unreachable, turned into a cycle that clang 14 then
// walked without end. Its compiles take a second or two; the limit here makes the fault fail in
// under a minute rather than at the default limit.
TEST(random_kernel_runs, LanesOfVectorsWrittenOneByOneInALoopCompile) {
  const char* before = std::getenv("SOFTMETAL_COMPILE_SECONDS");
  const std::string saved = before ? before : "";
  setenv("SOFTMETAL_COMPILE_SECONDS", "20", 1);
  const device d = device::default_device();
  rk::features f = rk::features_of("mixed");
  f.float_atomics = false;  // the shapes the seed was found with
  const rk::check_result r = rk::check_programs(rk::make_programs(71500036, 1, "mixed", f), d);
  if (before) setenv("SOFTMETAL_COMPILE_SECONDS", saved.c_str(), 1);
  else unsetenv("SOFTMETAL_COMPILE_SECONDS");
  EXPECT_EQ(r.failed, 0u) << r.report;
}

// A failure report carries the program's kernel texts, built on a device that keeps them: a
// program with a float atomic (the exchange loop) builds there too, optimised and unoptimised,
// and so do --build-times' batches. The device once asked the base class which atomics are native,
// which ends the process.
TEST(random_kernel_runs, KernelTextsOfAFloatAtomicProgram) {
  const auto float_atomic = [](rk::program& p) {
    bool found = false;
    each_statement(p.body, [&](rk::stmt& s, rk::stmt*) {
      found = found || (s.kind == rk::stmt::atomic && s.e[1].t == rk::ty::f32);
    });
    return found;
  };
  rk::program p;
  bool found = false;
  for (std::uint64_t seed = 1; seed <= 300 && !found; ++seed) {
    p = rk::generate(seed, "float", rk::features_of("float"));
    found = !p.uses_rnd && float_atomic(p);
  }
  ASSERT_TRUE(found) << "no program of the first 300 seeds holds a float atomic";
  const std::string texts = rk::kernel_texts(p);
  EXPECT_EQ(texts.find("(no text"), std::string::npos) << texts;
  const std::size_t optimised = texts.find("--- optimised kernel text");  // after the unoptimised one
  ASSERT_NE(optimised, std::string::npos) << texts;
  EXPECT_NE(texts.substr(0, optimised).find("atomic_compare_exchange"), std::string::npos) << texts;
  EXPECT_NE(texts.find("atomic_compare_exchange", optimised), std::string::npos) << texts;
  const rk::build_cost c = rk::build_cost_of({p});
  EXPECT_TRUE(c.built) << c.error;
}

INSTANTIATE_TEST_SUITE_P(kinds, random_kernels, testing::ValuesIn(rk::kinds()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace tamrix::test
