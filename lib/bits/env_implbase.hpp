#pragma once
// Private temporary directories of the library and the hexadecimal form of digests; backend
// environments and the cached device lists; the device property set-up and the probes it relies on.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"
#include "tamrix_bits/tostring.hpp"

namespace tamrix {
namespace impl {

// 64 lower-case hexadecimal digits of a 32-byte digest: per byte, in memory order, the high
// four bits and then the low four bits.
std::string digest_to_hex(const unsigned char* digest);

// The per-user directory below the system temporary directory ("tamrix-" and the user name), which
// keeps caches shared by the user's processes, and inside it the per-process directory (named by
// the process id), where files are written before they are moved into place. Both are private to
// the effective user (mode 0700). When the per-user directory cannot be made safe (it is a link, not
// a directory, owned by someone else, open to group or others, or anything in the set-up fails),
// it is replaced once by a fresh directory "tamrix-%%%%-%%%%-%%%%-%%%%" (random hexadecimal
// digits), created exclusively.
//
// The object is built on the first call of instance(); a build that throws is retried on the next
// call. At exit the per-process directory is removed, and the per-user directory too when it is a
// fallback one.
class tempdir_env {
public:
  static const tempdir_env& instance();

  const boost::filesystem::path& user_directory() const { return user_dir; }
  const boost::filesystem::path& process_directory() const { return process_dir; }
  bool fallback_was_used() const { return fallback_used; }

  tempdir_env(const tempdir_env&) = delete;
  tempdir_env& operator=(const tempdir_env&) = delete;
  ~tempdir_env();

private:
  tempdir_env();
  bool fallback();

  boost::filesystem::path user_dir;
  boost::filesystem::path process_dir;
  bool fallback_used;

  boost::filesystem::path temp_base; // the system temporary directory
  std::string user_name;
  pid_t owner_pid;                   // the process that built the object (forked children skip removal)
};

} // namespace impl
} // namespace tamrix

namespace tamrix::impl {

// A backend environment: makes the devices of its backend. Every device keeps its environment
// alive; an environment that made no device dies with its creation reference.
class env_base : public intrusive_ptr_base<env_base>, public varlist<env_base> {
 public:
  explicit env_base(std::uint32_t flags) : flags(flags) {}
  ~env_base() override = default;
  // The environment's devices, each handle with one reference; possibly none.
  virtual std::vector<tamrix_device> create_devices() = 0;

  // The device list for flags: made by a new E on the first query for these flags and kept until
  // exit (an empty list too). Called under global_mutex. Stores cb as ub_callback.
  template <class E>
  static const std::vector<tamrix_device>& get_devices(std::uint32_t flags, ub_callback_t cb) {
    return get_devices_with(flags, cb, [](std::uint32_t f) -> env_base* { return new E(f); });
  }

  std::uint32_t flags;

 private:
  static const std::vector<tamrix_device>& get_devices_with(std::uint32_t flags,
                                                            ub_callback_t cb,
                                                            env_base* (*make)(std::uint32_t));
};

// The text of the exception that ended the latest failed device set-up; empty when none failed.
// Called under global_mutex.
std::string& device_setup_failure();
// Whether a device is being set up (its probe kernels are being built and run). Under
// global_mutex.
extern bool device_setup_running;

// The cached device lists by flags (for tests and the exit hook).
const std::map<std::uint32_t, std::vector<tamrix_device>>& cached_device_lists();

// Returns (SIMD width, maximum local size) of the device being set up.
using warp_size_source = std::function<std::pair<std::uint32_t, std::uint32_t>()>;

// Sets the device's vendor, name, maximum local size, SIMD width, compute units, local memory and
// the default sizes derived from them. max_local_size_hint is the backend's largest work-group.
// The SIMD width, the compute units and (as an upper bound) the maximum local size come from the
// device's property file in the per-user temporary directory; without a usable file, source gives
// the width and the maximum local size, the compute units are probed and the file is written
// (first in the per-process directory, then renamed into place). A file that is not a regular file
// of the expected length, versions and plausible values is reported once and replaced.
// TAMRIX_CU (when not 0) gives the probe its starting guess; at debug level 1 or above the probe
// runs twice and must agree.
void init_device_properties(tamrix_device_impl& device, std::uint32_t max_local_size_hint,
                            const std::string& vendor, const std::string& name,
                            const warp_size_source& source);

// The file name of a device's properties: 64 hexadecimal digits of the SHA-256 of the backend
// number in decimal, "_" and the device name, then ".info".
std::string device_property_file_name(std::int32_t backend_id, const std::string& name);

// Sets the vendor flags from the vendor text (compared in lower case; the first rule that matches
// the whole text wins).
void set_vendor_flags(tamrix_device_impl& device, const std::string& vendor);

// num_subthreads, default_local_size, default_global_size, and max_local_size lowered until it
// divides the default global size (not below twice the SIMD width). A default global size of 2^31
// or more is refused (EX::general).
void set_derived_sizes(tamrix_device_impl& device);

// Whether n work-groups of warp_size threads, each with num_vars live private values, run at the
// same time on the device.
using cu_test_function = std::function<bool(tamrix_device_impl& device, std::uint32_t warp_size,
                                            std::uint32_t num_vars, std::uint32_t n)>;
// Replaces the test probe_num_cu asks (an empty function: the built-in one); returns the one
// replaced. For tests.
cu_test_function set_cu_test(cu_test_function test);
// The built-in test: builds a kernel that keeps num_vars values live per thread, for n work-groups
// of warp_size threads, and answers whether the build's synchronisation test found all groups
// running at once. A count that makes no global size (0, or n × warp_size of 2^31 or more) fails.
bool default_cu_test(tamrix_device_impl& device, std::uint32_t warp_size, std::uint32_t num_vars,
                     std::uint32_t n);

// The number of work-groups of warp_size threads that run at the same time on the device: the
// largest n for which the test holds, found by doubling from guess (or from 2 without one) and,
// without a guess, refining bit by bit. A guess the test refuses is reported and a full search
// follows. num_vars 0 means 20 private values per thread, and on an AMD device (unless
// amd_override) a second search from the odd part of the first result with 80 values.
std::uint32_t probe_num_cu(tamrix_device_impl& device, std::uint32_t warp_size,
                           std::uint32_t guess, std::uint32_t num_vars, bool amd_override);

// Measures the SIMD width on the device: the number of threads that stay in lock step with a
// waiting thread, reduced to a power of two (0 when none is seen). Starts from the device's
// largest work-group and halves it while the kernel cannot be built that large.
void probe_warp_size(tamrix_device_impl& device, std::uint32_t& width);

// One object of the library's kernel class K for the whole process: made on first use (under
// global_mutex), destroyed at exit.
template <class K>
K& process_kernel() {
  static K* const k = [] {
    K* made = new K;
    std::atexit([] { delete k; });
    return made;
  }();
  return *k;
}

}  // namespace tamrix::impl
