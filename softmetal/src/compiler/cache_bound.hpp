#pragma once
// The size bound of the shader cache. Entries carry the time of their last use as their access
// time (set explicitly: mounts with relatime or noatime do not keep it). After a process writes a
// new entry it adds up the directory's entries (see entry_written for how often) and, past the
// limit, removes the least recently used ones. A process holds a shared lock (flock) on every entry it has loaded for as long as the
// object stays loaded; the clean-up removes only entries it can lock exclusively, so it never
// takes one a process has mapped. Entries being written have temporary names and are never
// counted.
#include <cstdint>
#include <string>

namespace softmetal::compiler {

// Opens the entry at path and takes a shared lock on it; -1 when there is no entry (or it was
// removed before the lock was taken). The descriptor keeps the lock until it is closed.
int hold_entry(const std::string& path);

// Marks the entry open at fd, or at path, as used now.
void touch_entry(int fd);
void touch_entry(const std::string& path);

// Removes least recently used entries of the cache directory until the entries add up to no more
// than the limit; `keep` (an entry's file name) stays. Entries another process holds stay. Gives
// what the entries add up to afterwards.
uint64_t trim_cache(const std::string& dir, const std::string& keep);

// A new entry `name` of `bytes` bytes was written into the cache directory. The directory is added
// up (trim_cache) only when this process's estimate of its size (its last count plus what it wrote
// since) passes the limit, at its first new entry, and after every 64th: a directory of many
// entries costs a compile a scan now and then, not every time. Entries other processes wrote
// meanwhile are found at the next count.
void entry_written(const std::string& dir, const std::string& name, uint64_t bytes);

}  // namespace softmetal::compiler
