// Long runs of the random differential test: random programs of the generator's kinds as kernels,
// optimised and unoptimised on the default device, and the optimised kernel built once more with
// its work-groups forced to fibers, against the host interpreter. Not a benchmark
// and not part of the suite; the suite runs a fixed set of seeds (tests/test_random_kernels.cpp).
//
//   build/bench/random_kernels [--kind mixed|int|float|memory|rnd|all] [--first SEED]
//                              [--count N] [--batch N] [--off FEATURE,...] [--no-texts]
//   build/bench/random_kernels --reduce SEED [--kind K] [--off FEATURE,...]
//                              [--only optimised|unoptimised|fibers]
//   build/bench/random_kernels --shapes [--kind K|all] [--first SEED] [--count N] [--off ...]
//   build/bench/random_kernels --build-times [--kind K|all] [--first SEED] [--count N] [--batch N]
//
// runs N programs of each kind (default all kinds, 100 each) from seed SEED (default 1) in kernels
// of `batch` programs (default 16), each batch in a child process, printing the report of every
// failing program (seed, program, differences, kernel texts; a program that ends its process is
// reported with the signal) and a count per kind. --off switches generator features off (names
// as in features_by_name below). Exit status 1 when a program failed. Example, 5000 of each kind
// on two cores:
//
//   taskset -c 0,1 build/bench/random_kernels --count 5000 --first 100000
//
// --shapes prints, per kind, the share of the programs that hold each shape of work-group code
// (barriers and work-group functions in ifs and loops, break and continue of loops of the group,
// sweeps and their indices, ...), without running them.
//
// --build-times builds the batches' kernels unoptimised and optimised on a device that keeps the
// texts and compiles nothing, and prints per kind the largest and the median CPU time of a build
// (what a first call waits for besides the kernel compiler). Batches holding a program that draws
// random numbers are left out (their states need a device with memory).
//
// --reduce shrinks the failing program of the seed (of kind K, default mixed) while it fails the
// same way (each try in a child process, so that crashes count too) and prints the smallest
// program found with its kernel texts; --only reduces a failure of that run alone (fibers: the
// optimised kernel built as fibers).
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "random_kernels.hpp"

namespace rk = tamrix::test::rk;

namespace {

std::map<std::string, bool rk::features::*> features_by_name() {
  return {{"floats", &rk::features::floats},
          {"halves", &rk::features::halves},
          {"doubles", &rk::features::doubles},
          {"int64", &rk::features::int64},
          {"division", &rk::features::division},
          {"shifts", &rk::features::shifts},
          {"rotations", &rk::features::rotations},
          {"shift64", &rk::features::shift64},
          {"wide_shift_counts", &rk::features::wide_shift_counts},
          {"constant_shift_counts", &rk::features::constant_shift_counts},
          {"unordered_clamp", &rk::features::unordered_clamp},
          {"division_in_loop_conditions", &rk::features::division_in_loop_conditions},
          {"math", &rk::features::math},
          {"ifs", &rk::features::ifs},
          {"loops", &rk::features::loops},
          {"while_loops", &rk::features::while_loops},
          {"break_continue", &rk::features::break_continue},
          {"global_mem", &rk::features::global_mem},
          {"local_mem", &rk::features::local_mem},
          {"private_mem", &rk::features::private_mem},
          {"pointers", &rk::features::pointers},
          {"barriers", &rk::features::barriers},
          {"vector_stores", &rk::features::vector_stores},
          {"rnd", &rk::features::rnd},
          {"rnd_floats", &rk::features::rnd_floats},
          {"side_by_side", &rk::features::side_by_side},
          {"group_control", &rk::features::group_control},
          {"group_functions", &rk::features::group_functions},
          {"atomics", &rk::features::atomics},
          {"float_atomics", &rk::features::float_atomics},
          {"grid_rows", &rk::features::grid_rows},
          {"neighbours", &rk::features::neighbours},
          {"images", &rk::features::images},
          {"group_exits", &rk::features::group_exits},
          {"sweeps", &rk::features::sweeps},
          {"kept_pointers", &rk::features::kept_pointers},
          {"group_while", &rk::features::group_while},
          {"grid_loops", &rk::features::grid_loops}};
}

// Runs work in a child process: what it returned and how the child ended (a wait status).
std::pair<std::string, int> in_child(const std::function<std::string()>& work, unsigned seconds = 0) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (seconds != 0) alarm(seconds);
    const std::string s = work();
    for (std::size_t at = 0; at < s.size();) {
      const ssize_t n = write(fds[1], s.data() + at, s.size() - at);
      if (n <= 0) _exit(3);
      at += std::size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {s, status};
}

// How p fails, from a child process: the outcome's signature, or the signal that ended it.
std::string fork_signature(const rk::program& p, unsigned modes) {
  const auto [s, status] = in_child(
      [&] {
        const tamrix::device d = tamrix::device::default_device();
        return rk::check_programs({p}, d, {}, false, modes).outcomes.at(0).signature();
      },
      300);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return s;
}

// Checks a batch in a child process: its report and count of failing programs; a batch whose
// child dies is checked program by program, and a program whose child dies is reported so.
unsigned check_batch(const std::vector<rk::program>& ps, bool texts, std::string& report) {
  const auto [s, status] = in_child([&] {
    const tamrix::device d = tamrix::device::default_device();
    const rk::check_result r = rk::check_programs(ps, d, {}, texts);
    return std::to_string(r.failed) + "\n" + r.report;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    const std::size_t eol = s.find('\n');
    report += s.substr(eol + 1);
    return unsigned(std::strtoul(s.c_str(), nullptr, 10));
  }
  if (ps.size() > 1) {
    unsigned failed = 0;
    for (const rk::program& p : ps) failed += check_batch({p}, texts, report);
    return failed;
  }
  report += "=== seed " + std::to_string(ps[0].seed) + " (" + ps[0].kind + ") fails: " +
            (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit " + std::to_string(WEXITSTATUS(status))) +
            "\n" + rk::to_text(ps[0]);
  return 1;
}

// The runs a failure's signature names (every run for a failure of the host run alone).
unsigned runs_named(const std::string& signature) {
  const std::string s = " " + signature;  // each run's part starts after a space
  unsigned modes = 0;
  if (s.find(" unoptimised") != std::string::npos) modes |= rk::unoptimised;
  if (s.find(" optimised") != std::string::npos) modes |= rk::optimised;
  if (s.find(" fibers") != std::string::npos) modes |= rk::fibers;
  return modes ? modes : rk::all;
}

int reduce(rk::program p, unsigned only) {
  const std::string want = fork_signature(p, only ? only : rk::all);
  if (want.empty()) {
    std::cout << "seed " << p.seed << " does not fail\n";
    return 0;
  }
  std::cout << "seed " << p.seed << " fails: " << want << "\n" << std::flush;
  // Only the runs the failure involves.
  const unsigned modes = only ? only : runs_named(want);
  const std::string target = modes == rk::all ? want : fork_signature(p, modes);
  unsigned tries = 0;
  for (std::size_t k = 0; k < rk::shrink_steps(p);) {
    rk::program q = rk::shrink_step(p, k);
    if (!rk::check_valid(q).empty()) {
      ++k;
      continue;
    }
    ++tries;
    if (fork_signature(q, modes) == target) {
      p = std::move(q);
      std::cerr << "." << std::flush;
    } else {
      ++k;
    }
  }
  std::cerr << "\n";
  std::cout << "after " << tries << " tries:\n" << rk::to_text(p) << rk::kernel_texts(p);
  return 1;
}

// Shapes of work-group code a program holds, for --shapes.
struct shapes {
  bool barrier_in_if = false, barrier_in_loop = false, barrier_in_while = false, group_fn_in_loop = false;
  bool break_of_group_loop = false, continue_of_group_loop = false, atomic_in_loop = false;
  bool images = false, pointer_across_barrier = false, private_across_barrier = false;
  bool neighbour = false, sweep = false, sweep_offset = false, sweep_computed = false, walk = false;
  bool grid = false, grid_anywhere = false, grid_row = false, grid_mirrored = false;
};

class shape_finder {
 public:
  explicit shape_finder(const rk::program& p) : p(p) {}
  shapes run() {
    s.images = p.uses_images;
    walk(p.body, ctx{});
    return s;
  }

 private:
  struct ctx {
    bool group_if = false, group_loop = false, group_while = false, loop = false;
    bool innermost_group_loop = false;  // the innermost loop is a loop of the work-group
    bool grid = false;                  // in a grid-stride loop
  };
  void expr_(const rk::expr& e) {
    for (const rk::expr& a : e.args) expr_(a);
    if (e.kind == rk::expr::load && e.mode == rk::access::neighbour) s.neighbour = true;
    if (e.kind == rk::expr::load && e.mode == rk::access::anywhere) s.grid_anywhere = true;
    if (e.kind == rk::expr::load && e.mode == rk::access::swept) {
      (e.sub == std::uint8_t(rk::sweep_form::offset) ? s.sweep_offset : s.sweep_computed) = true;
    }
    if (e.kind == rk::expr::ptr_load && barriers_since_pointer.count(int(e.bits)) &&
        barriers_since_pointer[int(e.bits)] < barriers)
      s.pointer_across_barrier = true;
    if (e.kind == rk::expr::load && p.arrays[e.bits].s == rk::space::priv && barriers > 0) s.private_across_barrier = true;
  }
  void walk(const rk::block& b, ctx c) {
    for (const rk::stmt& st : b.stmts) {
      for (const rk::expr& e : st.e) expr_(e);
      const bool splits = st.kind == rk::stmt::barrier || st.kind == rk::stmt::exchange;
      if (splits || st.kind == rk::stmt::group_fn) {
        ++barriers;
        if (c.group_if) s.barrier_in_if = true;
        if (c.group_loop && splits) s.barrier_in_loop = true;
        if (c.group_while && splits) s.barrier_in_while = true;
        if (c.group_loop && st.kind == rk::stmt::group_fn) s.group_fn_in_loop = true;
      }
      switch (st.kind) {
        case rk::stmt::brk: s.break_of_group_loop |= c.innermost_group_loop; break;
        case rk::stmt::cont: s.continue_of_group_loop |= c.innermost_group_loop; break;
        case rk::stmt::atomic: s.atomic_in_loop |= c.loop; break;
        case rk::stmt::exchange: s.neighbour = true; break;
        case rk::stmt::sweep: (st.group ? s.walk : s.sweep) = true; break;
        case rk::stmt::grid: s.grid = true; break;
        case rk::stmt::loop: s.grid_row |= c.grid; break;
        case rk::stmt::store: s.grid_mirrored |= st.mode == rk::access::mirrored; break;
        case rk::stmt::ptr_decl:
        case rk::stmt::ptr_set: barriers_since_pointer[st.id] = barriers; break;
        case rk::stmt::ptr_store:
          if (barriers_since_pointer.count(st.id) && barriers_since_pointer[st.id] < barriers)
            s.pointer_across_barrier = true;
          break;
        default: break;
      }
      ctx inner = c;
      if (st.kind == rk::stmt::grid) inner.grid = true;
      if (st.kind == rk::stmt::chain && st.group) inner.group_if = true;
      if (st.kind == rk::stmt::loop || st.kind == rk::stmt::wloop || st.kind == rk::stmt::sweep) {
        inner.loop = true;
        inner.group_loop = c.group_loop || st.group;
        inner.group_while = c.group_while || (st.group && st.kind == rk::stmt::wloop);
        inner.innermost_group_loop = st.group;
      }
      for (const rk::block& k : st.blocks) walk(k, inner);
    }
  }
  const rk::program& p;
  shapes s;
  unsigned barriers = 0;  // barriers (and exchanges, work-group functions) met so far
  std::map<int, unsigned> barriers_since_pointer;
};

// The share of programs of a kind from a seed that hold each shape (no device).
void print_shapes(const std::string& k, const rk::features& f, std::uint64_t first, unsigned count) {
  const std::vector<std::pair<const char*, bool shapes::*>> names = {
      {"barrier in an if of the group", &shapes::barrier_in_if},
      {"barrier in a loop of the group", &shapes::barrier_in_loop},
      {"barrier in a while loop of the group", &shapes::barrier_in_while},
      {"work-group function in a loop", &shapes::group_fn_in_loop},
      {"break of a loop of the group", &shapes::break_of_group_loop},
      {"continue of a loop of the group", &shapes::continue_of_group_loop},
      {"atomic in a loop", &shapes::atomic_in_loop},
      {"images", &shapes::images},
      {"pointer used across a barrier", &shapes::pointer_across_barrier},
      {"private array read after a barrier", &shapes::private_across_barrier},
      {"neighbour read or exchange", &shapes::neighbour},
      {"sweep", &shapes::sweep},
      {"sweep read at i +- 1, i +- w", &shapes::sweep_offset},
      {"sweep read at i ^ j, shifts, masks", &shapes::sweep_computed},
      {"walk of the group in a loop of the group", &shapes::walk},
      {"grid-stride loop", &shapes::grid},
      {"grid-stride loop reading at any element", &shapes::grid_anywhere},
      {"grid-stride loop with an inner loop", &shapes::grid_row},
      {"grid-stride loop storing mirrored", &shapes::grid_mirrored}};
  std::vector<unsigned> n(names.size(), 0);
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const shapes s = shape_finder(rk::generate(seed, k, f)).run();
    for (std::size_t i = 0; i < names.size(); ++i) n[i] += s.*(names[i].second);
  }
  std::cout << k << ": shapes of " << count << " programs from seed " << first << "\n";
  for (std::size_t i = 0; i < names.size(); ++i)
    std::cout << "  " << names[i].first << ": " << n[i] << " (" << (100.0 * n[i] / std::max(count, 1u)) << "%)\n";
}

int usage() {
  std::cerr << "usage: random_kernels [--kind K|all] [--first SEED] [--count N] [--batch N] "
               "[--off FEATURE,...] [--no-texts]\n"
               "       random_kernels --reduce SEED [--kind K] [--off FEATURE,...] "
               "[--only optimised|unoptimised|fibers]\n"
               "       random_kernels --shapes [--kind K|all] [--first SEED] [--count N] [--off FEATURE,...]\n"
               "       random_kernels --build-times [--kind K|all] [--first SEED] [--count N] [--batch N]\n";
  return 2;
}

// The largest and the median build time of the kind's batch kernels (see --build-times).
void print_build_times(const std::string& kind, const rk::features& f, std::uint64_t first,
                       unsigned count, unsigned batch) {
  struct timed {
    double ms;
    std::uint64_t seed;
    std::size_t bytes;
  };
  std::vector<timed> opt, unopt;
  unsigned left_out = 0;
  for (unsigned done = 0; done < count; done += batch) {
    const unsigned n = std::min(batch, count - done);
    const rk::build_cost c = rk::build_cost_of(rk::make_programs(first + done, n, kind, f));
    if (!c.built) {
      ++left_out;
      if (!c.error.empty()) std::cout << "seed " << first + done << ": " << c.error << "\n";
      continue;
    }
    opt.push_back({c.optimised_ms, first + done, c.text_bytes});
    unopt.push_back({c.unoptimised_ms, first + done, c.text_bytes});
  }
  std::cout << kind << ": " << opt.size() << " kernels of " << batch << " programs from seed " << first;
  if (left_out) std::cout << " (" << left_out << " left out)";
  std::cout << "\n";
  for (auto* list : {&opt, &unopt}) {
    if (list->empty()) continue;
    std::sort(list->begin(), list->end(), [](const timed& a, const timed& b) { return a.ms < b.ms; });
    const timed& most = list->back();
    std::printf("  %-12s CPU ms: largest %8.1f (seed %llu, optimised text %zu bytes), median %8.1f\n",
                list == &opt ? "optimised" : "unoptimised", most.ms, (unsigned long long)most.seed,
                most.bytes, (*list)[list->size() / 2].ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "all";
  std::uint64_t first = 1;
  unsigned count = 100, batch = 16;
  bool texts = true;
  std::vector<std::string> off;
  bool reducing = false, listing_shapes = false, timing_builds = false;
  unsigned only = 0;
  std::uint64_t reduce_seed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kind") kind = next();
    else if (a == "--first") first = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--count") count = unsigned(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--batch") batch = unsigned(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--no-texts") texts = false;
    else if (a == "--shapes") listing_shapes = true;
    else if (a == "--build-times") timing_builds = true;
    else if (a == "--only") {
      const std::string run = next();
      only = run == "optimised" ? rk::optimised : run == "fibers" ? rk::fibers : rk::unoptimised;
    }
    else if (a == "--reduce") {
      reducing = true;
      reduce_seed = std::strtoull(next().c_str(), nullptr, 10);
    }
    else if (a == "--off") {
      std::stringstream s(next());
      for (std::string name; std::getline(s, name, ',');) off.push_back(name);
    } else return usage();
  }
  if (batch == 0) return usage();
  const auto names = features_by_name();
  const auto features_for = [&](const std::string& k, rk::features& f) {
    f = rk::features_of(k);
    for (const std::string& name : off) {
      const auto p = names.find(name);
      if (p == names.end()) {
        std::cerr << "no feature " << name << "\n";
        return false;
      }
      f.*(p->second) = false;
    }
    return true;
  };
  if (reducing) {
    // The parent process never touches a device: the tries run in children.
    rk::features f;
    const std::string k = kind == "all" ? "mixed" : kind;
    if (!features_for(k, f)) return 2;
    return reduce(rk::generate(reduce_seed, k, f), only);
  }
  std::vector<std::string> ks = kind == "all" ? rk::kinds() : std::vector<std::string>{kind};
  unsigned failed_total = 0;
  for (const std::string& k : ks) {
    rk::features f;
    if (!features_for(k, f)) return 2;
    if (listing_shapes) {
      print_shapes(k, f, first, count);
      continue;
    }
    if (timing_builds) {
      print_build_times(k, f, first, count, batch);
      continue;
    }
    unsigned failed = 0;
    for (unsigned done = 0; done < count; done += batch) {
      const unsigned n = std::min(batch, count - done);
      std::string report;
      failed += check_batch(rk::make_programs(first + done, n, k, f), texts, report);
      if (!report.empty()) std::cout << report << std::flush;
    }
    std::cout << k << ": " << count << " programs from seed " << first << ", " << failed
              << " failed\n";
    failed_total += failed;
  }
  return failed_total ? 1 : 0;
}
