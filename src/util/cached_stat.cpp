#include "util/cached_stat.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace mox {
namespace {

// Kernel interfaces newer than the system headers: the unique (never
// reused) mount id of a file, and statmount, which describes a mount from
// the mount table without touching its file system.
constexpr int kHandleUniqueMountId = 0x001;          // AT_HANDLE_MNT_ID_UNIQUE
constexpr long kStatmountSyscall = 457;              // SYS_statmount
constexpr std::uint64_t kStatmountSuperblock = 0x1;  // STATMOUNT_SB_BASIC

struct MountIdRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mount_id;
  std::uint64_t param;
};

// The head of struct statmount up to the super block's magic, padded to
// the size of the interface's first version.
struct MountInfo {
  std::uint32_t size;
  std::uint32_t mnt_opts;
  std::uint64_t mask;
  std::uint32_t sb_dev_major;
  std::uint32_t sb_dev_minor;
  std::uint64_t sb_magic;
  std::uint8_t rest[512 - 32];
};

bool local_in_memory(std::uint64_t magic) {
  switch (magic) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the mount's attributes can be read without waiting. Unique
// mount ids are never reused, so each thread keeps the answers it found
// (a handful of mounts in practice; forgotten when the list grows long).
bool mount_is_local(std::uint64_t mount_id) {
  thread_local std::vector<std::pair<std::uint64_t, bool>> known;
  for (const auto& [id, local] : known) {
    if (id == mount_id) return local;
  }
  MountIdRequest request{sizeof(MountIdRequest), 0, mount_id, kStatmountSuperblock};
  MountInfo info{};
  const bool local = ::syscall(kStatmountSyscall, &request, &info, sizeof info, 0) == 0 &&
                     (info.mask & kStatmountSuperblock) != 0 && local_in_memory(info.sb_magic);
  if (known.size() >= 64) known.clear();
  known.emplace_back(mount_id, local);
  return local;
}

}  // namespace

std::optional<struct stat> lstat_if_cached(const char* path) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
  if (!fd) return std::nullopt;

  // Asked with no room for the handle itself, the call fails with
  // EOVERFLOW after it has filled in the mount id.
  file_handle handle{};
  handle.handle_bytes = 0;
  std::uint64_t mount_id = 0;
  if (::syscall(SYS_name_to_handle_at, fd.get(), "", &handle, &mount_id, AT_EMPTY_PATH | kHandleUniqueMountId) != 0 &&
      errno != EOVERFLOW) {
    return std::nullopt;
  }
  if (mount_id == 0 || !mount_is_local(mount_id)) return std::nullopt;

  struct stat st;
  if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace mox
