#pragma once
// Private temporary directories of the library and the hexadecimal form of digests; backend
// environments and the cached device lists; the device property set-up and the probes it relies on.

#include <cstdint>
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

// The cached device lists by flags (for tests and the exit hook).
const std::map<std::uint32_t, std::vector<tamrix_device>>& cached_device_lists();

// Returns (SIMD width, maximum local size) of the device being set up.
using warp_size_source = std::function<std::pair<std::uint32_t, std::uint32_t>()>;

// Sets the device's vendor, name, maximum local size, SIMD width, compute units, local memory and
// the default sizes derived from them. max_local_size_hint is the backend's largest work-group.
void init_device_properties(tamrix_device_impl& device, std::uint32_t max_local_size_hint,
                            const std::string& vendor, const std::string& name,
                            const warp_size_source& source);

// The number of work-groups of warp_size threads that run at the same time on the device.
std::uint32_t probe_num_cu(tamrix_device_impl& device, std::uint32_t warp_size,
                           std::uint32_t guess, std::uint32_t num_vars, bool amd_override);

// Measures the SIMD width on the device; width holds the backend's width on entry.
void probe_warp_size(tamrix_device_impl& device, std::uint32_t& width);

}  // namespace tamrix::impl
