/*
 * Keeps a shader cache directory under its size limit by deleting the entries with the oldest
 * access times. Readers hold a shared flock on what they load and the clean-up needs an exclusive
 * one, so file locks alone coordinate processes. entry_written keeps a per-directory size estimate
 * behind a mutex and calls trim_cache, which replaces the estimate with a real count.
 */
#include "compiler/cache_bound.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "compiler/settings.hpp"

namespace softmetal::compiler {

namespace {

// Whether the file name is one of a kept entry: 64 hex digits of its key and the suffix of a
// kernel object, the precompiled prelude or the kernel runtime.
bool entry_name(const char* name) {
  if (std::strlen(name) != 64 + 4) return false;
  for (int i = 0; i < 64; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  const char* suffix = name + 64;
  return std::strcmp(suffix, ".smk") == 0 || std::strcmp(suffix, ".smh") == 0 || std::strcmp(suffix, ".smo") == 0;
}

}  // namespace

int hold_entry(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; O_NOFOLLOW makes a
  // symbolic link fail.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int r;
  while ((r = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  struct stat st {};
  // Removed between the open and the lock: there is no entry any more.
  if (r != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
    close(fd);
    // Every failure after the open reads as a missing entry, whatever flock or fstat reported.
    errno = ENOENT;
    return -1;
  }
  return fd;
}

void touch_entry(int fd) {
  // The first element is the access time, the second the modification time, which stays as it is.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  (void)futimens(fd, times);
}

void touch_entry(const std::string& path) {
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

uint64_t trim_cache(const std::string& dir, const std::string& keep) {
  const uint64_t limit = cache_limit();
  struct entry {
    timespec used;
    uint64_t bytes;
    std::string name;
  };
  std::vector<entry> entries;
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  const int at = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (!entry_name(e->d_name)) continue;
    struct stat st {};
    if (fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    total += uint64_t(st.st_size);
    entries.push_back({st.st_atim, uint64_t(st.st_size), e->d_name});
  }
  // With a limit of 100 and entries of 40, 50 and 30 from oldest to newest, the total of 120 drops
  // to 80 after the first removal and the loop stops.
  if (total > limit) {
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
      return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (const entry& e : entries) {
      if (total <= limit) break;
      // Its bytes still count, so the total can stay above the limit.
      if (e.name == keep) continue;
      const int fd = openat(at, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      // Another process may rename a new file over the name after the open; the lock would then be
      // on the old file, so device and inode must match before the name is unlinked.
      struct stat held {}, now {};
      // A process that loaded the entry holds it shared; the exclusive lock fails then.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
          fstatat(at, e.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev && unlinkat(at, e.name.c_str(), 0) == 0)
        total -= std::min(total, e.bytes);
      close(fd);
    }
  }
  closedir(d);
  return total;
}

void entry_written(const std::string& dir, const std::string& name, uint64_t bytes) {
  constexpr unsigned rescan_every = 64;
  struct estimate {
    bool counted = false;
    uint64_t bytes = 0;
    unsigned written = 0;  // entries since the last count
  };
  // Never destroyed, so calls during process exit still find them.
  static std::mutex* const mutex = new std::mutex;
  static std::map<std::string, estimate>* const known = new std::map<std::string, estimate>;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    estimate& e = (*known)[dir];
    e.bytes += bytes;
    // The first call for a directory always scans; after a count, 63 writes within the limit
    // return here and the 64th scans.
    if (e.counted && ++e.written < rescan_every && e.bytes <= cache_limit()) return;
  }
  // Runs without the mutex, so other threads need not wait for the directory scan.
  const uint64_t total = trim_cache(dir, name);
  std::lock_guard<std::mutex> lock(*mutex);
  (*known)[dir] = estimate{true, total, 0};
}

}  // namespace softmetal::compiler
