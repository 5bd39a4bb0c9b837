#include "bits/env_implbase.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <cryptopp/sha.h>
#include <boost/system/error_code.hpp>

#include "bits/barrier.hpp"
#include "bits/debug.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/lib/fileio.hpp"
#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/device.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/kernel.hpp"
#include "tamrix_bits/memory.hpp"

namespace fs = boost::filesystem;

namespace tamrix {
namespace impl {

template<> std::string tostring<int>(int value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string digest_to_hex(const unsigned char* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  return hex;
}

namespace {

// Name of the password entry of uid; false when there is none.
bool user_name_of(uid_t uid, std::string& name, int& err) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? std::size_t(hint) : 4096);
  for (;;) {
    struct passwd entry, *result = nullptr;
    err = getpwuid_r(uid, &entry, buf.data(), buf.size(), &result);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (!result) {
      if (err == 0) err = ENOENT; // no entry for this id
      return false;
    }
    name = entry.pw_name;
    return true;
  }
}

class fd_guard {
public:
  explicit fd_guard(int fd = -1) : fd_(fd) {}
  ~fd_guard() { if (fd_ >= 0) ::close(fd_); }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
private:
  int fd_;
};

// Why one set-up attempt failed.
struct setup_failure {
  bool failed = false;
  bool foreign_owner = false; // the directory is not owned by the effective user
  fs::path path;
  std::string operation;
  int error = 0;

  void set(const fs::path& p, const char* op, int err) {
    failed = true;
    path = p;
    operation = op;
    error = err;
  }
};

// Opens the directory `name` below dirfd (or the absolute path when dirfd is AT_FDCWD) without
// following a link, and checks that it is a directory owned by the effective user and closed to
// group and others. Only then its mode is set to 0700, through the opened descriptor.
int open_private_dir(int dirfd, const char* name, const fs::path& path, setup_failure& f) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    f.set(path, "open", errno);
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    f.set(path, "stat", errno);
  } else if (!S_ISDIR(info.st_mode)) {
    f.set(path, "stat", ENOTDIR);
  } else if (info.st_uid != geteuid()) {
    f.set(path, "owner check", EPERM);
    f.foreign_owner = true;
  } else if ((info.st_mode & 077) != 0) {
    f.set(path, "permission check: directory is open to group or others", EACCES);
  } else if (::fchmod(fd, S_IRWXU) != 0) {
    f.set(path, "chmod", errno);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// One attempt: make sure the user directory is safe (creating it when absent), then remove a
// left-over process directory and create a fresh one. Nothing below the user directory is touched
// before the user directory has passed its checks.
setup_failure setup_directories(const fs::path& user_dir, const fs::path& process_dir) {
  setup_failure f;
  struct stat info;
  if (::lstat(user_dir.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      f.set(user_dir, "lstat", errno);
      return f;
    }
    // Another process of the user may create it at the same time; the checks below decide.
    if (::mkdir(user_dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      f.set(user_dir, "mkdir", errno);
      return f;
    }
  } else if (S_ISLNK(info.st_mode)) {
    f.set(user_dir, "lstat: directory is a symbolic link", ELOOP);
    return f;
  } else if (!S_ISDIR(info.st_mode)) {
    f.set(user_dir, "lstat", ENOTDIR);
    return f;
  }
  fd_guard user_fd(open_private_dir(AT_FDCWD, user_dir.c_str(), user_dir, f));
  if (user_fd.get() < 0) return f;

  const std::string name = process_dir.filename().string();
  if (::fstatat(user_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    boost::system::error_code ec;
    fs::remove_all(process_dir, ec);
    if (ec) {
      f.set(process_dir, "remove_all", ec.value());
      return f;
    }
  } else if (errno != ENOENT) {
    f.set(process_dir, "lstat", errno);
    return f;
  }
  if (::mkdirat(user_fd.get(), name.c_str(), S_IRWXU) != 0) {
    f.set(process_dir, "mkdir", errno);
    return f;
  }
  fd_guard process_fd(open_private_dir(user_fd.get(), name.c_str(), process_dir, f));
  return f;
}

// The system's temporary directory; an empty TMPDIR means /tmp, as it does for the system's tools.
fs::path system_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir == '\0') return "/tmp";
  return fs::temp_directory_path();
}

} // namespace

tempdir_env::tempdir_env() : fallback_used(false), owner_pid(getpid()) {
  const uid_t euid = geteuid();
  int err = 0;
  if (!user_name_of(euid, user_name, err)) {
    {
      message_stream msg(1);
      msg << "Cannot get user name: " << std::strerror(err);
    }
    throw EX::general();
  }
  try {
    temp_base = system_temp_directory();
    user_dir = temp_base / ("tamrix-" + user_name);
    for (;;) {
      process_dir = user_dir / tostring<int>(int(owner_pid));
      setup_failure f = setup_directories(user_dir, process_dir);
      if (!f.failed) break;
      if (f.foreign_owner) {
        std::cerr << "TAMRIX: Directory " << f.path.string() << " does not belong to user " << user_name
                  << ". trying path " << user_dir.string() << std::endl;
      }
      if (fallback()) continue;
      if (f.foreign_owner) {
        {
          message_stream msg(1);
          msg << "Directory " << f.path.string() << " does not belong to user " << user_name;
        }
        throw EX::general();
      }
      throw fs::filesystem_error("tamrix temporary directory: " + f.operation, f.path,
                                 boost::system::error_code(f.error, boost::system::system_category()));
    }
  } catch (...) {
    // A fallback directory of a failed build would be left behind: nobody removes it at exit.
    if (fallback_used) {
      boost::system::error_code ec;
      fs::remove_all(user_dir, ec);
    }
    try {
      throw;
    } catch (const fs::filesystem_error& e) {
      // The reason reaches the caller's exception, with the variable that chose the place.
      const char* tmpdir = std::getenv("TMPDIR");
      message_stream(1) << "the temporary directory cannot be used (TMPDIR="
                        << (tmpdir ? "'" + std::string(tmpdir) + "'" : std::string("unset"))
                        << "): " << e.what();
      throw EX::general();
    }
  }
}

bool tempdir_env::fallback() {
  if (fallback_used) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    user_dir = temp_base / fs::unique_path("tamrix-%%%%-%%%%-%%%%-%%%%");
    if (::mkdir(user_dir.c_str(), S_IRWXU) == 0) {
      fallback_used = true;
      return true;
    }
    if (errno != EEXIST) {
      throw fs::filesystem_error("boost::filesystem::create_directory", user_dir,
                                 boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  return false;
}

tempdir_env::~tempdir_env() {
  // A forked child that exits must not take its parent's directories along.
  if (getpid() != owner_pid) return;
  try {
    boost::system::error_code ec;
    fs::remove_all(process_dir, ec);
    if (fallback_used) fs::remove_all(user_dir, ec);
  } catch (...) {
  }
}

const tempdir_env& tempdir_env::instance() {
  static tempdir_env env;
  return env;
}

} // namespace impl
} // namespace tamrix

namespace tamrix::impl {

namespace {

using device_lists = std::map<std::uint32_t, std::vector<tamrix_device>>;

// Made on first use; its destructor runs at exit after the exit hook (registered later).
device_lists& cache() {
  static device_lists lists;
  return lists;
}

// At exit, before the cache's destructor and the cleanup walk: waits for and discards the runs of
// every cached device, then releases the cached handles, last first.
void device_exit_hook() {
  device_lists& lists = cache();
  {
    global_lock lock;
    for (auto& [flags, devices] : lists) {
      for (tamrix_device& d : devices) {
        device_runs_wait_all(*d);
        device_runs_clear_all(*d);
      }
    }
  }
  for (auto& [flags, devices] : lists) {
    for (tamrix_device& d : devices) d->listed = false;
    while (!devices.empty()) devices.pop_back();
  }
  lists.clear();
}

std::once_flag exit_hook_once;

}  // namespace

bool device_setup_running = false;

std::string& device_setup_failure() {
  static std::string text;
  return text;
}

const std::map<std::uint32_t, std::vector<tamrix_device>>& cached_device_lists() {
  return cache();
}

const std::vector<tamrix_device>& env_base::get_devices_with(std::uint32_t flags,
                                                             ub_callback_t cb,
                                                             env_base* (*make)(std::uint32_t)) {
  register_exit_cleanup(cb);
  device_lists& lists = cache();
  auto found = lists.find(flags);
  if (found != lists.end()) return found->second;
  std::vector<tamrix_device> devices;
  {
    intrusive_ptr<env_base> environment(make(flags));
    devices = environment->create_devices();
    for (tamrix_device& d : devices) d->listed = true;
    std::call_once(exit_hook_once, [] { std::atexit(device_exit_hook); });
  }
  return lists.emplace(flags, std::move(devices)).first->second;
}

namespace {

constexpr std::uint64_t size_limit = std::uint64_t(1) << 31;  // sizes travel as int32

bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The property file content after the frame: SIMD width, compute units, maximum local size.
struct property_record {
  std::uint32_t warp_size = 0;
  std::uint32_t num_cu = 0;
  std::uint32_t max_local_size = 0;
};

constexpr std::uintmax_t property_file_size = 2 * sizeof(std::int32_t) + sizeof(property_record);
static_assert(property_file_size == 20, "frame and three 32-bit numbers");

// Reads the property file at path into r. False, with the reason in problem, for a file that is
// not a regular file of exactly the expected length with known versions and plausible values: a
// SIMD width the device's largest work-group (max_local, when known) cannot hold would make
// every kernel's default local size too large for the device.
bool read_property_file(const fs::path& path, property_record& r, std::string& problem,
                        std::uint32_t max_local) {
  boost::system::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    problem = ec.message();
    return false;
  }
  if (st.type() != fs::regular_file) {
    problem = "not a regular file";
    return false;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    problem = ec.message();
    return false;
  }
  if (size != property_file_size) {
    problem = "its length is " + std::to_string(size) + " bytes, not " +
              std::to_string(property_file_size);
    return false;
  }
  try {
    ifileio in(path, 0);
    if (in.io_version < 0 || in.version < 0) {
      problem = "unknown version";
      return false;
    }
    in.transfer(r.warp_size);
    in.transfer(r.num_cu);
    in.transfer(r.max_local_size);
    in.close();
  } catch (const fileio_error& e) {
    problem = e.what();
    problem = problem.substr(0, problem.find(':'));  // without the stream's own words
    return false;
  } catch (const std::ios_base::failure&) {
    problem = "it cannot be read";
    return false;
  }
  if (!power_of_two(r.warp_size) || !power_of_two(r.max_local_size) ||
      r.warp_size > r.max_local_size || r.num_cu < 1 ||
      std::uint64_t(r.warp_size) * r.num_cu >= size_limit) {
    problem = "implausible values";
    return false;
  }
  if (max_local != 0 && r.warp_size > max_local) {
    problem = "its SIMD width " + std::to_string(r.warp_size) +
              " exceeds the device's largest work-group of " + std::to_string(max_local) +
              " threads";
    return false;
  }
  return true;
}

// Writes the property file at temp and renames it to path. A write that fails leaves no file.
void write_property_file(const fs::path& temp, const fs::path& path, property_record r) {
  try {
    std::unique_ptr<ofileio> out;
    try {
      out.reset(new ofileio(temp, 0));
    } catch (const std::ios_base::failure&) {
      {
        message_stream msg(1);
        msg << "Cannot open file '" << temp.string() << "'";
      }
      throw EX::general();
    }
    out->transfer(r.warp_size);
    out->transfer(r.num_cu);
    out->transfer(r.max_local_size);
    out->close();  // reports a write that did not reach the file
    // Something else at the path (an empty directory left by hand) makes way for the file.
    boost::system::error_code ec;
    const fs::file_type there = fs::symlink_status(path, ec).type();
    if (there != fs::file_not_found && there != fs::regular_file && there != fs::symlink_file)
      fs::remove(path, ec);
    fs::rename(temp, path);
  } catch (...) {
    boost::system::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
}

cu_test_function& cu_test_hook() {
  static cu_test_function test;
  return test;
}

}  // namespace

std::string device_property_file_name(std::int32_t backend_id, const std::string& name) {
  const std::string key = std::to_string(backend_id) + "_" + name;
  unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const unsigned char*>(key.data()),
                                     key.size());
  return digest_to_hex(digest) + ".info";
}

void set_vendor_flags(tamrix_device_impl& device, const std::string& vendor) {
  std::string text = vendor;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const boost::regex nvidia(".*nvidia.*"), qualcomm(".*qualcomm.*"), intel(".*intel.*"),
      amd_long(".*advanced micro devices.*"), amd(".*amd.*"), vivante(".*vivante.*"),
      arm(".*arm.*");
  if (boost::regex_match(text, nvidia)) {
    device.vendor_nvidia = true;
  } else if (boost::regex_match(text, qualcomm)) {
    device.vendor_qualcomm = true;
  } else if (boost::regex_match(text, intel)) {
    device.vendor_intel = true;
  } else if (boost::regex_match(text, amd_long) || boost::regex_match(text, amd)) {
    device.vendor_amd = true;
    device.vendor_amd2 = true;
  } else if (boost::regex_match(text, vivante)) {
    device.vendor_vivante = true;
  } else if (boost::regex_match(text, arm)) {
    device.vendor_arm = true;
  }
}

void set_derived_sizes(tamrix_device_impl& device) {
  std::uint32_t subthreads = 1;
  std::uint64_t global = std::uint64_t(device.warp_size) * device.num_cu;
  if (device.backend_id == backend_metal) {
    if (device.vendor_intel) subthreads = 2;
  } else if (device.backend_id == 4) {
    global *= 32;
  } else if (device.vendor_intel && !device.vendor_amd) {
    subthreads = 2;
  }
  if (global >= size_limit) {
    {
      message_stream msg(1);
      msg << "Too many compute units: " << device.num_cu << " work-groups of "
          << device.warp_size << " threads make no valid global size.";
    }
    throw EX::general();
  }
  device.num_subthreads = subthreads;
  device.default_local_size = device.warp_size;
  device.default_global_size = static_cast<std::uint32_t>(global);
  if (device.backend_id == 1) return;
  while (device.max_local_size != 0 && global % device.max_local_size != 0 &&
         device.max_local_size >= 2 * std::uint64_t(device.warp_size))
    device.max_local_size /= 2;
}

void init_device_properties(tamrix_device_impl& device, std::uint32_t max_local_size_hint,
                            const std::string& vendor, const std::string& name,
                            const warp_size_source& source) {
  device.vendor = vendor;
  device.name = name;
  std::uint32_t m = 0;
  if (max_local_size_hint) {
    m = 1;
    while (m <= max_local_size_hint / 2) m *= 2;
  }
  device.max_local_size = m;
  const auto c = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(getenv_int("TAMRIX_CU", 0))));
  if (c != 0) device.num_cu = c < 0 ? 0 : static_cast<std::uint32_t>(static_cast<float>(c));
  device.local_mem = 65536;
  set_vendor_flags(device, vendor);

  if (device.backend_id != 1 && device.backend_id != 4) {
    const std::string file = device_property_file_name(device.backend_id, device.get_name());
    const tempdir_env& dirs = tempdir_env::instance();
    const fs::path path = dirs.user_directory() / file;
    const fs::path temp = dirs.process_directory() / file;

    property_record r;
    std::string problem;
    boost::system::error_code ec;
    const bool present = fs::symlink_status(path, ec).type() != fs::file_not_found;
    if (present && read_property_file(path, r, problem, m)) {
      device.warp_size = r.warp_size;
      device.num_cu = r.num_cu;
      device.max_local_size = std::min(m, r.max_local_size);
    } else {
      if (present) {
        message_stream(0) << "TAMRIX: Warning: Ignoring the device property file '"
                          << path.string() << "' (" << problem
                          << "); probing the device again.\n";
      }
      const auto [width, max_local] = source();
      device.warp_size = width;
      device.max_local_size = max_local;
      std::uint32_t cu;
      for (;;) {
        try {
          cu = probe_num_cu(device, device.warp_size, device.num_cu, 0, false);
          if (debug_level >= 1) {
            const std::uint32_t cu2 = probe_num_cu(device, device.warp_size, cu, 0, false);
            if (cu2 != cu) {
              std::cerr << "BAD: probe_num_cu: cu=" << cu << ", cu2=" << cu2 << "\n"
                        << "device=" << device.name << ", envmode=" << device.backend_id
                        << ", max_ls=" << device.warp_size << std::endl;
              internal_error();
            }
          }
          break;
        } catch (const EX::general&) {
          if (last_error_text() != "local_size too large" ||
              device.max_local_size <= device.warp_size)
            throw;
          device.max_local_size /= 2;
        }
      }
      device.num_cu = cu;
      r.warp_size = device.warp_size;
      r.num_cu = device.num_cu;
      r.max_local_size = device.max_local_size;
      // A file that cannot be written costs the next process a probe, not the device.
      try {
        write_property_file(temp, path, r);
      } catch (const std::exception& e) {
        message_stream(0) << "TAMRIX: Warning: Cannot write the device property file '"
                          << path.string() << "' (" << e.what()
                          << "); the device will be probed again by the next process.\n";
      }
    }
  }
  set_derived_sizes(device);
}

cu_test_function set_cu_test(cu_test_function test) {
  cu_test_function old = std::move(cu_test_hook());
  cu_test_hook() = std::move(test);
  return old;
}

namespace cu_probe {

// Keeps num_vars floating values live in every thread while it adds them up with atomics: what
// limits how many of its work-groups fit on the device at once is the register use. The probe never
// calls it; only the build and its synchronisation test run (it asks for the test itself, having
// no barrier across groups).
class prog : public tamrix::kernel<prog> {
 public:
  explicit prog(std::uint32_t num_vars) : num_vars(num_vars) {}

  void program() override {
    require_resident_groups();
    tamrix::buffer_arg<float> total;
    std::vector<tamrix::gpu_type<float>> a;
    a.reserve(num_vars);
    for (std::uint32_t i = 0; i < num_vars; ++i) a.emplace_back(1.0f);
    tamrix_while (total[0u] < 10.0f) {
      for (std::uint32_t i = 1; i <= num_vars; ++i) {
        const tamrix::gpu_type<float> old = tamrix::atomic_add(total[0u], a[i % num_vars]);
        a[i - 1] += old;
      }
    }
  }

 private:
  std::uint32_t num_vars;
};

}  // namespace cu_probe

bool default_cu_test(tamrix_device_impl& device, std::uint32_t warp_size, std::uint32_t num_vars,
                     std::uint32_t n) {
  // n groups that make no global size cannot be resident together (0 is where doubling wrapped).
  const std::uint64_t global = std::uint64_t(n) * warp_size;
  if (n == 0 || global >= size_limit) return false;
  cu_probe::prog k(num_vars);
  const tamrix::device d(&device);
  k.set_local_size(d, warp_size);
  k.set_global_size(d, static_cast<std::uint32_t>(global));
  // Builds the kernel, which runs its synchronisation test at these sizes: the probe measures, so
  // an answer an earlier build kept for them is dropped first.
  device.sync_answers.erase({warp_size, static_cast<std::uint32_t>(global)});
  return get_core(*k.handle(), device)->sync_works;
}

namespace {

// Doubles guess while the test holds; the last passing value.
std::uint32_t double_while(const std::function<bool(std::uint32_t)>& test, std::uint32_t r) {
  for (;;) {
    const std::uint32_t next = r * 2;  // wraps to 0 past 2^31
    if (!test(next)) return r;
    if (next == 0) {
      {
        message_stream msg(1);
        msg << "CU overflow.";
      }
      throw EX::general();
    }
    r = next;
  }
}

}  // namespace

std::uint32_t probe_num_cu(tamrix_device_impl& device, std::uint32_t warp_size,
                           std::uint32_t guess, std::uint32_t num_vars, bool amd_override) {
  const tamrix_device keep(&device);
  if (num_vars == 0) {
    num_vars = 20;
    if (device.vendor_amd && !amd_override) {
      std::uint32_t e = probe_num_cu(device, warp_size, guess, 20, true);
      while ((e & 1) == 0) e >>= 1;
      return probe_num_cu(device, warp_size, e, 80, false);
    }
  }
  const cu_test_function hook = cu_test_hook();
  const auto test = [&](std::uint32_t n) {
    check_assertion(warp_size != 0, __FILE__, __LINE__, "warp_size != 0", "operator()",
                    __BASE_FILE__);
    return hook ? hook(device, warp_size, num_vars, n)
                : default_cu_test(device, warp_size, num_vars, n);
  };
  if (guess != 0) {
    if (!test(guess)) {
      message_stream(0)
          << "TAMRIX: Having some problems to detect the number of compute units for device "
          << device.name << ", backend " << device.backend_id << "\n";
      return probe_num_cu(device, warp_size, 0, 20, false);
    }
    return double_while(test, guess);
  }
  if (!test(2)) return 1;
  std::uint32_t r = double_while(test, 2);
  for (std::uint32_t e = r / 2; e >= 1; e /= 2)
    if (test(r + e)) r += e;
  return r;
}

namespace warp_probe {

// Thread 0 of the work-group waits (at most the spin limit, parameter word 0) until every other
// thread has counted itself in at S[0], then stores in S[1] how many have not: the threads of its
// own SIMD group, which run in lock step with it and cannot count themselves in while it waits.
class prog : public tamrix::kernel<prog> {
 public:
  prog() : kernel(1) {}

  void program() override {
    tamrix::buffer_arg<unsigned int> s;
    const tamrix::gpu_type<unsigned int> limit = tamrix::param(0);
    tamrix_if (tamrix::local_id() == 0u) {
      tamrix::gpu_type<unsigned int> k = 0u;
      tamrix_while (k < limit && tamrix::atomic_add(s[0u], 0u) != tamrix::local_size()) {
        k += 1u;
      }
      const tamrix::gpu_type<unsigned int> counted = tamrix::atomic_add(s[0u], 0u);
      s[1u] = tamrix::local_size() - counted;
    }
    tamrix::atomic_add(s[0u], 1u);
  }
};

}  // namespace warp_probe

void probe_warp_size(tamrix_device_impl& device, std::uint32_t& width) {
  const std::vector<float> sizes = device.size_vector();
  std::uint32_t s = sizes.empty() ? 0 : static_cast<std::uint32_t>(sizes[0]);
  warp_probe::prog& k = process_kernel<warp_probe::prog>();
  const tamrix::device d(&device);
  for (;;) {
    // The device's own sizes come back on every way out of an attempt.
    struct restore_sizes {
      tamrix_device_impl& device;
      std::int32_t local = device.set_local_size, global = device.set_global_size;
      ~restore_sizes() {
        device.set_local_size = local;
        device.set_global_size = global;
      }
    } restore{device};
    device.set_local_size = device.set_global_size = static_cast<std::int32_t>(s);
    std::uint32_t size = s;
    try {
      tamrix::buffer<unsigned int> counts(d, 2);
      const auto start = std::chrono::steady_clock::now();
      std::uint32_t limit = 1000, m = 0;
      for (;;) {
        const unsigned int zero[2] = {0, 0};
        counts.copy_from_host(zero);
        k.set_local_size(d, size);
        k.set_global_size(d, size);
        k.run(d, {&counts}, {limit});
        const std::uint32_t v = counts.to_vector()[1];
        m = std::min(v, size);
        limit *= 2;
        // A measurement of 0 leaves no size to run with (a local size of 0 is refused).
        if (m == 0) break;
        if (limit >= 5001 && size <= v && power_of_two(m)) break;
        const bool in_time =
            std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400);
        if (limit >= 10000 && !in_time) break;
        size = m;
      }
      while (m != 0 && !power_of_two(m)) {
        message_stream(0) << "Strange warp_size=" << m << ". Reducing to " << m - 1 << "\n";
        --m;
      }
      width = m;
      return;
    } catch (const EX::general&) {
      if (last_error_text() != "local_size too large" || size != s || s < 64) throw;
      s /= 2;
    }
  }
}

}  // namespace tamrix::impl
