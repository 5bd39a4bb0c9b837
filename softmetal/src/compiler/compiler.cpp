#include "compiler/compiler.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <cryptopp/sha.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "compiler/cache_bound.hpp"
#include "compiler/locations.hpp"
#include "compiler/rewrite.hpp"
#include "compiler/settings.hpp"
#include "softmetal/compiler_hooks.hpp"

extern char** environ;

namespace softmetal {
extern const char kernel_abi_version[];
}

namespace softmetal::compiler {
namespace {

std::atomic<uint64_t> compiler_runs{0};
std::atomic<uint64_t> cache_hits{0};
std::atomic<bool> unchecked_access{false};

#if defined(__x86_64__)
// The register state the system saves (XCR0) into xcr0; false when it says none (no OSXSAVE).
bool saved_register_state(uint64_t& xcr0) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  if (!(c & (1u << 27))) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  xcr0 = (uint64_t(hi) << 32) | lo;
  return true;
}

// Whether the vector loops clang builds for this processor store under a mask with the AVX2
// masked move, and that move is slow: AMD's processors without AVX-512, where the masked move to
// memory is microcode, several times the cost of the stores it stands for, while clang's cost
// model counts it as a store. A loop that stores on one side of an if only (a compare and swap,
// an update of some elements) ran slower as such a vector loop than as a plain one: 1.6x in a
// bitonic sort's steps. Processors with AVX-512 mask their stores with its mask registers.
bool slow_masked_stores() {
  unsigned max = 0, a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, max, b, c, d);
  const bool amd = b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u;  // "AuthenticAMD"
  if (!amd) return false;
  uint64_t xcr0 = 0;
  if (max < 7 || !saved_register_state(xcr0)) return true;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx512 = (b & (1u << 16)) && (xcr0 & 0xe6u) == 0xe6u;  // AVX-512F, its registers saved
  return !avx512;
}
#endif

// The flags of every kernel compile: IEEE arithmetic (no fast-math, no contraction), integer
// division faults reported through the kernel's own handlers, no alias-based optimisation (kernels
// read memory through pointers of other types), stack probes (no frame skips the guard region
// below a kernel thread's stack). The address spaces of the kernel header are
// clang's SYCL language address spaces, which only its SYCL device mode lets the default space
// contain (class objects then copy across spaces); no SYCL kernel is ever declared, so that
// mode's rules for kernel code never apply. Half is a native arithmetic type, so every half
// operation rounds its result to half (as storage-only half, a*b+c would round once at the end).
// Code is built for this machine's instruction set (the cache key holds what the processor
// offers; with contraction off the results are the same bits on every x86-64), but for the
// native half instructions: clang 14 folds a spilled half into a compare by swapping its operands
// without swapping the comparison (|x| <= 65504 became 65504 <= |x| in isnormal under register
// pressure). Without them each half operation goes through float and is rounded to half, which
// gives the same bits. Where stores under a mask are slow (above), no vector loop is made of a
// loop that stores conditionally.
std::vector<std::string> compile_flags() {
  std::vector<std::string> flags = {
      "-x", "c++", "-std=c++17", "-O2", "-fPIC", "-g0", "-fno-exceptions", "-fno-rtti",
      "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-fwrapv", "-fno-strict-aliasing",
      "-fsanitize=integer-divide-by-zero,signed-integer-overflow", "-fno-sanitize-recover=all",
      "-fstack-clash-protection",
      "-fvisibility=hidden", "-Xclang", "-fallow-half-arguments-and-returns",
      "-Xclang", "-fnative-half-type",
      "-Xclang", "-fsycl-is-device", "-w", "-I" + kernel_include_dir()};
#if defined(__x86_64__)
  flags.push_back("-march=native");
  flags.push_back("-mno-avx512fp16");
  static const bool slow_masked = slow_masked_stores();
  if (slow_masked) {
    // Conditional stores keep their branch: the loop around them stays a plain loop.
    flags.push_back("-mllvm");
    flags.push_back("-enable-cond-stores-vec=false");
  }
#endif
  return flags;
}

// The link of a kernel object: a shared object whose every symbol resolves against the libraries
// named after its objects: the C and math libraries and the compiler's static support library.
// Kernels need nothing of the C++ library nor of the shared support library (unwinding), whose
// reading was most of the link's time. The compiler driver is asked once for its linker command
// with these flags; the linker is then run directly.
const std::vector<std::string>& link_flags() {
  static const std::vector<std::string> flags = {"-shared", "-nodefaultlibs", "-Wl,-z,defs"};
  return flags;
}

const std::vector<std::string>& link_libraries() {
  static const std::vector<std::string> libraries = {"-lm", "-lc", "-lgcc"};
  return libraries;
}

// The header every kernel text starts with; it is precompiled once per cache (kept_artefact below).
constexpr char kernel_prelude[] = "metal_stdlib";

// The SHA-256 digest of size bytes at data: 32 bytes.
std::string sha256(const char* data, size_t size) {
  CryptoPP::SHA256 hash;
  std::string out(CryptoPP::SHA256::DIGESTSIZE, '\0');
  hash.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&out[0]), reinterpret_cast<const CryptoPP::byte*>(data),
                       size);
  return out;
}

std::string sha256_hex(const std::string& data) {
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : sha256(data.data(), data.size())) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

struct run_result {
  bool started = false;
  int status = -1;  // exit status, -1 if killed or not started
  bool stopped = false;  // ran past the compile limit and was killed
  std::string output;
};

// The child side of run_program, between vfork and exec: system calls only. The program dies with
// the thread that started it (which waits for it), so a killed process leaves no compiler behind;
// it leads a process group of its own, so that a compile stopped at its limit ends with everything
// it started.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, pid_t parent, int out, int in, int report) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent && setpgid(0, 0) == 0 && dup2(out, 1) == 1 &&
      dup2(out, 2) == 2 && dup2(in, 0) == 0)
    execve(argv[0], argv, envp);
  const int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

// Runs a program with an argument vector (no shell), capturing standard output and error. With a
// work directory the program's temporary files go there (TMPDIR), so that they leave with it, also
// when this process is killed mid-compile.
run_result run_program(const std::vector<std::string>& args, const std::string& work_directory = {}) {
  run_result r;
  int fds[2], report[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    close(fds[0]), close(fds[1]);
    return r;
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string tmpdir = "TMPDIR=" + work_directory;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (work_directory.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
  if (!work_directory.empty()) envp.push_back(const_cast<char*>(tmpdir.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = in < 0 ? -1 : vfork();
  if (pid == 0) exec_child(argv.data(), envp.data(), parent, fds[1], in, report[1]);
  const int spawn_error = pid < 0 ? errno : 0;
  close(fds[1]);
  close(report[1]);
  if (in >= 0) close(in);
  int exec_error = 0;
  if (pid > 0) {
    ssize_t got;
    while ((got = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got != ssize_t(sizeof exec_error)) exec_error = 0;
  }
  close(report[0]);
  if (pid < 0 || exec_error != 0) {
    close(fds[0]);
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    r.output = "cannot start " + args[0] + ": " + std::strerror(pid < 0 ? spawn_error : exec_error);
    return r;
  }
  r.started = true;
  const std::chrono::milliseconds limit = compile_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto stop = [&] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    r.stopped = true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", double(limit.count()) / 1000);
    r.output += "\nkernel compiler: " + args[0] + " ran past the compile limit of " + seconds +
                " s (SOFTMETAL_COMPILE_SECONDS) and was stopped.\n";
  };
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable = {fds[0], POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : poll(&readable, 1, int(std::min<int64_t>(left.count() + 1, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      stop();
      break;
    }
    const ssize_t got = ready < 0 ? -1 : read(fds[0], buf, sizeof buf);
    if (got > 0) {
      r.output.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  bool reaped = false;
  // A compiler that closed its output may still run: the limit holds for its end too.
  while (!r.stopped) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) reaped = true;
    if (ended != 0 && !(ended < 0 && errno == EINTR)) break;
    if (ended < 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status) && !r.stopped)
    r.output += "\ncompiler ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  return r;
}

// True the first time the process asks about `what`.
bool first_time(const std::string& what) {
  static std::mutex* const mutex = new std::mutex;
  static std::set<std::string>* const seen = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  return seen->insert(what).second;
}

// Why the directory at path is no safe shader cache: empty when it is a real directory of this
// user that nobody else may write to.
std::string unsafe_directory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if (st.st_mode & 022) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::string("others may write to it, mode ") + mode;
  }
  return {};
}

// The per-user cache directory, or empty when there is none that is safe to use. An unsafe one
// is reported once on standard error; kernels are then compiled in private work directories.
std::string cache_directory() {
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
    mkdir(base.c_str(), 0700);
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] == '/' ? home : "";
    if (h.empty()) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/')
        h = found->pw_dir;
    }
    if (h.empty()) return {};
    base = h + "/.cache";
    mkdir(base.c_str(), 0700);
  }
  const std::string dir = base + "/softmetal";
  mkdir(dir.c_str(), 0700);
  const std::string why = unsafe_directory(dir);
  if (why.empty()) return dir;
  if (first_time("unsafe cache " + dir + "\n" + why))
    std::fprintf(stderr,
                 "softmetal: not using the shader cache directory %s (%s); kernels are compiled in a "
                 "private temporary directory\n",
                 dir.c_str(), why.c_str());
  return {};
}

std::string temp_base() {
  const char* t = std::getenv("TMPDIR");
  return t && t[0] == '/' ? t : "/tmp";
}

// A work directory of this compile: "softmetal-<pid>-<n>-XXXXXX", a name this process never uses
// twice (a loaded object keeps the name it was loaded under).
std::string private_temp_directory() {
  static std::atomic<uint64_t> counter{0};
  std::string pattern = temp_base() + "/softmetal-" + std::to_string(getpid()) + "-" +
                        std::to_string(counter++) + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rng() % 1000000000);
}

// ---- leftovers of processes that ended while they compiled ----------------------------------
// Temporary cache entries (".tmp-<pid>-...", earlier ".tmp-<16 hex digits>-<pid>-...") and work
// directories ("softmetal-<pid>-..." in the temporary directory) name the process that made them.
// The first compile of a process removes those of processes that are gone (once they are a
// minute old: a process of another pid namespace may share the directory) and any a day old.

// Skips the decimal number at the start of s and the '-' after it; false if there is none.
// *value: the number, if it has at most 9 digits (a process id), else -1.
bool skip_number(const char*& s, long* value = nullptr) {
  const size_t digits = std::strspn(s, "0123456789");
  if (digits == 0 || s[digits] != '-') return false;
  if (value) *value = digits <= 9 ? std::atol(s) : -1;
  s += digits + 1;
  return true;
}

// Whether a file of this user whose name says it was made by process pid is left over.
bool leftover(const struct stat& st, long pid) {
  if (pid <= 0 || st.st_uid != geteuid()) return false;
  const time_t now = time(nullptr);
  if (st.st_mtime < now - 24 * 3600) return true;
  if (st.st_mtime > now - 60 || pid == long(getpid())) return false;
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Calls remove(directory fd, name, stat) for every name of the directory with the prefix.
template <typename F>
void for_each_named(int at, const std::string& dir, const char* prefix, F remove) {
  const int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  const size_t n = std::strlen(prefix);
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix, n) == 0) names.push_back(e->d_name);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) remove(fd, name, st);
  }
  closedir(d);
}

template <class F>
void for_each_named(const std::string& dir, const char* prefix, F remove) {
  for_each_named(AT_FDCWD, dir, prefix, remove);
}

void remove_leftover_entries(const std::string& cache) {
  for_each_named(cache, ".tmp-", [](int dir, const std::string& name, const struct stat& st) {
    const char* pid = name.c_str() + 5;
    if (std::strspn(pid, "0123456789abcdef") == 16 && pid[16] == '-') pid += 17;
    long id = 0;
    if (S_ISREG(st.st_mode) && skip_number(pid, &id) && leftover(st, id)) unlinkat(dir, name.c_str(), 0);
  });
}

bool six_alnum(const char* s) {
  static const char* const alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return std::strspn(s, alnum) >= 6;
}

// Only names this file makes ("softmetal-<pid>-<n>-XXXXXX"), and only with the files it and the
// compiler put there (the driver's intermediate object "kernel-XXXXXX.o", the compiler's partial
// outputs "kernel-<8 hex digits>.o.tmp", ".pch.tmp" and ".rto.tmp"): anything else in one keeps it.
void remove_leftover_work_directories(const std::string& tmp) {
  for_each_named(tmp, "softmetal-", [](int dir, const std::string& name, const struct stat& st) {
    const char* rest = name.c_str() + 10;
    long pid = 0;
    if (!skip_number(rest, &pid) || !skip_number(rest)) return;
    if (std::strlen(rest) != 6 || !six_alnum(rest)) return;
    if (!S_ISDIR(st.st_mode) || !leftover(st, pid)) return;
    for_each_named(dir, name, "kernel", [](int work, const std::string& file, const struct stat& fst) {
      const bool intermediate = file.size() == 15 && file[6] == '-' && six_alnum(file.c_str() + 7) &&
                                file.compare(13, 2, ".o") == 0;
      const bool partial = file.size() > 15 && file[6] == '-' &&
                           std::strspn(file.c_str() + 7, "0123456789abcdef") == 8 &&
                           (file.compare(15, std::string::npos, ".o.tmp") == 0 ||
                            file.compare(15, std::string::npos, ".pch.tmp") == 0 ||
                            file.compare(15, std::string::npos, ".rto.tmp") == 0);
      const bool own = file == "kernel.cpp" || file == "kernel.pch" || file == "kernel.rto" || file == "kernel.o" ||
                       file == "kernel.so";
      if (S_ISREG(fst.st_mode) && (own || intermediate || partial))
        unlinkat(work, file.c_str(), 0);
    });
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  });
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return close(fd) == 0;
}

// Reads the whole file at path into out; false if it cannot be read.
bool read_file(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    out.append(buf, size_t(got));
  }
  close(fd);
  return true;
}

// ---- what the compiler says about itself -----------------------------------------------------
// Running the compiler driver costs more than the rest of a device's creation, so what it says
// about itself (`clang++ --version`, its linker command) is kept in the shader cache directory:
// a file of a stamp of the compiler file (path, size, modification time, and whatever else the
// text depends on), the text, and the SHA-256 of both (64 hex digits and a newline). A file that
// is not this user's, is damaged or has another stamp is ignored and written anew.

constexpr char version_file[] = "compiler-version";
constexpr char version_magic[] = "softmetal compiler version1\n";
constexpr char linker_file[] = "compiler-linker";
constexpr char linker_magic[] = "softmetal linker command1\n";
constexpr off_t max_version_size = 64 * 1024;

std::string compiler_stamp(const char* magic, const std::string& path, const struct stat& st) {
  return magic + path + "\n" + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// Reads size bytes of fd into text; false if the file ends early or a read fails.
bool read_all(int fd, size_t size, std::string& text) {
  text.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, &text[done], size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// The text of the version file at path if it is a regular file of this user with that stamp.
bool read_version_file(const std::string& path, const std::string& stamp, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= max_version_size;
  if (ok) ok = read_all(fd, size_t(st.st_size), bytes);
  close(fd);
  if (!ok || bytes.size() < stamp.size() + 65 || bytes.back() != '\n') return false;
  const std::string body = bytes.substr(0, bytes.size() - 65);
  if (bytes.compare(body.size(), 64, sha256_hex(body)) != 0 || body.compare(0, stamp.size(), stamp) != 0)
    return false;
  text = body.substr(stamp.size());
  return true;
}

// The text kept as `name` (stamp: magic, the compiler file and `also`), or what `make` says when
// there is none; what make says is kept when it returns true.
template <typename F>
std::string kept_compiler_text(const char* name, const char* magic, const std::string& also, F make) {
  const std::string& path = clangxx_path();
  struct stat st {};
  const std::string cache = stat(path.c_str(), &st) == 0 ? cache_directory() : std::string();
  const std::string stamp = cache.empty() ? std::string() : compiler_stamp(magic, path, st) + also;
  const std::string file = cache + "/" + name;
  std::string text;
  if (!cache.empty() && read_version_file(file, stamp, text)) return text;
  const bool keep = make(text);
  if (!cache.empty() && keep && text.size() < size_t(max_version_size) / 2) {
    const std::string body = stamp + text;
    const std::string tmp = cache + "/.tmp-" + unique_suffix() + ".version";
    if (!write_file(tmp, body + sha256_hex(body) + "\n") || rename(tmp.c_str(), file.c_str()) != 0)
      unlink(tmp.c_str());
  }
  return text;
}

}  // namespace

std::string compiler_version() {
  return kept_compiler_text(version_file, version_magic, "", [](std::string& text) {
    const run_result r = run_program({clangxx_path(), "--version"});
    text = r.output;
    return r.started && r.status == 0;
  });
}

namespace {

// The arguments of one job line of `clang++ -###`: double-quoted, with backslash escapes.
bool parse_job_line(const std::string& line, std::vector<std::string>& args) {
  args.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    if (line[i] != '"') return false;
    std::string arg;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      arg += line[i];
    }
    if (i == line.size()) return false;
    ++i;
    args.push_back(arg);
  }
  return !args.empty();
}

constexpr char object_placeholder[] = "@softmetal-object@";
constexpr char library_placeholder[] = "@softmetal-library@";

// The kept linker command, or the driver's answer for these paths of object and library.
std::string ask_linker_command(const std::string& object, const std::string& library) {
  const char* library_path = std::getenv("LIBRARY_PATH");
  const char* compiler_path = std::getenv("COMPILER_PATH");
  // The command answers the flags and libraries too: a kept one of other flags is asked anew.
  std::string also = std::string("LIBRARY_PATH=") + (library_path ? library_path : "") +
                     "\nCOMPILER_PATH=" + (compiler_path ? compiler_path : "") + "\n";
  for (const auto& f : link_flags()) also += f + " ";
  for (const auto& f : link_libraries()) also += f + " ";
  also += "\n";
  const std::string work = object.substr(0, object.rfind('/'));
  // The gold linker, where the driver has it, links a kernel in two thirds of the default
  // linker's time; the objects behave the same.
  const auto ask = [&](std::string& out, bool gold) {
    std::vector<std::string> args = {clangxx_path(), "-###"};
    if (gold) args.push_back("-fuse-ld=gold");
    args.insert(args.end(), link_flags().begin(), link_flags().end());
    args.insert(args.end(), {"-o", library, object});
    args.insert(args.end(), link_libraries().begin(), link_libraries().end());
    const run_result r = run_program(args, work);
    if (!r.started || r.status != 0) return false;
    std::istringstream lines(r.output);
    std::string line;
    std::vector<std::string> job;
    int jobs = 0;
    while (std::getline(lines, line))
      if (line.compare(0, 2, " \"") == 0 && ++jobs == 1 && !parse_job_line(line, job)) return false;
    if (jobs != 1 || job.empty() || job[0].empty() || job[0][0] != '/') return false;
    int found = 0;
    std::string command;
    for (std::string& a : job) {
      if (a.find('\n') != std::string::npos) return false;
      if (a == object) a = object_placeholder, found += 1;
      if (a == library) a = library_placeholder, found += 2;
      command += a + "\n";
    }
    if (found == 3) out = command;
    return found == 3;
  };
  return kept_compiler_text(linker_file, linker_magic, also,
                            [&](std::string& out) { return ask(out, true) || ask(out, false); });
}

// The linker command the compiler driver runs for link_flags(), one argument a line, the object
// and the library as placeholders; empty when the driver does not say. `work` is a directory of
// this compile with the (possibly empty) object file "kernel.o": the driver wants its input to exist.
// Asked once per process and cache directory.
std::vector<std::string> linker_command(const std::string& work) {
  static std::mutex* const mutex = new std::mutex;
  static std::string* const known = new std::string;
  static std::string* const asked_for = new std::string;
  static bool asked_once = false;
  const std::string object = work + "/kernel.o", library = work + "/kernel.so", cache = cache_directory();
  std::unique_lock<std::mutex> lock(*mutex);
  if (!asked_once || *asked_for != cache) *known = ask_linker_command(object, library), *asked_for = cache, asked_once = true;
  const std::string text = *known;
  lock.unlock();
  std::vector<std::string> command;
  std::istringstream lines(text);
  std::string arg;
  bool object_seen = false, library_seen = false;
  while (std::getline(lines, arg)) {
    if (arg == object_placeholder) arg = object, object_seen = true;
    if (arg == library_placeholder) arg = library, library_seen = true;
    command.push_back(arg);
  }
  if (command.empty() || command[0].empty() || command[0][0] != '/' || !object_seen || !library_seen) return {};
  return command;
}

// What the compiler's -march=native reads of this machine: the processor's identification, its
// instruction-set bits and the register state the system saves. Part of the cache key, so that a
// cache directory that machines with other processors share never hands one code the other built.
std::string host_instruction_set() {
  std::string id;
#if defined(__x86_64__)
  auto add = [&id](unsigned leaf, unsigned sub, unsigned want) {
    unsigned r[4] = {0, 0, 0, 0};
    __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
    char text[64];
    for (int i = 0; i < 4; ++i)
      if (want & (1u << i)) {
        std::snprintf(text, sizeof text, " %x.%x.%d=%08x", leaf, sub, i, r[i]);
        id += text;
      }
  };
  unsigned max = 0, ext = 0, b = 0, c = 0, d = 0;
  __cpuid(0, max, b, c, d);
  add(0, 0, 0xf);        // highest leaf, vendor
  if (max >= 1) add(1, 0, 0xd);  // family, model and stepping; features (not the core's own id)
  if (max >= 7) add(7, 0, 0xe), add(7, 1, 0x1);
  if (max >= 0xd) add(0xd, 1, 0x1);
  if (max >= 0x14) add(0x14, 0, 0x2);
  if (max >= 0x19) add(0x19, 0, 0x2);
  __cpuid(0x80000000, ext, b, c, d);
  add(0x80000000, 0, 0x1);
  if (ext >= 0x80000001) add(0x80000001, 0, 0xc);
  if (ext >= 0x80000008) add(0x80000008, 0, 0x2);
  // The extended registers the system saves, when it says.
  if (uint64_t xcr0 = 0; saved_register_state(xcr0)) {
    char text[64];
    std::snprintf(text, sizeof text, " xcr0=%08x%08x", unsigned(xcr0 >> 32), unsigned(xcr0));
    id += text;
  }
#endif
  return id;
}

// What makes a cached object valid: the kernel headers' names and text (every file of the kernel
// header directory, so that no header can be left out), the ABI version, the compiler, the flags
// and the instruction set they build for. Computed once per process.
const std::string& cache_identity() {
  static const std::string identity = [] {
    std::string id = std::string("softmetal kernel object\n") + kernel_abi_version + "\n";
    for (const std::string& h : kernel_header_names()) {
      std::ifstream in(kernel_include_dir() + "/" + h, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      id += h + " " + sha256_hex(text.str()) + "\n";
    }
    id += clangxx_path() + "\n" + compiler_version() + "\n";
    struct stat st {};
    if (stat(clangxx_path().c_str(), &st) == 0)
      id += std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n";
    for (const auto& f : compile_flags()) id += f + "\n";
    for (const auto& f : link_flags()) id += f + "\n";
    for (const auto& f : link_libraries()) id += f + "\n";
    id += std::string("prelude ") + kernel_prelude + "\n" + "instruction set" + host_instruction_set() + "\n";
    return id;
  }();
  return identity;
}

// ---- shader cache entries --------------------------------------------------------------------
// An entry "<key>.smk" is the kernel object as the compiler wrote it, followed by a trailer: the
// magic text, the key it was built from (64 hex digits), the object's length (8 bytes, little
// endian) and the object's SHA-256 (32 bytes). An entry is read and checked before it is mapped:
// one that is truncated, damaged or built from another key is removed and rebuilt. Objects of the
// earlier format ("<key>.so", no trailer) are never read.

constexpr char entry_suffix[] = ".smk";
constexpr char entry_magic[] = "softmetal entry1";
constexpr size_t magic_size = sizeof entry_magic - 1, key_size = 64, digest_size = 32;
constexpr size_t trailer_size = magic_size + key_size + 8 + digest_size;
constexpr off_t max_entry_size = off_t(1) << 30;

std::string entry_trailer(const std::string& key, const std::string& object) {
  std::string t(entry_magic, magic_size);
  t += key;
  for (int i = 0; i < 8; ++i) t += char(uint64_t(object.size()) >> (8 * i) & 0xff);
  t += sha256(object.data(), object.size());
  return t;
}

// unreadable: the entry could not be opened for a reason of this process (no file descriptor
// left, no permission): it may be sound, so it is neither used nor removed.
enum class entry_state { missing, valid, invalid, unreadable };

// Checks the entry at path against key without mapping it; *checked: the file that was checked,
// *content (if given): its bytes without the trailer.
entry_state check_entry(const std::string& path, const std::string& key, struct stat* checked,
                        std::string* content = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return entry_state::missing;
    return errno == ELOOP ? entry_state::invalid : entry_state::unreadable;  // ELOOP: a link
  }
  struct stat& st = *checked;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_size >= off_t(trailer_size) && st.st_size <= max_entry_size;
  if (ok) ok = read_all(fd, size_t(st.st_size), text);
  close(fd);
  if (!ok) return entry_state::invalid;
  const size_t length = text.size() - trailer_size;
  const std::string expected = std::string(entry_magic, magic_size) + key;
  const char* t = text.data() + length;
  uint64_t recorded = 0;
  for (int i = 0; i < 8; ++i) recorded |= uint64_t(static_cast<unsigned char>(t[magic_size + key_size + i])) << (8 * i);
  if (std::memcmp(t, expected.data(), magic_size + key_size) != 0 || recorded != length ||
      std::memcmp(t + magic_size + key_size + 8, sha256(text.data(), length).data(), digest_size) != 0)
    return entry_state::invalid;
  if (content) *content = text.substr(0, length);
  return entry_state::valid;
}

// Loads a kernel object and finds its entry points; null if anything is missing. With `checked`,
// the file at path must still be the one checked once it is loaded; *replaced says it was not.
std::shared_ptr<kernel_object> load(const std::string& path, const std::vector<kernel_info>& kernels,
                                    const sm_services* services, std::string& error,
                                    const struct stat* checked = nullptr, bool* replaced = nullptr) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    error = e ? e : "dlopen failed";
    return nullptr;
  }
  if (checked) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_dev != checked->st_dev || now.st_ino != checked->st_ino) {
      dlclose(handle);
      error = "kernel object " + path + " was replaced while it was loaded";
      *replaced = true;
      return nullptr;
    }
  }
  auto* slot = static_cast<const sm_services**>(dlsym(handle, "__softmetal_services"));
  std::vector<kernel_entry> entries;
  bool complete = slot != nullptr;
  for (const auto& k : kernels) {
    const std::string sym = "__softmetal_launch_" + k.name;
    void* f = complete ? dlsym(handle, sym.c_str()) : nullptr;
    if (!f) {
      complete = false;
      break;
    }
    const auto* info = static_cast<const sm_kernel_info*>(dlsym(handle, ("__softmetal_info_" + k.name).c_str()));
    if (!info) {
      complete = false;
      break;
    }
    kernel_entry e;
    e.name = k.name;
    e.launch = reinterpret_cast<sm_launcher>(f);
    e.needs_fibers = k.needs_fibers;
    e.lanes = k.lanes;
    e.memory = *info;
    entries.push_back(std::move(e));
  }
  if (!complete) {
    dlclose(handle);
    error = "kernel object " + path + " lacks its entry points";
    return nullptr;
  }
  auto object = std::make_shared<kernel_object>(handle, slot, std::move(entries));
  if (services) object->set_services(services);
  return object;
}

// The first error of the compiler's output; for a failed link the linker's first complaint rather
// than the driver's summary line.
std::string first_diagnostic(const std::string& output) {
  std::istringstream in(output);
  std::string line, first_nonempty, linker, summary;
  while (std::getline(in, line)) {
    if (first_nonempty.empty() && !line.empty()) first_nonempty = line;
    if (line.find("linker command failed") != std::string::npos) {
      if (summary.empty()) summary = line;
      continue;
    }
    if (line.find("error:") != std::string::npos) return line;
    if (linker.empty() && line.find("undefined reference") != std::string::npos) linker = line;
  }
  if (!linker.empty()) return linker;
  if (!summary.empty()) return summary;
  return first_nonempty.empty() ? std::string("kernel compilation failed") : first_nonempty;
}

std::string last_line(const std::string& output) {
  const size_t end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const size_t begin = output.rfind('\n', end);
  return output.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

void remove_tree(const std::string& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
}

// ---- the precompiled prelude and the kernel runtime ------------------------------------------
// Two artefacts every kernel uses are built once per cache directory: the prelude every kernel
// text includes, precompiled ("<key>.smh"), and the kernel runtime compiled to an object that
// every kernel object is linked with ("<key>.smo"); key: the kernel objects' identity and what the
// artefact is. They are kept in the format of kernel entries, checked when they are read and
// rebuilt when they are damaged. A process reads or builds each once and writes the checked bytes
// into each compile's own work directory, so that the compiler and the linker never read a file
// that can change under them. Without a cache directory kernels include the prelude's and the
// runtime's text, as they do when the compiler or the linker refuses the built form.

struct kept_artefact {
  kept_artefact(const char* what_, const char* suffix_, const char* file_) : what(what_), suffix(suffix_), file(file_) {}
  const char* const what;    // part of its key
  const char* const suffix;  // of its entry in the cache directory
  const char* const file;    // its name in a work directory
  std::mutex mutex;
  std::string cache;  // read or built once per process for this cache directory
  std::string bytes;  // empty: there is none
  std::string path;   // its entry in the cache directory
};

constexpr char prelude_pch[] = "kernel.pch";
constexpr char runtime_object[] = "kernel.rto";
constexpr char runtime_source[] = "softmetal_runtime";

kept_artefact& process_prelude() {
  static kept_artefact* const prelude = new kept_artefact("precompiled prelude", ".smh", prelude_pch);
  return *prelude;
}

kept_artefact& process_runtime() {
  static kept_artefact* const runtime = new kept_artefact("kernel runtime", ".smo", runtime_object);
  return *runtime;
}

// What the compiler is asked to build the artefact from, after the kernels' flags (part of its key).
// The compiler checks the prelude's files by size only: their text is part of the key. The
// templates the prelude uses are instantiated in its precompiled form rather than in every kernel.
std::vector<std::string> artefact_input(const kept_artefact& a) {
  if (&a == &process_prelude())
    return {"-Xclang", "-fno-pch-timestamp", "-fpch-instantiate-templates", "-x", "c++-header",
            kernel_include_dir() + "/" + kernel_prelude};
  return {"-c", kernel_include_dir() + "/" + runtime_source};
}

// Puts the artefact into the work directory under its file name; false if there is none.
bool place_artefact(kept_artefact& a, const std::string& cache, const std::string& work) {
  if (cache.empty()) return false;
  std::lock_guard<std::mutex> lock(a.mutex);
  const std::string out = work + "/" + a.file;
  if (a.cache == cache) {
    // Every compile uses it: it stays among the most recently used entries.
    if (!a.bytes.empty()) touch_entry(a.path);
    return !a.bytes.empty() && write_file(out, a.bytes);
  }
  a.cache = cache;
  a.bytes.clear();
  std::string id = cache_identity() + "\n" + a.what + "\n";
  for (const std::string& arg : artefact_input(a)) id += arg + "\n";
  const std::string key = sha256_hex(id);
  a.path = cache + "/" + key + a.suffix;
  struct stat checked {};
  const entry_state state = check_entry(a.path, key, &checked, &a.bytes);
  if (state == entry_state::valid) {
    touch_entry(a.path);
    return write_file(out, a.bytes);
  }
  if (state == entry_state::invalid) unlink(a.path.c_str());
  std::vector<std::string> args = {clangxx_path()};
  const std::vector<std::string> flags = compile_flags(), input = artefact_input(a);
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-o", out});
  const run_result r = run_program(args, work);
  if (!r.started || r.status != 0 || !read_file(out, a.bytes) || a.bytes.empty()) {
    a.bytes.clear();
    unlink(out.c_str());
    return false;
  }
  const std::string entry = cache + "/.tmp-" + unique_suffix() + a.suffix;
  if (!write_file(entry, a.bytes + entry_trailer(key, a.bytes)) || rename(entry.c_str(), a.path.c_str()) != 0)
    unlink(entry.c_str());
  return true;
}

// The compiler or the linker refused the artefact: this process uses the text from now on, and
// the entry is built anew by the next process.
void drop_artefact(kept_artefact& a) {
  std::lock_guard<std::mutex> lock(a.mutex);
  a.bytes.clear();
  if (!a.path.empty()) unlink(a.path.c_str());
}

}  // namespace

std::vector<std::string> kernel_header_names() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kernel_include_dir().c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string name = e->d_name;
      struct stat st {};
      if (stat((kernel_include_dir() + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

kernel_object::kernel_object(void* handle, const sm_services** services, std::vector<kernel_entry> kernels)
    : handle_(handle), services_(services), kernels_(std::move(kernels)) {}

kernel_object::~kernel_object() {
  dlclose(handle_);
  if (held_fd_ >= 0) close(held_fd_);
}

const kernel_entry* kernel_object::find(const std::string& name) const {
  for (const auto& k : kernels_)
    if (k.name == name) return &k;
  return nullptr;
}

// SOFTMETAL_FORCE_FIBERS=1 (read at every compile, so that a test may set it between two) gives
// each thread of every kernel compiled from then on a fiber: the form every kernel must also run
// in, for comparing the forms. Unset, empty or 0 leaves the choice to the compiler; anything else
// is reported once and read as 0.
bool fibers_forced() {
  const char* text = std::getenv("SOFTMETAL_FORCE_FIBERS");
  if (text == nullptr || *text == '\0' || std::strcmp(text, "0") == 0) return false;
  if (std::strcmp(text, "1") == 0) return true;
  if (first_time(std::string("force fibers ") + text))
    std::fprintf(stderr, "softmetal: SOFTMETAL_FORCE_FIBERS=\"%s\" is neither 0 nor 1; read as 0\n", text);
  return false;
}

compile_output compile(const std::string& source, const sm_services* services) {
  compile_output out;
  const rewritten_source rw = rewrite_source(source, !unchecked_access.load(), !fibers_forced());
  const std::vector<std::string> flags = compile_flags();
  const std::string key = sha256_hex(cache_identity() + "\n" + rw.text);
  const std::string cache = cache_directory();
  const std::string cached = cache.empty() ? std::string() : cache + "/" + key + entry_suffix;
  const std::string tmp_base = temp_base();
  if (!cache.empty() && first_time("clean " + cache)) remove_leftover_entries(cache);
  if (first_time("clean " + tmp_base)) remove_leftover_work_directories(tmp_base);

  // A file that another process renames over the entry between check and load is checked again.
  // The entry is held (locked shared) from before its check until the object is unloaded, so
  // that the cache's clean-up never removes it meanwhile.
  for (int attempt = 0; !cached.empty() && attempt < 3; ++attempt) {
    const int hold = hold_entry(cached);
    if (hold < 0 && errno == ENOENT) break;
    struct stat checked {}, held {};
    const entry_state state = check_entry(cached, key, &checked);
    if (state == entry_state::missing || state == entry_state::unreadable) {
      if (hold >= 0) close(hold);
      break;
    }
    if (state == entry_state::valid && hold >= 0 &&
        (fstat(hold, &held) != 0 || held.st_ino != checked.st_ino || held.st_dev != checked.st_dev)) {
      close(hold);
      continue;
    }
    if (state == entry_state::valid) {
      std::string error;
      bool replaced = false;
      out.object = load(cached, rw.kernels, services, error, &checked, &replaced);
      if (out.object) {
        if (hold >= 0) {
          touch_entry(hold);
          out.object->hold_file(hold);
        }
        ++cache_hits;
        return out;
      }
      if (hold >= 0) close(hold);
      if (replaced) continue;
    } else if (hold >= 0) {
      close(hold);
    }
    unlink(cached.c_str());  // unusable entry: rebuilt below
    break;
  }

  const std::string tmp = private_temp_directory();
  if (tmp.empty()) {
    out.first_diagnostic = "kernel compiler: cannot create a temporary directory";
    out.full_output = out.first_diagnostic + ": " + std::strerror(errno);
    return out;
  }
  const std::vector<std::string> files = {"kernel.cpp", prelude_pch, runtime_object, "kernel.o", "kernel.so"};
  const std::string src_path = tmp + "/kernel.cpp";
  const std::string pch_path = tmp + "/" + prelude_pch;
  const std::string runtime_path = tmp + "/" + runtime_object;
  const std::string object_path = tmp + "/kernel.o";
  const std::string obj_path = tmp + "/kernel.so";
  if (!write_file(src_path, rw.text) || !write_file(object_path, "")) {
    out.first_diagnostic = "kernel compiler: cannot write the kernel source";
    out.full_output = out.first_diagnostic;
    remove_tree(tmp, files);
    return out;
  }

  // Compiled to an object, then linked with the runtime object by running the driver's linker
  // command (asked once); if the driver does not say how it links, it compiles and links in one
  // run.
  ++compiler_runs;
  const std::vector<std::string> linker = linker_command(tmp);
  bool precompiled = place_artefact(process_prelude(), cache, tmp);
  bool runtime = place_artefact(process_runtime(), cache, tmp);
  const auto compile_args = [&] {
    std::vector<std::string> args = {clangxx_path()};
    args.insert(args.end(), flags.begin(), flags.end());
    if (precompiled)
      args.insert(args.end(), {"-include-pch", pch_path});
    else
      args.insert(args.end(), {"-include", kernel_prelude});
    if (!runtime) args.insert(args.end(), {"-include", runtime_source});
    if (linker.empty()) {
      args.insert(args.end(), link_flags().begin(), link_flags().end());
      args.insert(args.end(), {"-o", obj_path, src_path});
      if (runtime) args.insert(args.end(), {"-x", "none", runtime_path});
      args.insert(args.end(), link_libraries().begin(), link_libraries().end());
    } else {
      args.insert(args.end(), {"-c", "-o", object_path, src_path});
    }
    return args;
  };
  const auto link_args = [&] {
    std::vector<std::string> args;
    for (const std::string& a : linker) {
      args.push_back(a);
      if (runtime && a == object_path) args.push_back(runtime_path);
    }
    return args;
  };
  // A complaint that names an artefact and not the kernel's text is the artefact's.
  const auto refused = [](const run_result& r, const std::string& path) {
    return r.started && r.status != 0 && r.output.find(path) != std::string::npos &&
           r.output.find("program_source") == std::string::npos;
  };
  run_result r;
  for (;;) {
    r = run_program(compile_args(), tmp);
    if (precompiled && refused(r, pch_path)) {
      drop_artefact(process_prelude());
      precompiled = false;
      continue;
    }
    if (r.started && r.status == 0 && !linker.empty()) {
      const std::string compiled = r.output;
      r = run_program(link_args(), tmp);
      r.output = compiled + r.output;
    }
    if (runtime && refused(r, runtime_path)) {
      drop_artefact(process_runtime());
      runtime = false;
      continue;
    }
    break;
  }
  if (!r.started || r.status != 0) {
    out.full_output = r.output;
    out.first_diagnostic = r.stopped ? last_line(r.output) : first_diagnostic(r.output);
    remove_tree(tmp, files);
    return out;
  }
  // The new entry is written beside its final name and renamed, so that nobody reads it half
  // written. Without it the kernel still runs: it is loaded from the work directory.
  std::string object;
  if (!cached.empty() && read_file(obj_path, object)) {
    const std::string entry = cache + "/.tmp-" + unique_suffix() + entry_suffix;
    if (!write_file(entry, object + entry_trailer(key, object)) || rename(entry.c_str(), cached.c_str()) != 0)
      unlink(entry.c_str());
    else
      entry_written(cache, key + entry_suffix, object.size() + trailer_size);
  }
  std::string error;
  out.object = load(obj_path, rw.kernels, services, error);
  remove_tree(tmp, files);  // a loaded object stays mapped after its file is gone
  if (!out.object) {
    if (!cached.empty()) unlink(cached.c_str());
    out.first_diagnostic = "kernel compiler: cannot load the kernel object: " + error;
    out.full_output = r.output + out.first_diagnostic;
  }
  return out;
}

}  // namespace softmetal::compiler

namespace softmetal::test {

compiler_counters compiler_stats() {
  compiler_counters c;
  c.compiler_runs = compiler::compiler_runs.load();
  c.cache_hits = compiler::cache_hits.load();
  return c;
}

void set_unchecked_memory_access(bool on) { compiler::unchecked_access = on; }

void reset_compiler_stats() {
  compiler::compiler_runs = 0;
  compiler::cache_hits = 0;
}

}  // namespace softmetal::test
