// A stat that may run on the network side because it cannot wait: the path
// is resolved from the kernel's name cache alone (no lookup that would read
// a disk or ask a server) and the file lies on a local file system whose
// attributes are kept in memory (ext2/3/4, XFS, Btrfs, F2FS, tmpfs, ramfs).
// Anything else answers "not now": a name not in the cache, a network, FUSE
// or overlay mount, a kernel without these calls; the caller then stats on
// the blocking pool. Never blocks on the file system.
#pragma once

#include <sys/stat.h>

#include <optional>

namespace mox {

// lstat(path) when it can be answered without waiting, else nullopt. A
// failure (no such file, no permission) is also nullopt: the blocking
// stat gives the error its usual wording.
std::optional<struct stat> lstat_if_cached(const char* path);

}  // namespace mox
