/*
 * Checks how tempdir_env sets up a directory for the user and one for the process below it, when
 * it falls back to a random name, and what is left after exit; two short tests cover tostring and
 * digest_to_hex. A TempDir case prepares a scratch directory, then run_child forks, points TMPDIR
 * there and runs a body that writes key=value lines. The parent compares those lines, the captured
 * standard error and the files that remain. It never calls tempdir_env::instance() itself, since a
 * child would inherit an object already built.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bits/debug.hpp"
#include "bits/env_implbase.hpp"
#include "printing_errors.hpp"

using tamrix::impl::digest_to_hex;
using tamrix::impl::tempdir_env;
using tamrix::impl::tostring;
namespace sfs = std::filesystem;

namespace {

TEST(Tostring, Int) {
  EXPECT_EQ(tostring<int>(0), "0");
  EXPECT_EQ(tostring<int>(-128), "-128");
  EXPECT_EQ(tostring<int>(2147483647), "2147483647");
  // Written as a difference because 2147483648 does not fit an int: negating that literal would
  // give a wider type and so test another instantiation.
  EXPECT_EQ(tostring(-2147483647 - 1), "-2147483648");
}

TEST(DigestToHex, HighNibbleFirstInMemoryOrder) {
  unsigned char d[32] = {};
  EXPECT_EQ(digest_to_hex(d), std::string(64, '0'));
  // Byte 1 becomes 15 (0x0f) and byte 2 becomes 23 (0x17), which gives the "0f17" after the first
  // byte below. The 0 in "0f" shows that a small byte still takes two digits.
  for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(i * 8 + 7);
  d[0] = 0xab;
  d[31] = 0xf0;
  const std::string hex = digest_to_hex(d);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "ab0f17");
  EXPECT_EQ(hex.substr(62), "f0");
}

// Serves as user and group id alike, for children that give up root and for the directory that
// belongs to someone else.
const uid_t nobody_id = 65534;

// Copies the name out at once, because getpwuid returns storage that a later call may overwrite.
// An id without an entry gives an empty string.
std::string user_name(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// Uses lstat, so a link is judged by itself and not by its target. The failure value 0xffff has
// bits outside 07777 and so cannot equal a real mode.
unsigned mode_of(const sfs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every case builds the directories in a child process of its own, with TMPDIR pointing into a
// fresh scratch directory; the child reports what it saw and then exits normally, so that the
// exit-time removal runs.
class TempDir : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "tempdir-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so pattern holds the real path from
    // here on.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base = pattern;
    tmp = base / "tmp";
    sfs::create_directory(tmp);
    sfs::permissions(tmp, sfs::perms::owner_all);
  }

  void TearDown() override {
    // Open up directories a case locked, without following links, then remove everything.
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(base, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
      // The iterator enters a directory when it is incremented, so the rights must be opened
      // before that step. is_directory() follows links, hence the separate test that keeps chmod
      // away from a link's target.
      if (it->is_directory() && !it->is_symlink()) chmod(it->path().c_str(), 0700);
    }
    chmod(base.c_str(), 0700);
    sfs::remove_all(base, ec);
  }

  // Makes the scratch directory usable by an unprivileged user, which the child becomes when the
  // tests run as root (see as_plain_user).
  void prepare_for_plain_user() {
    if (geteuid() != 0) return;
    // mkdtemp made base with mode 0700. With 0711 another user can pass through to tmp but cannot
    // list base; tmp itself is handed over entirely.
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    ASSERT_EQ(chown(tmp.c_str(), nobody_id, nobody_id), 0);
  }

  // In the child: gives up root, so that permissions bind.
  static void as_plain_user() {
    if (geteuid() != 0) return;
    // The user id goes last, because without root the process could no longer change its groups. A
    // failure ends the child with code 90 and skips the exit-time destructors.
    if (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0) std::_Exit(90);
  }

  struct child_result {
    int status = -1;
    std::string err;                         // the child's standard error
    std::map<std::string, std::string> seen; // the child's report
    pid_t pid = 0;
  };

  // Runs body in a forked child; body reports through report().
  child_result run_child(const std::function<void()>& body) {
    const sfs::path err_path = base / "stderr", report_path = base / "report";
    // Output still buffered at the fork would exist in both processes and be written twice, since
    // the child flushes its copy on exit.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    child_result r;
    r.pid = fork();
    if (r.pid == 0) {
      int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      // Standard error goes to a file that the parent reads later. This file and the report are
      // opened before body runs, so they stay writable even if body gives up root. Codes 91 to 93
      // tell the failures in here apart.
      if (fd < 0 || dup2(fd, 2) < 0) std::_Exit(91);
      report_file = std::fopen(report_path.c_str(), "w");
      if (!report_file) std::_Exit(92);
      setenv("TMPDIR", tmp.c_str(), 1);
      int code = 0;
      try {
        body();
      } catch (const std::exception& e) {
        std::cerr << "child exception: " << e.what() << std::endl;
        code = 93;
      }
      std::fclose(report_file);
      // Exiting here also keeps the child from returning into the test runner, which would carry
      // on with the tests a second time.
      std::exit(code); // normal exit: exit-time destructors run
    }
    int st = 0;
    waitpid(r.pid, &st, 0);
    // An exit code is kept as it is and a signal is put above 1000: an abort, signal 6, gives
    // 1006. Tests that expect 0 thus fail on either.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    r.err = read_file(err_path);
    std::istringstream rep(read_file(report_path));
    std::string line;
    while (std::getline(rep, line)) {
      // Splits at the first equals sign, so a value may contain more of them but a key may not. A
      // key reported twice keeps its last value.
      auto eq = line.find('=');
      r.seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }

  // Works in the child alone. Flushing each line keeps what was reported so far if the child dies,
  // and leaves nothing in the buffer for a further fork to copy.
  static void report(const std::string& key, const std::string& value) {
    std::fprintf(report_file, "%s=%s\n", key.c_str(), value.c_str());
    std::fflush(report_file);
  }

  // Octal without a leading zero, so mode 0700 is compared as "700".
  static void report_mode(const std::string& key, const sfs::path& p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode_of(p));
    report(key, buf);
  }

  // Builds the directories and reports what they are.
  static void build_and_report() {
    const tempdir_env& env = tempdir_env::instance();
    report("user", env.user_directory().string());
    report("proc", env.process_directory().string());
    report("fallback", env.fallback_was_used() ? "1" : "0");
    report_mode("umode", env.user_directory().string());
    report_mode("pmode", env.process_directory().string());
    struct stat st;
    // When lstat fails, no owner is reported, and a test that asks for the key with at() gets an
    // exception.
    if (lstat(env.user_directory().c_str(), &st) == 0) report("uowner", std::to_string(st.st_uid));
    if (lstat(env.process_directory().c_str(), &st) == 0) report("powner", std::to_string(st.st_uid));
  }

  // Static, so that bodies without a capture can report. It is set after the fork, so the parent's
  // copy stays null.
  static inline FILE* report_file = nullptr;
  sfs::path base, tmp;
};

TEST_F(TempDir, PathsAndModes) {
  const child_result r = run_child([] {
    // With this mask a plain mkdir of mode 0700 would come out as 0500, and the mode checks below
    // would notice.
    umask(0277); // the modes are set absolutely, not through the creation mask
    build_and_report();
    // Built once: a second access gives the same object.
    report("same", &tempdir_env::instance() == &tempdir_env::instance() ? "1" : "0");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const sfs::path user = tmp / ("tamrix-" + user_name(geteuid()));
  const sfs::path proc = user / std::to_string(r.pid);
  EXPECT_EQ(r.seen.at("user"), user.string());
  EXPECT_EQ(r.seen.at("proc"), proc.string());
  EXPECT_EQ(r.seen.at("fallback"), "0");
  EXPECT_EQ(r.seen.at("umode"), "700");
  EXPECT_EQ(r.seen.at("pmode"), "700");
  EXPECT_EQ(r.seen.at("uowner"), std::to_string(geteuid()));
  EXPECT_EQ(r.seen.at("powner"), std::to_string(geteuid()));
  EXPECT_EQ(r.seen.at("same"), "1");
  // After the exit the process directory is gone; the user directory stays.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(proc)));
  EXPECT_TRUE(sfs::is_directory(user));
  EXPECT_EQ(mode_of(user), 0700u);
}

TEST_F(TempDir, OwnerOnlyUserDirectoryIsKeptAndGetsMode0700) {
  const sfs::path user = tmp / ("tamrix-" + user_name(geteuid()));
  // Mode 0500 gives nothing to group or others, so the directory is accepted; what it lacks is the
  // owner's write right, which has to be added.
  ASSERT_EQ(mkdir(user.c_str(), 0500), 0);
  std::ofstream(user / "cache.info") << "x";
  const child_result r = run_child(build_and_report);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.seen.at("user"), user.string());
  EXPECT_EQ(r.seen.at("fallback"), "0");
  EXPECT_EQ(r.seen.at("umode"), "700");
  EXPECT_EQ(read_file(user / "cache.info"), "x");
}

TEST_F(TempDir, LeftOverProcessDirectoryIsRemoved) {
  const sfs::path outside = base / "outside";
  sfs::create_directory(outside);
  std::ofstream(outside / "keep") << "keep";
  const child_result r = run_child([&] {
    const sfs::path user = tmp / ("tamrix-" + user_name(geteuid()));
    // getpid() is called in the child, so the left-over has the very name that this process is
    // about to use.
    const sfs::path proc = user / std::to_string(getpid());
    mkdir(user.c_str(), 0700);
    sfs::create_directories(proc / "sub");
    std::ofstream(proc / "sub" / "old") << "old";
    sfs::create_directory_symlink(outside, proc / "link");
    build_and_report();
    // Counts the direct entries after the set-up; 0 means that both sub and the link are gone from
    // the new directory.
    report("entries", std::to_string(std::distance(sfs::directory_iterator(proc), sfs::directory_iterator())));
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.seen.at("fallback"), "0");
  EXPECT_EQ(r.seen.at("entries"), "0");
  EXPECT_EQ(r.seen.at("pmode"), "700");
  EXPECT_EQ(read_file(outside / "keep"), "keep"); // a link inside is removed, not followed
}

TEST_F(TempDir, UnremovableLeftOverLeadsToFallback) {
  prepare_for_plain_user();
  const child_result r = run_child([&] {
    as_plain_user();
    const sfs::path user = tmp / ("tamrix-" + user_name(geteuid()));
    const sfs::path locked = user / std::to_string(getpid()) / "locked";
    mkdir(user.c_str(), 0700);
    sfs::create_directories(locked);
    std::ofstream(locked / "file") << "x";
    // Removing the file needs write permission on the directory that holds it. Root would pass
    // over that, which is why the body gives up root first.
    chmod(locked.c_str(), 0500);
    build_and_report();
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.seen.at("fallback"), "1");
  EXPECT_EQ(r.seen.at("umode"), "700");
  EXPECT_EQ(r.seen.at("pmode"), "700");
  EXPECT_FALSE(sfs::exists(r.seen.at("user"))); // the fallback directory goes at exit
}

TEST_F(TempDir, SetUpFailureWithoutFallbackIsAnExceptionAndRetried) {
  prepare_for_plain_user();
  // Done after the change of owner, so that mode 0500 binds the user the child becomes. Neither
  // the usual directory nor a random one can then be made.
  ASSERT_EQ(chmod(tmp.c_str(), 0500), 0); // nothing can be created in the temporary directory
  const child_result r = run_child([&] {
    as_plain_user();
    // The second round shows that a failed set-up is not remembered: the next access tries again
    // and throws again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        tempdir_env::instance();
        report("built" + std::to_string(attempt), "1");
      } catch (const std::exception&) {
        report("threw" + std::to_string(attempt), "1");
      }
    }
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.seen.count("threw0"), 1u);
  EXPECT_EQ(r.seen.count("threw1"), 1u);
  EXPECT_TRUE(sfs::is_empty(tmp));
}

TEST_F(TempDir, UserWithoutNameIsAnError) {
  const printing_errors printing;  // the test reads the printed messages
  const uid_t unnamed = 54321;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a name";
  if (getpwuid(unnamed)) GTEST_SKIP() << "uid " << unnamed << " has a name here";
  const child_result r = run_child([&] {
    if (setgroups(0, nullptr) != 0 || setgid(unnamed) != 0 || setuid(unnamed) != 0) std::_Exit(90);
    try {
      tempdir_env::instance();
    } catch (const tamrix::impl::EX::general& e) {
      report("what", e.what());
    }
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with start position 0 can match only at the beginning, so this asks whether the message
  // starts with the prefix.
  EXPECT_EQ(r.seen.at("what").rfind("Cannot get user name: ", 0), 0u) << r.seen.at("what");
  EXPECT_EQ(r.err, "TAMRIX: Got exception: " + r.seen.at("what") + "\n");
  EXPECT_TRUE(sfs::is_empty(tmp));
}

TEST_F(TempDir, ForkedChildLeavesTheDirectoriesOfItsParent) {
  const child_result r = run_child([] {
    const tempdir_env& env = tempdir_env::instance();
    // Empties the buffers before the second fork, so that the grandchild's exit does not write
    // them again.
    std::fflush(nullptr);
    pid_t pid = fork();
    // The normal exit runs the exit-time destructors in the grandchild too, with the object it
    // inherited. They must leave the directories alone, since these belong to the process that
    // built them.
    if (pid == 0) std::exit(0);
    // Waiting first makes sure that the grandchild's exit is over when the directory is looked
    // for.
    waitpid(pid, nullptr, 0);
    report("proc", env.process_directory().string());
    report("after_child", sfs::is_directory(env.process_directory().string()) ? "1" : "0");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.seen.at("after_child"), "1");
  EXPECT_FALSE(sfs::exists(r.seen.at("proc")));
}

// A user directory that cannot be trusted is left exactly as it is, and a fresh random one is used.
TEST_F(TempDir, UnsafeUserDirectoryLeadsToFallback) {
  const std::string name = user_name(geteuid());
  const sfs::path user = tmp / ("tamrix-" + name);
  const sfs::path victim = base / "victim";
  enum kind { link_to_open_dir, link_to_private_dir, plain_file, open_dir, group_dir, other_search_dir, foreign_dir };
  struct Case {
    const char* name;
    kind k;
  };
  const Case cases[] = {
      {"link to a directory of mode 0755", link_to_open_dir},
      {"link to a directory of mode 0700", link_to_private_dir},
      {"regular file", plain_file},
      {"directory of mode 0755", open_dir},
      {"directory of mode 0770", group_dir},
      {"directory of mode 0701", other_search_dir},
      {"directory of another user", foreign_dir},
  };
  // The random name is four groups of four hex digits after the usual prefix, and it must lie
  // directly in tmp.
  const std::regex fallback_pattern(tmp.string() + "/tamrix-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.k == foreign_dir && geteuid() != 0) continue; // needs root to hand a directory to someone else
    // The cases share one scratch directory, so each clears what the one before it left.
    sfs::remove_all(user);
    sfs::remove_all(victim);
    sfs::path target = user; // what must stay untouched
    unsigned target_mode = 0;
    switch (c.k) {
      case link_to_open_dir:
      case link_to_private_dir:
        target = victim;
        // The link to a directory of mode 0700 shows that the link alone is reason enough to
        // refuse, whatever its target allows.
        target_mode = c.k == link_to_open_dir ? 0755 : 0700;
        ASSERT_EQ(mkdir(victim.c_str(), target_mode), 0);
        ASSERT_EQ(chmod(victim.c_str(), target_mode), 0);
        sfs::create_directory_symlink(victim, user);
        break;
      case plain_file:
        target_mode = 0644;
        std::ofstream(user) << "keep";
        ASSERT_EQ(chmod(user.c_str(), target_mode), 0);
        break;
      case open_dir:
      case group_dir:
      case other_search_dir:
      case foreign_dir:
        // The first three modes each give some right to group or others, the last of them only the
        // search bit for others. The foreign directory has mode 0700, so that nothing but its
        // owner is wrong.
        target_mode = c.k == open_dir ? 0755 : c.k == group_dir ? 0770 : c.k == other_search_dir ? 0701 : 0700;
        ASSERT_EQ(mkdir(user.c_str(), target_mode), 0);
        // mkdir is subject to the creation mask: with 022, mode 0770 would become 0750. The chmod
        // sets the mode exactly.
        ASSERT_EQ(chmod(user.c_str(), target_mode), 0);
        if (c.k == foreign_dir) {
          ASSERT_EQ(chown(user.c_str(), nobody_id, nobody_id), 0);
        }
        break;
    }
    // The file shows later that the directory was not emptied. For a link it is put into the
    // target.
    if (c.k != plain_file) std::ofstream(target / "keep") << "keep";
    const unsigned target_owner = c.k == foreign_dir ? nobody_id : geteuid();

    const child_result r = run_child(build_and_report);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.seen.at("fallback"), "1");
    const std::string fallback_dir = r.seen.at("user");
    EXPECT_TRUE(std::regex_match(fallback_dir, fallback_pattern)) << fallback_dir;
    EXPECT_EQ(r.seen.at("proc"), fallback_dir + "/" + std::to_string(r.pid));
    EXPECT_EQ(r.seen.at("umode"), "700");
    EXPECT_EQ(r.seen.at("pmode"), "700");
    // The switch to a random name is announced only for a foreign owner; in the other cases
    // standard error must stay empty.
    if (c.k == foreign_dir) {
      EXPECT_EQ(r.err, "TAMRIX: Directory " + user.string() + " does not belong to user " + name +
                           ". trying path " + user.string() + "\n");
    } else {
      EXPECT_EQ(r.err, "");
    }

    // The fallback directory went at exit; what was there before is untouched.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(fallback_dir)));
    // The link itself must survive as well, still pointing at the same directory.
    if (c.k == link_to_open_dir || c.k == link_to_private_dir) {
      EXPECT_TRUE(sfs::is_symlink(user));
      EXPECT_EQ(sfs::read_symlink(user), victim);
    }
    EXPECT_EQ(mode_of(target), target_mode);
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, target_owner);
    if (c.k == plain_file) {
      EXPECT_EQ(read_file(target), "keep");
    } else {
      std::size_t n = 0;
      for (auto& e : sfs::directory_iterator(target)) {
        ++n;
        EXPECT_EQ(e.path().filename(), "keep");
      }
      EXPECT_EQ(n, 1u);
    }
    // Nothing else was left in the temporary directory.
    std::size_t entries = std::distance(sfs::directory_iterator(tmp), sfs::directory_iterator());
    // The one entry is the user path prepared above; victim lies in base, outside tmp, and is not
    // counted.
    EXPECT_EQ(entries, 1u);
  }
}

} // namespace
