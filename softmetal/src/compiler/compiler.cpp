#include "compiler/compiler.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <cryptopp/sha.h>

#include "compiler/locations.hpp"
#include "compiler/rewrite.hpp"
#include "softmetal/compiler_hooks.hpp"

extern char** environ;

namespace softmetal {
extern const char kernel_abi_version[];
}

namespace softmetal::compiler {
namespace {

std::atomic<uint64_t> compiler_runs{0};
std::atomic<uint64_t> cache_hits{0};

// The flags of every kernel build: IEEE arithmetic (no fast-math, no contraction), integer
// division faults reported through the kernel's own handlers, no alias-based optimisation (kernels
// read memory through pointers of other types). The address spaces of the kernel header are
// clang's SYCL language address spaces, which only its SYCL device mode lets the default space
// contain (class objects then copy across spaces); no SYCL kernel is ever declared, so that
// mode's rules for kernel code never apply.
std::vector<std::string> compile_flags() {
  return {"-x", "c++", "-std=c++17", "-O2", "-fPIC", "-shared", "-g0", "-fno-exceptions", "-fno-rtti",
          "-fno-fast-math", "-ffp-contract=off", "-fno-math-errno", "-fwrapv", "-fno-strict-aliasing",
          "-fsanitize=integer-divide-by-zero,signed-integer-overflow", "-fno-sanitize-recover=all",
          "-fvisibility=hidden", "-Xclang", "-fallow-half-arguments-and-returns",
          "-Xclang", "-fsycl-is-device", "-w",
          "-Wl,-z,defs", "-I" + kernel_include_dir(), "-include", "metal_stdlib"};
}

std::string sha256_hex(const std::string& data) {
  CryptoPP::SHA256 hash;
  std::string hex;
  CryptoPP::byte out[CryptoPP::SHA256::DIGESTSIZE];
  hash.CalculateDigest(out, reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  static const char* const digits = "0123456789abcdef";
  for (auto b : out) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

struct run_result {
  bool started = false;
  int status = -1;  // exit status, -1 if killed or not started
  std::string output;
};

// Runs a program with an argument vector (no shell), capturing standard output and error.
run_result run_program(const std::vector<std::string>& args) {
  run_result r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.output = "cannot start " + args[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buf, sizeof buf);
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) r.output += "\ncompiler ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  return r;
}

// What makes a cached object valid: the kernel headers' names and text (every file of the kernel
// header directory, so that no header can be left out), the ABI version, the compiler and
// the flags. Computed once per process.
const std::string& cache_identity() {
  static const std::string identity = [] {
    std::string id = std::string("softmetal kernel object\n") + kernel_abi_version + "\n";
    for (const std::string& h : kernel_header_names()) {
      std::ifstream in(kernel_include_dir() + "/" + h, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      id += h + " " + sha256_hex(text.str()) + "\n";
    }
    const run_result version = run_program({clangxx_path(), "--version"});
    id += clangxx_path() + "\n" + version.output + "\n";
    struct stat st {};
    if (stat(clangxx_path().c_str(), &st) == 0)
      id += std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n";
    for (const auto& f : compile_flags()) id += f + "\n";
    return id;
  }();
  return identity;
}

bool owned_private_directory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

// The per-user cache directory, or empty when there is none that is safe to use.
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
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return owned_private_directory(dir) ? dir : std::string();
}

std::string private_temp_directory() {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t && t[0] == '/' ? t : "/tmp") + "/softmetal-XXXXXX";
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

// Loads a kernel object and finds its entry points; null if anything is missing.
std::shared_ptr<kernel_object> load(const std::string& path, const std::vector<kernel_info>& kernels,
                                    const sm_services* services, std::string& error) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    error = e ? e : "dlopen failed";
    return nullptr;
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
    kernel_entry e;
    e.name = k.name;
    e.launch = reinterpret_cast<sm_launcher>(f);
    e.needs_fibers = k.needs_fibers;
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

void remove_tree(const std::string& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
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

kernel_object::~kernel_object() { dlclose(handle_); }

const kernel_entry* kernel_object::find(const std::string& name) const {
  for (const auto& k : kernels_)
    if (k.name == name) return &k;
  return nullptr;
}

compile_output compile(const std::string& source, const sm_services* services) {
  compile_output out;
  const rewritten_source rw = rewrite_source(source);
  const std::vector<std::string> flags = compile_flags();
  const std::string key = sha256_hex(cache_identity() + "\n" + rw.text);
  const std::string cache = cache_directory();
  const std::string cached = cache.empty() ? std::string() : cache + "/" + key + ".so";

  if (!cached.empty()) {
    struct stat st {};
    if (lstat(cached.c_str(), &st) == 0) {
      std::string error;
      if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        out.object = load(cached, rw.kernels, services, error);
        if (out.object) {
          ++cache_hits;
          return out;
        }
      }
      unlink(cached.c_str());  // unusable entry: rebuilt below
    }
  }

  const std::string tmp = private_temp_directory();
  if (tmp.empty()) {
    out.first_diagnostic = "kernel compiler: cannot create a temporary directory";
    out.full_output = out.first_diagnostic + ": " + std::strerror(errno);
    return out;
  }
  std::vector<std::string> files = {"kernel.cpp"};
  const std::string src_path = tmp + "/kernel.cpp";
  if (!write_file(src_path, rw.text)) {
    out.first_diagnostic = "kernel compiler: cannot write the kernel source";
    out.full_output = out.first_diagnostic;
    remove_tree(tmp, files);
    return out;
  }
  const std::string obj_path =
      cached.empty() ? tmp + "/kernel.so" : cache + "/.tmp-" + key.substr(0, 16) + "-" + unique_suffix() + ".so";
  if (cached.empty()) files.push_back("kernel.so");

  std::vector<std::string> args = {clangxx_path()};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-o", obj_path, src_path, "-lm"});
  ++compiler_runs;
  const run_result r = run_program(args);
  if (!r.started || r.status != 0) {
    out.full_output = r.output;
    out.first_diagnostic = first_diagnostic(r.output);
    if (!cached.empty()) unlink(obj_path.c_str());
    remove_tree(tmp, files);
    return out;
  }
  std::string load_path = obj_path;
  if (!cached.empty()) {
    if (rename(obj_path.c_str(), cached.c_str()) == 0) {
      load_path = cached;
    } else {
      unlink(obj_path.c_str());
      out.first_diagnostic = "kernel compiler: cannot store the kernel object";
      out.full_output = out.first_diagnostic + ": " + std::strerror(errno);
      remove_tree(tmp, files);
      return out;
    }
  }
  std::string error;
  out.object = load(load_path, rw.kernels, services, error);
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

void reset_compiler_stats() {
  compiler::compiler_runs = 0;
  compiler::cache_hits = 0;
}

}  // namespace softmetal::test
