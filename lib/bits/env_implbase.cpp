#include "bits/env_implbase.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "bits/debug.hpp"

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
  temp_base = fs::temp_directory_path();
  user_dir = temp_base / ("tamrix-" + user_name);
  try {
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
    throw;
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
    while (!devices.empty()) devices.pop_back();
  }
  lists.clear();
}

std::once_flag exit_hook_once;

}  // namespace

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
    std::call_once(exit_hook_once, [] { std::atexit(device_exit_hook); });
  }
  return lists.emplace(flags, std::move(devices)).first->second;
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
  device.local_mem = 65536;
  const auto [width, max_local] = source();
  device.warp_size = width;
  device.max_local_size = max_local;
  device.num_cu = probe_num_cu(device, device.warp_size, device.num_cu, 0, false);

  device.num_subthreads = 1;
  device.default_local_size = device.warp_size;
  device.default_global_size = device.default_local_size * device.num_cu;
  if (device.backend_id == 8 && device.vendor_intel) device.num_subthreads = 2;
  while (device.max_local_size != 0 && device.default_global_size % device.max_local_size != 0 &&
         device.max_local_size >= 2 * device.warp_size)
    device.max_local_size /= 2;
}

std::uint32_t probe_num_cu(tamrix_device_impl&, std::uint32_t, std::uint32_t, std::uint32_t,
                           bool) {
  // Work-groups that run at the same time: Soft Metal runs one per hardware thread the process
  // may use.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::uint32_t>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void probe_warp_size(tamrix_device_impl&, std::uint32_t&) {}

}  // namespace tamrix::impl
