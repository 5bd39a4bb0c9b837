// Device properties: the property file (name, content, reading, replacing bad files, failed
// writes), the compute-unit search, the derived sizes, the vendor flags and TAMRIX_CU.
//
// Everything that creates a device or touches the temporary directories runs in a forked child
// with TMPDIR set to a scratch directory of the test (the directories are set up once per
// process); this process itself never creates a device, so forking it is safe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/env_implbase.hpp"
#include "bits/kernel.hpp"
#include "bits/metal/device.hpp"
#include "softmetal/compiler_hooks.hpp"
#include "softmetal/exec_hooks.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::HasSubstr;
namespace sfs = std::filesystem;

namespace {

// SHA-256 of "8_Soft Metal CPU".
const char* const soft_metal_file =
    "eb23452514d9c5d8fbf75f536d655f055697e801815ed2262bb3bade04dc9a41.info";

std::string read_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string words(std::vector<std::int32_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

struct child_result {
  int status = -1;     // as from waitpid
  std::string report;  // what the body returned
  std::string err;     // the child's standard error
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A scripted compute-unit test for the tests of everything around the probe: as many work-groups
// fit as Soft Metal runs at the same time.
bool fits_coresident(std::uint32_t n) {
  return n >= 1 && n <= softmetal::test::coresident_groups();
}

// Counts the calls of the compute-unit test and answers with the scripted one.
int cu_tests = 0;
void count_cu_tests() {
  set_cu_test([](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t n) {
    ++cu_tests;
    return fits_coresident(n);
  });
}

// Kernels compiled by Soft Metal so far (compiler runs and shader-cache loads).
std::uint64_t soft_metal_compiles() {
  const softmetal::test::compiler_counters c = softmetal::test::compiler_stats();
  return c.compiler_runs + c.cache_hits;
}

class DeviceProperties : public testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && t[0] == '/' ? t : "/tmp") + "/props-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base = pattern;
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    user_dir = base / (std::string("tamrix-") + pw->pw_name);
    cache = user_dir / soft_metal_file;
  }
  void TearDown() override {
    std::error_code ec;
    sfs::remove_all(base, ec);
  }

  // Runs body in a forked child with TMPDIR = base; the child ends with a normal exit, so that
  // the exit-time clean-up runs.
  child_result run_child(const std::function<std::string()>& body) {
    const sfs::path report_path = base / "report", err_path = base / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* e = std::freopen(err_path.c_str(), "w", stderr);
      if (!e) std::_Exit(90);
      setenv("TMPDIR", base.c_str(), 1);
      std::string report;
      try {
        report = body();
      } catch (const std::exception& ex) {
        report = std::string("exception: ") + ex.what();
      }
      std::ofstream(report_path) << report;
      std::fflush(stderr);
      std::exit(0);
    }
    child_result r;
    waitpid(pid, &r.status, 0);
    r.report = read_file(report_path);
    r.err = read_file(err_path);
    sfs::remove(report_path);
    sfs::remove(err_path);
    return r;
  }

  // A child that creates the Metal device with P co-resident groups and reports its sizes and
  // the number of compute-unit tests.
  child_result create_device(unsigned groups) {
    return run_child([groups] {
      softmetal::test::set_coresident_groups(groups);
      count_cu_tests();
      tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
      if (!d) return std::string("no device");
      std::ostringstream s;
      s << "cu=" << d->num_cu << " warp=" << d->warp_size << " global=" << d->default_global_size
        << " tests=" << (cu_tests > 0 ? "some" : "none");
      return s.str();
    });
  }

  // A child that creates the Metal device with the built-in compute-unit probe and P co-resident
  // groups; it reports the device's sizes, the compute-unit tests and the kernels Soft Metal
  // compiled meanwhile. Without the probe a device compiles two: the SIMD width test and the
  // min/max probe.
  child_result create_probed_device(unsigned groups) {
    return run_child([groups] {
        softmetal::test::set_coresident_groups(groups);
      int tests = 0;
      set_cu_test([&tests](tamrix_device_impl& d, std::uint32_t w, std::uint32_t v,
                           std::uint32_t n) {
        ++tests;
        return default_cu_test(d, w, v, n);
      });
      const std::uint64_t compiles = soft_metal_compiles();
      tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
      if (!d) return std::string("no device");
      std::ostringstream s;
      s << "cu=" << d->num_cu << " warp=" << d->warp_size << " global=" << d->default_global_size
        << " tests=" << tests << " compiles=" << soft_metal_compiles() - compiles;
      return s.str();
    });
  }

  void make_user_dir() {
    sfs::create_directory(user_dir);
    sfs::permissions(user_dir, sfs::perms::owner_all, sfs::perm_options::replace);
  }

  sfs::path base, user_dir, cache;
};

TEST_F(DeviceProperties, FirstDeviceWritesTheFileASecondProcessReadsItWithoutProbing) {
  // Tests of 2, 4, 8, 6 and 5 groups: one probe kernel each.
  child_result first = create_probed_device(5);
  ASSERT_TRUE(first.exited_ok()) << first.err;
  EXPECT_EQ(first.report, "cu=5 warp=32 global=160 tests=5 compiles=7");
  EXPECT_EQ(first.err, "");
  // Frame version 4, content version 0, width, compute units, maximum local size.
  EXPECT_EQ(read_file(cache), words({4, 0, 32, 5, 1024}));
  // Only the property file is left: the per-process directory went at exit.
  std::vector<std::string> names;
  for (const auto& entry : sfs::directory_iterator(user_dir))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre(soft_metal_file));

  // Another process with another co-resident count takes the file and builds no probe kernel.
  child_result second = create_probed_device(3);
  ASSERT_TRUE(second.exited_ok()) << second.err;
  EXPECT_EQ(second.report, "cu=5 warp=32 global=160 tests=0 compiles=2");
  EXPECT_EQ(read_file(cache), words({4, 0, 32, 5, 1024}));
}

// The probe on the device itself, 20 times in a row, each time with another number of work-groups
// that Soft Metal runs at the same time.
TEST_F(DeviceProperties, ProbeFindsTheCoresidentGroupCountTwentyTimesInARow) {
  child_result r = run_child([] {
    softmetal::test::set_coresident_groups(2);
    tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
    if (!d) return std::string("no device");
    const auto kernels = [] {
      int n = 0;
      kernel_impl::for_each_oldest_first([&n](kernel_impl*) { ++n; });
      return n;
    };
    const int kernels_before = kernels();
    std::ostringstream s;
    for (unsigned round = 0; round < 20; ++round) {
      const unsigned groups = 1 + round % 6;
      softmetal::test::set_coresident_groups(groups);
      const std::uint32_t found = probe_num_cu(*d, d->warp_size, 0, 0, false);
      if (found != groups)
        s << "round " << round << ": " << groups << " groups, found " << found << "; ";
    }
    // Every test kernel is gone again.
    if (kernels() != kernels_before) s << "kernels left: " << kernels() - kernels_before;
    return s.str();
  });
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.report, "");
  EXPECT_EQ(r.err, "");
}

struct bad_file {
  const char* what;
  std::string content;  // empty: a symbolic link to a valid file
  const char* problem;
};

TEST_F(DeviceProperties, BadFilesAreReportedOnceAndReplaced) {
  const std::vector<bad_file> table = {
      {"truncated", words({4, 0, 32, 7}), "its length is 16 bytes, not 20"},
      {"overlong", words({4, 0, 32, 7, 1024, 0}), "its length is 24 bytes, not 20"},
      {"one byte", "x", "its length is 1 bytes, not 20"},
      {"text of the right length", "not a property file!", "unknown file format version"},
      {"format version 5", words({5, 0, 32, 7, 1024}), "unknown file format version"},
      {"content version 1", words({4, 1, 32, 7, 1024}), "unknown content version"},
      {"negative version", words({4, -1, 32, 7, 1024}), "unknown version"},
      {"width not a power of two", words({4, 0, 24, 7, 1024}), "implausible values"},
      {"width above the local size", words({4, 0, 64, 7, 32}), "implausible values"},
      {"no compute units", words({4, 0, 32, 0, 1024}), "implausible values"},
      {"sizes overflow", words({4, 0, 1024, 1 << 21, 1024}), "implausible values"},
      {"local size not a power of two", words({4, 0, 32, 7, 1000}), "implausible values"},
      {"width above the device's largest work-group", words({4, 0, 2048, 7, 2048}),
       "its SIMD width 2048 exceeds the device's largest work-group of 1024 threads"},
      {"link", "", "not a regular file"},
  };
  for (const bad_file& c : table) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(user_dir);
    make_user_dir();
    const sfs::path target = base / "target";
    if (c.content.empty()) {
      std::ofstream(target, std::ios::binary) << words({4, 0, 32, 7, 1024});
      sfs::create_symlink(target, cache);
    } else {
      std::ofstream(cache, std::ios::binary) << c.content;
    }
    child_result r = create_device(5);
    ASSERT_TRUE(r.exited_ok()) << r.err;
    EXPECT_EQ(r.report, "cu=5 warp=32 global=160 tests=some");
    EXPECT_EQ(r.err, "TAMRIX: Warning: Ignoring the device property file '" + cache.string() +
                         "' (" + c.problem + "); probing the device again.\n");
    EXPECT_FALSE(sfs::is_symlink(cache));
    EXPECT_EQ(read_file(cache), words({4, 0, 32, 5, 1024}));
    if (c.content.empty()) {
      EXPECT_EQ(read_file(target), words({4, 0, 32, 7, 1024}));
    }
  }
}

TEST_F(DeviceProperties, AValidFileWinsAndBoundsTheLocalSize) {
  make_user_dir();
  std::ofstream(cache, std::ios::binary) << words({4, 0, 32, 7, 128});
  child_result r = run_child([] {
    setenv("TAMRIX_CU", "4", 1);  // no effect with a file
    // As many co-resident groups as the file says, whatever the machine has: the probe kernels'
    // builds then synchronise.
    softmetal::test::set_coresident_groups(7);
    count_cu_tests();
    tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
    if (!d) return std::string("no device");
    std::ostringstream s;
    s << d->num_cu << " " << d->max_local_size << " " << cu_tests;
    return s.str();
  });
  ASSERT_TRUE(r.exited_ok()) << r.err;
  // 128 does not divide 7 × 32 = 224: halved to 64 and 32.
  EXPECT_EQ(r.report, "7 32 0");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(cache), words({4, 0, 32, 7, 128}));
}

TEST_F(DeviceProperties, ADirectoryAtThePathIsReplacedOrLeftWithTheDeviceKept) {
  // An empty directory makes way for the file.
  make_user_dir();
  sfs::create_directory(cache);
  child_result r = create_device(5);
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.report, "cu=5 warp=32 global=160 tests=some");
  EXPECT_EQ(r.err, "TAMRIX: Warning: Ignoring the device property file '" + cache.string() +
                       "' (not a regular file); probing the device again.\n");
  EXPECT_EQ(read_file(cache), words({4, 0, 32, 5, 1024}));

  // One with contents stays: every process probes, and every one has the device.
  sfs::remove(cache);
  sfs::create_directory(cache);
  std::ofstream(cache / "keep") << "x";
  for (int round = 0; round < 2; ++round) {
    r = create_device(5);
    ASSERT_TRUE(r.exited_ok()) << r.err;
    EXPECT_EQ(r.report, "cu=5 warp=32 global=160 tests=some");
    EXPECT_THAT(r.err, HasSubstr("TAMRIX: Warning: Cannot write the device property file '" +
                                 cache.string() + "' ("));
    EXPECT_THAT(r.err, HasSubstr("); the device will be probed again by the next process.\n"));
    EXPECT_TRUE(sfs::is_directory(cache));
  }
}

TEST_F(DeviceProperties, AFailedWriteLeavesNoFileAndKeepsTheDevice) {
  // A first process compiles the probe's kernels into the shader cache, which files limited to
  // 8 bytes could not hold; its property file goes.
  child_result r = run_child([] {
    count_cu_tests();
    return "devices=" + std::to_string(tamrix_4_num_devices(8, 1, nullptr));
  });
  ASSERT_TRUE(r.exited_ok()) << r.err;
  ASSERT_EQ(r.report, "devices=1") << r.err;
  sfs::remove_all(user_dir);
  r = run_child([this] {
    count_cu_tests();  // the probe's kernels could not be compiled either
    // Standard error goes to a pipe meanwhile: files cannot grow beyond 8 bytes.
    int fds[2];
    if (pipe(fds) != 0) return std::string("no pipe");
    const int saved = dup(2);
    dup2(fds[1], 2);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = 8;  // the 20 bytes cannot be written
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::uint64_t n = tamrix_4_num_devices(8, 1, nullptr);
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::fflush(stderr);
    dup2(saved, 2);
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(got));
    std::ostringstream s;
    s << "devices=" << n;
    for (const auto& entry : sfs::recursive_directory_iterator(user_dir))
      if (entry.path().extension() == ".info") s << " " << entry.path().filename().string();
    s << "\n" << err;
    return s.str();
  });
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_THAT(r.report, testing::StartsWith("devices=1\n"));
  EXPECT_THAT(r.report, HasSubstr("TAMRIX: Warning: Cannot write the device property file '"));
  EXPECT_THAT(r.report, HasSubstr("); the device will be probed again by the next process.\n"));
}

TEST_F(DeviceProperties, LocalSizeTooLargeHalvesTheMaximumLocalSizeUntilTheWidth) {
  const printing_errors printing;  // the test reads the printed messages
  struct row {
    std::uint32_t refused_above;  // the test refuses while max_local_size is above this
    const char* report;
  };
  for (row c : {row{128, "cu=5 max_local=32"}, row{16, "no device"}}) {
    SCOPED_TRACE(c.refused_above);
    sfs::remove_all(user_dir);
    child_result r = run_child([&c] {
      softmetal::test::set_coresident_groups(5);
      set_cu_test([&c](tamrix_device_impl& d, std::uint32_t, std::uint32_t, std::uint32_t n) {
        if (d.max_local_size > c.refused_above) {
          message_stream(1) << "local_size too large";
          throw EX::general();
        }
        return fits_coresident(n);
      });
      tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
      if (!d) return std::string("no device");
      return "cu=" + std::to_string(d->num_cu) + " max_local=" + std::to_string(d->max_local_size);
    });
    ASSERT_TRUE(r.exited_ok()) << r.err;
    EXPECT_EQ(r.report, c.report);
    if (c.refused_above == 128) {
      // The file keeps 128; the device then lowers it to a divisor of 5 × 32.
      EXPECT_EQ(read_file(cache), words({4, 0, 32, 5, 128}));
    } else {
      // 1024, 512, ..., 32 refused: at the width the error passes and the device is dropped.
      EXPECT_THAT(r.err, testing::EndsWith("TAMRIX: Got exception: local_size too large\n"
                                           "Got exception 'local_size too large' of type "
                                           "tamrix::impl::EX::general. Ignoring device.\n"));
      EXPECT_FALSE(sfs::exists(cache));
    }
  }
}

TEST_F(DeviceProperties, FileName) {
  EXPECT_EQ(device_property_file_name(8, "Soft Metal CPU"), soft_metal_file);
  // SHA-256 of "8_".
  EXPECT_EQ(device_property_file_name(8, ""),
            "299d6221751eb8bfa32580743f13486f4160be19b407275d8f151120f2d31eca.info");
}

// The compute-unit test holds for n up to limit (scripted), and every call is recorded.
struct scripted {
  std::uint32_t limit;
  std::vector<std::uint32_t> calls;
  std::vector<std::uint32_t> vars;
  void install() {
    set_cu_test([this](tamrix_device_impl&, std::uint32_t, std::uint32_t v, std::uint32_t n) {
      calls.push_back(n);
      vars.push_back(v);
      return n >= 1 && n <= limit;
    });
  }
};

struct search_case {
  std::uint32_t limit;
  std::uint32_t guess;
  std::uint32_t expected;
  std::vector<std::uint32_t> calls;
  bool warning;
};

TEST(ComputeUnitSearch, ScriptedTest) {
  const std::vector<search_case> table = {
      {12, 0, 12, {2, 4, 8, 16, 12, 14, 13}, false},
      {12, 3, 12, {3, 6, 12, 24}, false},
      {12, 5, 10, {5, 10, 20}, false},
      {12, 12, 12, {12, 24}, false},
      {12, 16, 12, {16, 2, 4, 8, 16, 12, 14, 13}, true},
      {1, 0, 1, {2}, false},
      {0, 0, 1, {2}, false},
      {2, 0, 2, {2, 4, 3}, false},
      {7, 0, 7, {2, 4, 8, 6, 7}, false},
  };
  for (const search_case& c : table) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " guess " << c.guess);
    metal_device d(nullptr, nullptr);
    d.name = "dev";
    scripted s{c.limit, {}, {}};
    s.install();
    testing::internal::CaptureStderr();
    EXPECT_EQ(probe_num_cu(d, 32, c.guess, 0, false), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warning ? "TAMRIX: Having some problems to detect the number of compute units "
                          "for device dev, backend 8\n"
                        : "");
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_THAT(s.vars, testing::Each(20u));
    EXPECT_EQ(d.refcount.load(), 1);
    set_cu_test(nullptr);
  }
}

TEST(ComputeUnitSearch, AmdSearchesAgainFromTheOddPartWith80Values) {
  metal_device d(nullptr, nullptr);
  d.vendor_amd = true;
  scripted s{24, {}, {}};
  s.install();
  EXPECT_EQ(probe_num_cu(d, 32, 0, 0, false), 24u);
  const std::vector<std::uint32_t> first = {2, 4, 8, 16, 32, 24, 28, 26, 25};
  std::vector<std::uint32_t> expected = first;
  for (std::uint32_t n : {3u, 6u, 12u, 24u, 48u}) expected.push_back(n);
  EXPECT_EQ(s.calls, expected);
  std::vector<std::uint32_t> vars(first.size(), 20u);
  vars.resize(expected.size(), 80u);
  EXPECT_EQ(s.vars, vars);
  // The override (and an explicit count) search once.
  s.calls.clear();
  EXPECT_EQ(probe_num_cu(d, 32, 0, 0, true), 24u);
  EXPECT_EQ(s.calls, first);
  set_cu_test(nullptr);
}

TEST(ComputeUnitSearch, OverflowAndTheLargestCount) {
  const printing_errors printing;  // the test reads the printed messages
  metal_device d(nullptr, nullptr);
  set_cu_test([](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t) { return true; });
  testing::internal::CaptureStderr();
  EXPECT_THROW(probe_num_cu(d, 32, 0, 0, false), EX::general);
  EXPECT_THROW(probe_num_cu(d, 32, 1u << 30, 0, false), EX::general);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: CU overflow.\nTAMRIX: Got exception: CU overflow.\n");
  set_cu_test([](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t n) {
    return n != 0;
  });
  EXPECT_EQ(probe_num_cu(d, 32, 0, 0, false), UINT32_MAX);
  EXPECT_EQ(probe_num_cu(d, 32, 1u << 30, 0, false), 1u << 31);
  set_cu_test(nullptr);
}

// Counts of work-groups that make no global size fail without building anything: 0 (where
// doubling wraps) and counts whose threads number 2^31 or more.
TEST(ComputeUnitSearch, CountsBeyondTheLargestGlobalSizeFail) {
  metal_device d(nullptr, nullptr);
  for (auto [width, n] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {32, 0}, {32, 1u << 26}, {32, UINT32_MAX}, {1, 1u << 31}, {1024, 1u << 21}}) {
    EXPECT_FALSE(default_cu_test(d, width, 20, n)) << width << " " << n;
  }
}

TEST(ComputeUnitSearchDeathTest, ZeroWidthIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        metal_device d(nullptr, nullptr);
        probe_num_cu(d, 0, 0, 0, false);
      },
      "warp_size != 0");
}

TEST_F(DeviceProperties, DebugLevelProbesTwice) {
  // The same answer twice: the second search starts from the first result.
  child_result agree = run_child([] {
    debug_level = 1;
    softmetal::test::set_coresident_groups(12);
    std::ostringstream s;
    set_cu_test([&s](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t n) {
      s << n << " ";
      return fits_coresident(n);
    });
    tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
    s << "cu=" << (d ? d->num_cu : 0);
    return s.str();
  });
  ASSERT_TRUE(agree.exited_ok()) << agree.err;
  EXPECT_EQ(agree.report, "2 4 8 16 12 14 13 12 24 cu=12");

  // Different answers end the process with the report.
  sfs::remove_all(user_dir);
  child_result differ = run_child([] {
    debug_level = 1;
    int calls = 0;
    set_cu_test([&calls](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t n) {
      return n <= (++calls <= 7 ? 12u : 6u);
    });
    tamrix_4_get_default_device(8, 1, nullptr);
    return std::string("survived");
  });
  EXPECT_TRUE(WIFSIGNALED(differ.status) && WTERMSIG(differ.status) == SIGABRT);
  EXPECT_THAT(differ.err, HasSubstr("BAD: probe_num_cu: cu=12, cu2=6\n"
                                    "device=Soft Metal CPU, envmode=8, max_ls=32\n"
                                    "TAMRIX: Internal error.\n"));
  EXPECT_FALSE(sfs::exists(cache));
}

struct size_case {
  std::int32_t backend;
  std::uint32_t warp, cu, max_local;
  bool intel, amd;
  std::uint32_t global, max_local_after, subthreads;
};

TEST(DerivedSizes, Table) {
  const std::vector<size_case> table = {
      {8, 32, 6, 1024, false, false, 192, 64, 1},
      {8, 32, 6, 1024, true, false, 192, 64, 2},
      {8, 32, 8, 1024, false, false, 256, 256, 1},
      {8, 64, 1, 64, false, false, 64, 64, 1},
      {8, 32, 7, 128, false, false, 224, 32, 1},  // halving may reach the width itself
      {8, 1, INT32_MAX, 1, false, false, INT32_MAX, 1, 1},
      {4, 32, 6, 1024, false, false, 6144, 1024, 1},
      {1, 32, 6, 1024, true, false, 192, 1024, 2},  // backend 1 keeps its local size
      {2, 32, 6, 1024, true, true, 192, 64, 1},
      {2, 32, 6, 1024, true, false, 192, 64, 2},
  };
  for (const size_case& c : table) {
    SCOPED_TRACE(testing::Message() << "backend " << c.backend << " warp " << c.warp << " cu "
                                    << c.cu << " max_local " << c.max_local);
    metal_device d(nullptr, nullptr);
    d.backend_id = c.backend;
    d.warp_size = c.warp;
    d.num_cu = c.cu;
    d.max_local_size = c.max_local;
    d.vendor_intel = c.intel;
    d.vendor_amd = c.amd;
    set_derived_sizes(d);
    EXPECT_EQ(d.default_local_size, c.warp);
    EXPECT_EQ(d.default_global_size, c.global);
    EXPECT_EQ(d.max_local_size, c.max_local_after);
    EXPECT_EQ(d.num_subthreads, c.subthreads);
  }
}

TEST(DerivedSizes, OverflowingCountsAreRefused) {
  const printing_errors printing;  // the test reads the printed messages
  for (auto [backend, warp, cu] : std::vector<std::tuple<int, std::uint32_t, std::uint32_t>>{
           {8, 32, 1u << 26}, {8, 1024, 1u << 22}, {8, 2, 1u << 31}, {8, 65536, 65536},
           {4, 32, 1u << 21}}) {
    metal_device d(nullptr, nullptr);
    d.backend_id = backend;
    d.warp_size = warp;
    d.num_cu = cu;
    d.max_local_size = 1024;
    testing::internal::CaptureStderr();
    EXPECT_THROW(set_derived_sizes(d), EX::general) << backend << " " << warp << " " << cu;
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("TAMRIX: Got exception: Too many compute units: "));
    EXPECT_EQ(d.default_global_size, 0u);
  }
}

struct vendor_case {
  const char* text;
  bool nvidia, qualcomm, intel, amd, vivante, arm;
};

TEST(VendorFlags, Table) {
  const std::vector<vendor_case> table = {
      {"NVIDIA Corporation", true, false, false, false, false, false},
      {"Qualcomm Adreno", false, true, false, false, false, false},
      {"Intel(R) Iris", false, false, true, false, false, false},
      {"Advanced Micro Devices, Inc.", false, false, false, true, false, false},
      {"ADVANCED MICRO DEVICES", false, false, false, true, false, false},
      {"AMD Radeon", false, false, false, true, false, false},
      {"Vivante GC7000", false, false, false, false, true, false},
      {"ARM Mali", false, false, false, false, false, true},
      {"Nvidia on arm", true, false, false, false, false, false},  // the first rule wins
      {"Intel with AMD graphics", false, false, true, false, false, false},
      {"Soft Metal CPU", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
  };
  for (const vendor_case& c : table) {
    SCOPED_TRACE(c.text);
    metal_device d(nullptr, nullptr);
    set_vendor_flags(d, c.text);
    EXPECT_EQ(d.vendor_nvidia, c.nvidia);
    EXPECT_EQ(d.vendor_qualcomm, c.qualcomm);
    EXPECT_EQ(d.vendor_intel, c.intel);
    EXPECT_EQ(d.vendor_amd, c.amd);
    EXPECT_EQ(d.vendor_amd2, c.amd);
    EXPECT_EQ(d.vendor_vivante, c.vivante);
    EXPECT_EQ(d.vendor_arm, c.arm);
  }
}

struct cu_env_case {
  const char* value;  // TAMRIX_CU, null: unset
  std::uint32_t expected;
};

// Backend 1 has no property file and probes nothing: what TAMRIX_CU sets is what stays.
TEST(DeviceSetUp, TamrixCuAndTheLocalSizeHint) {
  const std::vector<cu_env_case> table = {
      {nullptr, 9},        {"0", 9},           {"4", 4},          {"  +4x", 4},
      {"-3", 0},           {"4294967300", 4},  {"16777217", 16777216},
      {"2147483647", 2147483648u},
  };
  for (const cu_env_case& c : table) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("TAMRIX_CU", c.value, 1); else unsetenv("TAMRIX_CU");
    metal_device d(nullptr, nullptr);
    d.backend_id = 1;
    d.num_cu = 9;
    init_device_properties(d, 48, "vendor", "name", nullptr);
    EXPECT_EQ(d.num_cu, c.expected);
  }
  unsetenv("TAMRIX_CU");
  for (auto [hint, expected] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {48, 32}, {0, 0}, {1, 1}, {1024, 1024}, {1023, 512}, {UINT32_MAX, 1u << 31}}) {
    metal_device d(nullptr, nullptr);
    d.backend_id = 1;
    init_device_properties(d, hint, "Vendor", "Name", nullptr);
    EXPECT_EQ(d.max_local_size, expected) << hint;
    EXPECT_EQ(d.vendor, "Vendor");
    EXPECT_EQ(d.name, "Name");
    EXPECT_EQ(d.local_mem, 65536u);
  }
  setenv("TAMRIX_CU", "abc", 1);
  metal_device d(nullptr, nullptr);
  d.backend_id = 1;
  EXPECT_THROW(init_device_properties(d, 64, "v", "n", nullptr), std::invalid_argument);
  unsetenv("TAMRIX_CU");
}

TEST_F(DeviceProperties, TamrixCuStartsTheProbeAndUnparsableDropsTheDevice) {
  child_result r = run_child([] {
    setenv("TAMRIX_CU", "3", 1);
    softmetal::test::set_coresident_groups(12);
    std::ostringstream s;
    set_cu_test([&s](tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t n) {
      s << n << " ";
      return fits_coresident(n);
    });
    tamrix_device_impl* d = tamrix_4_get_default_device(8, 1, nullptr);
    s << "cu=" << (d ? d->num_cu : 0);
    return s.str();
  });
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.report, "3 6 12 24 cu=12");

  sfs::remove_all(user_dir);
  child_result bad = run_child([] {
    setenv("TAMRIX_CU", "abc", 1);
    return std::to_string(tamrix_4_num_devices(8, 1, nullptr));
  });
  ASSERT_TRUE(bad.exited_ok()) << bad.err;
  EXPECT_EQ(bad.report, "0");
  EXPECT_THAT(bad.err, HasSubstr("' of type std::invalid_argument. Ignoring device.\n"));
}

}  // namespace
