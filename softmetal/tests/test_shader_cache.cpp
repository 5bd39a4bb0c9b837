// The shader cache on disk: entries are checked before they are loaded, unsafe directories are
// reported, what killed processes left behind is removed by a later one, and the cache keeps to
// its size limit.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cryptopp/filters.h>

#include "compiler/locations.hpp"
#include "compiler/settings.hpp"
#include "compiler_support.hpp"
#include "softmetal/compiler_hooks.hpp"

using namespace softmetal_test;

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Sets the modification time of path `age` into the past.
void age(const std::string& path, std::chrono::seconds age) {
  const timespec when[2] = {{time(nullptr) - age.count(), 0}, {time(nullptr) - age.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The id of a process that has just ended.
pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A kernel "k" that stores `value`: every text has the same kernel name, as the library's do.
std::string store_kernel(float value) {
  return kernel_head("k", "device float* gb1") + "gb1[local_id]=((float)(" + std::to_string(value) + "f));\n}\n";
}

std::string sha256_hex(const std::string& text) {
  std::string hex;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(text, true,
                         new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false)));
  return hex;
}

class shader_cache : public compiler_test {
 protected:
  std::string dir() const { return cache_home_ + "/softmetal"; }

  // The one kernel entry of the cache directory (the compiler's version and linker command and the
  // precompiled prelude are kept beside the entries).
  std::string only_entry() {
    std::vector<std::string> entries;
    for (const std::string& n : names_in(dir()))
      if (n[0] != '.' && n.size() > 4 && n.compare(n.size() - 4, 4, ".smk") == 0) entries.push_back(n);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? std::string() : dir() + "/" + entries[0];
  }

  // Compiles the text and runs it: it must store `value`.
  void expect_runs(const std::string& text, float value) {
    auto out = compile(text);
    ASSERT_TRUE(out.object);
    float x = 0;
    EXPECT_EQ(standalone::run(*out.object->find("k"), {&x}, 1, 1), "");
    EXPECT_EQ(x, value);
  }
};

TEST_F(shader_cache, a_truncated_damaged_or_foreign_entry_is_removed_and_rebuilt) {
  // Every case damages the entry the case before rebuilt.
  struct damage {
    const char* what;
    std::function<void(const std::string& entry, const std::string& other_entry)> apply;
  };
  const damage cases[] = {
      {"truncated to half its size",
       [](const std::string& e, const std::string&) {
         struct stat st {};
         ASSERT_EQ(stat(e.c_str(), &st), 0);
         ASSERT_EQ(truncate(e.c_str(), st.st_size / 2), 0);
       }},
      {"one byte of the object changed",
       [](const std::string& e, const std::string&) {
         std::string bytes = read_bytes(e);
         bytes[bytes.size() / 3] ^= 0x20;
         write_bytes(e, bytes);
       }},
      {"another kernel's entry", [](const std::string& e, const std::string& other) { write_bytes(e, other); }},
      {"not an object", [](const std::string& e, const std::string&) { write_bytes(e, "not an object"); }},
      {"empty", [](const std::string& e, const std::string&) { write_bytes(e, ""); }},
  };
  const std::string text = store_kernel(3);
  ASSERT_TRUE(compile(store_kernel(5)).object);
  const std::string other_path = only_entry(), other_entry = read_bytes(other_path);
  ASSERT_EQ(unlink(other_path.c_str()), 0);
  ASSERT_TRUE(compile(text).object);
  const std::string entry = only_entry();
  // A name of its own: 64 hex digits of the key and a suffix the earlier format never used.
  EXPECT_EQ(entry.size(), dir().size() + 1 + 64 + 4) << entry;
  EXPECT_EQ(entry.substr(entry.size() - 4), ".smk");
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply(entry, other_entry);
    softmetal::test::reset_compiler_stats();
    expect_runs(text, 3);
    EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 1u);
    EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 0u);
    expect_runs(text, 3);  // from the rebuilt entry
    EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 1u);
  }
}

// Whether the child process pid ends within the seconds given (its status in status); one that
// does not is killed.
bool ended_within(pid_t pid, int seconds, int& status) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// An entry that the process cannot open for a reason of its own (every file descriptor taken)
// may be sound: the compile fails, but the entry stays for the processes that can read it.
TEST_F(shader_cache, an_entry_the_process_cannot_open_is_kept) {
  const std::string text = store_kernel(3);
  ASSERT_TRUE(compile(text).object);
  const std::string entry = only_entry(), bytes = read_bytes(entry);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit few{};
    getrlimit(RLIMIT_NOFILE, &few);
    few.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &few);
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    _exit(compile(text).object ? 1 : 0);
  }
  int status = 0;
  const bool ended = ended_within(pid, 30, status);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(entry), bytes);
}

TEST_F(shader_cache, an_unsafe_cache_directory_is_reported_once_and_not_used) {
  testing::internal::CaptureStderr();
  // The cache path is a symbolic link to another directory: kernels still compile, in a private
  // temporary directory, and nothing is written through the link.
  const std::string target = cache_home_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), dir().c_str()), 0);
  const std::string text = store_kernel(4);
  softmetal::test::reset_compiler_stats();
  for (int k = 0; k < 2; ++k) expect_runs(text, 4);
  EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 2u);
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 0u);
  EXPECT_TRUE(names_in(target).empty());
  // A directory the group or everyone may write to is refused as well.
  ASSERT_EQ(unlink(dir().c_str()), 0);
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  for (const mode_t mode : {0770, 0777}) {
    ASSERT_EQ(chmod(dir().c_str(), mode), 0);
    for (int k = 0; k < 2; ++k) expect_runs(text, 4);
    EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 0u);
    EXPECT_TRUE(names_in(dir()).empty());
  }
  const std::string prefix = "softmetal: not using the shader cache directory " + dir();
  const std::string tail = "; kernels are compiled in a private temporary directory\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + " (it is a symbolic link)" + tail + prefix + " (others may write to it, mode 0770)" + tail +
                prefix + " (others may write to it, mode 0777)" + tail);
}

// A process killed while it compiles takes its compiler with it; what it left behind, and the
// temporary entries of other processes that are gone, are removed by the next process's first
// compile. Files of live processes, and fresh ones, stay.
TEST_F(shader_cache, a_killed_compile_leaves_no_compiler_and_later_processes_remove_its_files) {
  const std::string tmp = cache_home_ + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  struct restore {
    const char* was = std::getenv("TMPDIR");
    std::string value = was ? was : "";
    ~restore() { was ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore_tmpdir;
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  const std::string text = store_kernel(6);

  // The reaper process adopts the compiler once the compiling process is killed, and reports how
  // the compiler ended: 0 killed, 1 ended on its own, 2 never seen.
  const pid_t reaper = fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t compiling = fork();
    if (compiling == 0) {
      softmetal::compiler::compile(text, standalone::services());
      _exit(0);
    }
    // Wait for the compiling process's work directory, then for a child of it that runs another
    // program: the compiler (it asks the compiler for its version before).
    auto stat_of = [](const std::string& pid, std::string& name, pid_t& parent) {
      std::ifstream in("/proc/" + pid + "/stat");
      std::string line;
      if (!std::getline(in, line) || line.find('(') == std::string::npos) return false;
      name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      char state;
      return bool(fields >> state >> parent);
    };
    std::string own_name, name;
    pid_t parent = 0;
    stat_of("self", own_name, parent);
    pid_t compiler = -1;
    for (int i = 0; i < 20000 && compiler < 0; ++i) {
      if (names_in(tmp).empty()) {
        usleep(500);
        continue;
      }
      for (const std::string& n : names_in("/proc"))
        if (n[0] >= '0' && n[0] <= '9' && stat_of(n, name, parent) && parent == compiling && name != own_name)
          compiler = std::atoi(n.c_str());
      if (compiler < 0) usleep(500);
    }
    kill(compiling, SIGKILL);
    waitpid(compiling, nullptr, 0);
    if (compiler < 0) _exit(2);
    int status = 0;
    if (waitpid(compiler, &status, 0) != compiler) _exit(2);
    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the compiler outlived the killed process; 2: no compiler seen";

  // The killed process's work directory, and temporary entries of every kind.
  const std::vector<std::string> work = names_in(tmp);
  ASSERT_EQ(work.size(), 1u);
  const std::string gone = std::to_string(gone_pid()), live = std::to_string(getppid());
  mkdir(dir().c_str(), 0700);
  struct leftover {
    std::string path;
    std::chrono::seconds age;
    bool stays;
  };
  const std::chrono::seconds minutes_2(120), days_2(48 * 3600), fresh(0);
  const leftover work_directories[] = {
      {tmp + "/" + work[0], minutes_2, false},
      {tmp + "/softmetal-" + live + "-0-abcdef", minutes_2, true},
      {tmp + "/softmetal-other-abcdef", days_2, true},  // not a name the compiler makes
  };
  const leftover entries[] = {
      {dir() + "/.tmp-" + gone + "-0-1.smk", minutes_2, false},
      {dir() + "/.tmp-0123456789abcdef-" + gone + "-0-1.so", minutes_2, false},  // earlier format
      {dir() + "/.tmp-" + live + "-0-1.smk", days_2, false},
      {dir() + "/.tmp-" + live + "-0-2.smk", minutes_2, true},
      {dir() + "/.tmp-" + gone + "-0-2.smk", fresh, true},
  };
  // The compiler keeps its intermediate object in the work directory too (it runs with TMPDIR
  // there); a kill may leave it behind.
  write_bytes(tmp + "/" + work[0] + "/kernel-Ab12Cd.o", "partial");
  write_bytes(tmp + "/" + work[0] + "/kernel-0123abcd.o.tmp", "partial");
  write_bytes(tmp + "/" + work[0] + "/kernel-4567cdef.pch.tmp", "partial");
  write_bytes(tmp + "/" + work[0] + "/kernel.pch", "partial");
  for (const leftover& f : work_directories) {
    mkdir(f.path.c_str(), 0700);
    age(f.path, f.age);
  }
  for (const leftover& f : entries) {
    write_bytes(f.path, "partial");
    age(f.path, f.age);
  }
  softmetal::test::reset_compiler_stats();
  expect_runs(text, 6);
  EXPECT_EQ(softmetal::test::compiler_stats().compiler_runs, 1u);
  for (const leftover& f : work_directories) EXPECT_EQ(exists(f.path), f.stays) << f.path;
  for (const leftover& f : entries) EXPECT_EQ(exists(f.path), f.stays) << f.path;
}


// Runs `body` in a child process (a process of its own reads the precompiled prelude afresh);
// true if it returned true.
bool in_child(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compiles the kernel that stores `value` in a process of its own and runs it; true if it stored it.
bool compiles(float value) {
  return in_child([&] {
    auto out = softmetal::compiler::compile(store_kernel(value), standalone::services());
    float x = 0;
    return out.object && standalone::run(*out.object->find("k"), {&x}, 1, 1).empty() && x == value;
  });
}

// The precompiled prelude and the compiled kernel runtime are kept in the cache directory as
// entries of their own, checked by every process that reads them: a damaged one is rebuilt, and one
// the compiler or the linker refuses (sealed as it should be, but of no use) costs a compile with
// the text and is removed.
TEST_F(shader_cache, a_damaged_or_refused_precompiled_prelude_or_runtime_is_rebuilt) {
  ASSERT_TRUE(compiles(1));
  float value = 2;
  for (const char* suffix : {".smh", ".smo"}) {
    SCOPED_TRACE(suffix);
    std::vector<std::string> found;
    for (const std::string& n : names_in(dir()))
      if (n.size() == 64 + 4 && n.compare(64, 4, suffix) == 0) found.push_back(n);
    ASSERT_EQ(found.size(), 1u) << names_in(dir()).size();
    const std::string path = dir() + "/" + found[0], key = found[0].substr(0, 64);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string good = read_bytes(path);

    // What a trailer seals: the bytes, the key, their length and their digest.
    const auto sealed = [&](const std::string& bytes) {
      std::string t = bytes + "softmetal entry1" + key;
      for (int i = 0; i < 8; ++i) t += char(uint64_t(bytes.size()) >> (8 * i) & 0xff);
      std::string digest;
      CryptoPP::SHA256 hash;
      CryptoPP::StringSource(bytes, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
      return t + digest;
    };
    // A sound entry: bytes sealed with this key (a precompiled header holds the path of the work
    // directory it was built in, so its size may differ from build to build).
    const auto sound = [&](const std::string& entry) {
      const size_t trailer = 16 + 64 + 8 + 32;
      return entry.size() > trailer && sealed(entry.substr(0, entry.size() - trailer)) == entry;
    };
    ASSERT_TRUE(sound(good));
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;
    struct bad_file {
      const char* what;
      std::string bytes;
    };
    const bad_file cases[] = {
        {"one byte changed", flipped},
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"sealed, but of no use", sealed("neither a precompiled header nor an object")},
    };
    for (const bad_file& c : cases) {
      SCOPED_TRACE(c.what);
      write_bytes(path, c.bytes);
      EXPECT_TRUE(compiles(value++));
      EXPECT_TRUE(compiles(value++));  // the first compile put a sound one in its place
      EXPECT_TRUE(sound(read_bytes(path)));
      EXPECT_NE(read_bytes(path), c.bytes);
    }
    // A missing one is built again.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_TRUE(compiles(value++));
    EXPECT_TRUE(sound(read_bytes(path)));
  }
}
}  // namespace

// The compiler's version text is kept in the cache directory and read back while the compiler file
// keeps its path, size and modification time; a damaged, stale or unsafe file is not believed.
TEST_F(shader_cache, the_compiler_version_is_kept_and_a_damaged_or_stale_one_is_ignored) {
  using softmetal::compiler::compiler_version;
  const std::string real = compiler_version();
  ASSERT_NE(real.find("clang"), std::string::npos) << real;
  const std::string file = dir() + "/compiler-version";
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(compiler_version(), real);

  const std::string& clang = softmetal::compiler::clangxx_path();
  ASSERT_EQ(stat(clang.c_str(), &st), 0);
  const auto stamp = [&](off_t size) {
    return "softmetal compiler version1\n" + clang + "\n" + std::to_string(size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
  };
  const auto sealed = [](const std::string& body) { return body + sha256_hex(body) + "\n"; };
  // A planted text with the compiler's stamp is what the next look reads: the compiler is not run.
  write_bytes(file, sealed(stamp(st.st_size) + "planted version\n"));
  EXPECT_EQ(compiler_version(), "planted version\n");

  struct bad_file {
    const char* what;
    std::string bytes;
  };
  std::string damaged = sealed(stamp(st.st_size) + "planted version\n");
  damaged[damaged.size() - 70] ^= 1;
  const bad_file cases[] = {
      {"one byte changed", damaged},
      {"another compiler file's size", sealed(stamp(st.st_size + 1) + "planted version\n")},
      {"truncated", sealed(stamp(st.st_size) + "planted version\n").substr(0, 40)},
      {"empty", ""},
  };
  for (const bad_file& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file, c.bytes);
    EXPECT_EQ(compiler_version(), real);
    EXPECT_EQ(compiler_version(), real);  // and written anew
  }
  // A symbolic link in its place is not followed.
  const std::string elsewhere = cache_home_ + "/planted";
  write_bytes(elsewhere, sealed(stamp(st.st_size) + "planted version\n"));
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_EQ(compiler_version(), real);
}

// The kept linker command answers the link flags it was asked with: one kept for other flags (an
// earlier version's) is asked anew, while one of the same flags is what every link runs.
TEST_F(shader_cache, a_kept_linker_command_of_other_link_flags_is_asked_anew) {
  ASSERT_TRUE(compiles(1));
  const std::string file = dir() + "/compiler-linker";
  const std::string kept = read_bytes(file);
  ASSERT_GT(kept.size(), 65u);
  const std::string body = kept.substr(0, kept.size() - 65);
  ASSERT_EQ(kept.substr(body.size()), sha256_hex(body) + "\n");
  // The stamp ends with the line of the link flags, after the search path variables.
  const size_t paths = body.find("\nCOMPILER_PATH=");
  ASSERT_NE(paths, std::string::npos);
  const size_t flags = body.find('\n', paths + 1) + 1, text = body.find('\n', flags) + 1;
  ASSERT_GT(text, flags);
  const std::string failing = "/bin/false\n@softmetal-object@\n@softmetal-library@\n";
  const auto plant = [&](const std::string& flag_line) {
    const std::string planted = body.substr(0, flags) + flag_line + failing;
    write_bytes(file, planted + sha256_hex(planted) + "\n");
  };
  plant(body.substr(flags, text - flags));
  EXPECT_FALSE(compiles(2));  // the planted command ran
  plant("-shared -nostdlib++ -Wl,-z,defs -lm \n");
  EXPECT_TRUE(compiles(3));
  EXPECT_EQ(read_bytes(file), kept);
}

// The cache is bounded by SOFTMETAL_CACHE_BYTES: after a new entry is written, the least recently
// used entries go until the rest fit. A cache hit counts as a use; an entry some process has
// loaded stays, and so do files being written.
TEST_F(shader_cache, past_its_limit_the_least_recently_used_entries_go_but_never_a_loaded_one) {
  struct restore {
    ~restore() { unsetenv("SOFTMETAL_CACHE_BYTES"); }
  } restore_limit;
  const auto entries = [&] {
    std::map<std::string, off_t> sizes;  // kernel entries by value stored
    for (const std::string& n : names_in(dir())) {
      struct stat st {};
      if (n.size() == 68 && stat((dir() + "/" + n).c_str(), &st) == 0) sizes[n] = st.st_size;
    }
    return sizes;
  };
  std::map<float, std::string> entry_of;  // value -> entry name
  const auto build = [&](float value) {
    const auto before = entries();
    expect_runs(store_kernel(value), value);
    for (const auto& [name, size] : entries())
      if (!before.count(name) && name.compare(64, 4, ".smk") == 0) entry_of[value] = name;
  };
  const auto present = [&](float value) { return exists(dir() + "/" + entry_of.at(value)); };
  const auto set_used = [&](float value, std::chrono::seconds ago) { age(dir() + "/" + entry_of.at(value), ago); };

  build(1);
  build(2);
  ASSERT_EQ(entry_of.size(), 2u);
  off_t total = 0, kernel_size = 0;
  std::vector<std::string> artefacts;
  for (const auto& [name, size] : entries()) {
    total += size;
    if (name.compare(64, 4, ".smk") == 0)
      kernel_size = std::max(kernel_size, size);
    else
      artefacts.push_back(name);
  }
  ASSERT_EQ(artefacts.size(), 2u);
  // Room for everything there is now and half a kernel entry more.
  setenv("SOFTMETAL_CACHE_BYTES", std::to_string(total + kernel_size / 2).c_str(), 1);
  // A file being written, larger than the limit, is neither counted nor removed.
  const std::string writing = dir() + "/.tmp-" + std::to_string(getpid()) + "-9-9.smk";
  write_bytes(writing, std::string(size_t(total) * 2, 'x'));

  // 1 is older than 2, but a cache hit makes it the most recently used: 2 goes for 3.
  set_used(1, std::chrono::seconds(200));
  set_used(2, std::chrono::seconds(100));
  softmetal::test::reset_compiler_stats();
  expect_runs(store_kernel(1), 1);
  EXPECT_EQ(softmetal::test::compiler_stats().cache_hits, 1u);
  build(3);
  EXPECT_TRUE(present(1));
  EXPECT_FALSE(present(2));
  EXPECT_TRUE(present(3));
  EXPECT_TRUE(exists(writing));
  // The precompiled prelude and the runtime, which every compile uses, stay.
  for (const std::string& name : artefacts) EXPECT_TRUE(exists(dir() + "/" + name)) << name;

  // 1 is loaded (from its entry) while it is the least recently used: 3 goes instead, and the
  // loaded kernel still runs.
  auto loaded = compile(store_kernel(1));
  ASSERT_TRUE(loaded.object);
  set_used(1, std::chrono::seconds(300));
  set_used(3, std::chrono::seconds(100));
  build(4);
  EXPECT_TRUE(present(1));
  EXPECT_FALSE(present(3));
  EXPECT_TRUE(present(4));
  float x = 0;
  EXPECT_EQ(standalone::run(*loaded.object->find("k"), {&x}, 1, 1), "");
  EXPECT_EQ(x, 1);
  // Once it is unloaded it may go.
  loaded.object.reset();
  set_used(4, std::chrono::seconds(100));
  build(5);
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(4));
  EXPECT_TRUE(present(5));
}

TEST_F(shader_cache, the_limit_takes_bytes_with_a_binary_multiple_and_reports_anything_else) {
  struct restore {
    ~restore() { unsetenv("SOFTMETAL_CACHE_BYTES"); }
  } restore_limit;
  using softmetal::compiler::cache_limit;
  unsetenv("SOFTMETAL_CACHE_BYTES");
  EXPECT_EQ(cache_limit(), uint64_t(1) << 30);
  const std::pair<const char*, uint64_t> good[] = {{"1000", 1000}, {"64K", 64 << 10}, {"3M", 3 << 20}, {"2g", uint64_t(2) << 30}};
  for (const auto& [text, bytes] : good) {
    setenv("SOFTMETAL_CACHE_BYTES", text, 1);
    EXPECT_EQ(cache_limit(), bytes) << text;
  }
  testing::internal::CaptureStderr();
  for (const char* text : {"", "0", "-5", "12Q", "1.5G", " 7", "99999999999999999999G"}) {
    setenv("SOFTMETAL_CACHE_BYTES", text, 1);
    EXPECT_EQ(cache_limit(), uint64_t(1) << 30) << text;
    EXPECT_EQ(cache_limit(), uint64_t(1) << 30) << text;  // reported once
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 7) << err;
  EXPECT_NE(err.find("softmetal: SOFTMETAL_CACHE_BYTES=\"12Q\" is not a positive number of bytes"), std::string::npos)
      << err;
}

// A compile that runs past SOFTMETAL_COMPILE_SECONDS is stopped: the compiler and what it started
// are killed and reaped, and the compile fails with a message that names the limit. The compiler
// is a script that hangs on the kernel; the test runs in a process of its own (the compiler's path
// is read once per process).
TEST_F(shader_cache, a_compile_past_its_time_limit_is_stopped_with_everything_it_started) {
  const char* child_mode = std::getenv("SOFTMETAL_TEST_HANGING_COMPILE");
  if (child_mode) {
    write_bytes(dir(), "");  // no cache: only the kernel's compile runs the compiler
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const auto out = softmetal::compiler::compile(store_kernel(7), standalone::services());
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.object);
    EXPECT_NE(out.first_diagnostic.find("ran past the compile limit of 0.5 s (SOFTMETAL_COMPILE_SECONDS) and was "
                                        "stopped"),
              std::string::npos)
        << out.first_diagnostic;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(20));
    // Nothing is left to reap, and the compiler's own child is gone too.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    const std::string grandchild = read_bytes(std::string(child_mode) + "/pid");
    ASSERT_FALSE(grandchild.empty());
    bool running = true;
    for (int i = 0; i < 200 && running; ++i) {
      const std::string stat = read_bytes("/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/stat");
      running = !stat.empty() && stat.find(") Z") == std::string::npos;
      if (running) usleep(10000);
    }
    EXPECT_FALSE(running) << "the compiler's child outlived the stopped compile";
    return;
  }
  // The compiler hangs with its output open, or after closing it (so that only its end is left to
  // wait for).
  for (const char* closing : {"", "exec >/dev/null 2>&1; "}) {
    SCOPED_TRACE(closing);
    const std::string script = cache_home_ + "/hanging-clang";
    write_bytes(script, "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in\n    *kernel.cpp) " + std::string(closing) +
                            "sleep 300 & echo $! > " + cache_home_ +
                            "/pid; wait; exit 1;;\n  esac\ndone\nexec " SOFTMETAL_CLANGXX " \"$@\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    const std::string output = cache_home_ + "/output";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("SOFTMETAL_TEST_HANGING_COMPILE", cache_home_.c_str(), 1);
      setenv("SOFTMETAL_CLANGXX", script.c_str(), 1);
      setenv("SOFTMETAL_COMPILE_SECONDS", "0.5", 1);
      const std::string filter = "--gtest_filter=" + std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                                 "." + testing::UnitTest::GetInstance()->current_test_info()->name();
      execl("/proc/self/exe", "test", filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    const bool ended = ended_within(pid, 60, status);
    EXPECT_TRUE(ended) << "the compile was not stopped within a minute";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_bytes(output);
  }
}
