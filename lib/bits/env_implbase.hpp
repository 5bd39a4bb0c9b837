#pragma once
// Private temporary directories of the library and the hexadecimal form of digests.

#include <string>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>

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
