#include "util/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "logs/fatal.hpp"
#include "util/fd.hpp"
#include "util/path_util.hpp"

namespace mox {

namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// Gives the owner read, write and search permission on an open directory, so
// that its entries can be listed and removed. Returns false when nothing
// changed (already granted, or not permitted).
bool grant_owner_access(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return false;
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return false;
  return ::fchmod(dir_fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// As grant_owner_access, for the directory `name` in `parent_fd` that cannot
// be opened yet. The C library refuses (rather than follows) a symbolic link
// here, so a link swapped in meanwhile is never touched.
bool grant_owner_access_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
  return ::fchmodat(parent_fd, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs `op` (a call returning 0 or -1 with errno); when it is refused for lack
// of permission on the directory `dir_fd` and `access` allows it, grants the
// owner access and tries once more. Returns the final errno, 0 on success.
template <class Op>
int retry_with_access(OwnerAccess access, int dir_fd, Op op) {
  if (op() == 0) return 0;
  int err = errno;
  if (access == OwnerAccess::Grant && (err == EACCES || err == EPERM) && grant_owner_access(dir_fd)) {
    if (op() == 0) return 0;
    err = errno;
  }
  return err;
}

// Opens the directory `name` in `parent_fd` without following a link. When
// the directory itself is unreadable or its parent unsearchable and `access`
// allows it, grants the owner access and tries once more. Returns the
// descriptor or -errno.
int open_dir_at(OwnerAccess access, int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, kOpenDirFlags);
  if (fd >= 0) return fd;
  int err = errno;
  if (access == OwnerAccess::Grant && err == EACCES) {
    bool changed = parent_fd != AT_FDCWD && grant_owner_access(parent_fd);
    changed = grant_owner_access_at(parent_fd, name) || changed;
    if (changed) {
      fd = ::openat(parent_fd, name, kOpenDirFlags);
      if (fd >= 0) return fd;
      err = errno;
    }
  }
  return -err;
}

struct Entry {
  std::string name;
  bool is_dir;
};

// One directory being emptied: its open stream and the entries still to go.
// The listing is read completely before anything is removed, so removals
// cannot make the directory stream skip entries.
struct Frame {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string name;  // name in the parent frame's directory (unused for the root)
  std::vector<Entry> entries;
  std::size_t next = 0;

  int fd() const { return ::dirfd(dir.get()); }
};

// Reads all entries of the open directory `frame.dir`. Returns errno or 0.
int read_entries(Frame& frame) {
  Result<void> listed = for_each_entry(frame.dir.get(), [&](const dirent& ent) -> Result<void> {
    bool is_dir = ent.d_type == DT_DIR;
    if (ent.d_type == DT_UNKNOWN) {
      // When the type cannot be read here, unlinking reports EISDIR for a
      // directory, which is handled there.
      struct stat st;
      is_dir = ::fstatat(frame.fd(), ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    frame.entries.push_back(Entry{ent.d_name, is_dir});
    return {};
  });
  return listed ? 0 : listed.error().os_code();
}

// Starts emptying the directory open as `fd` (owned from here on): pushes its
// frame and lists it. Returns errno or 0.
int push_frame(int fd, std::string name, std::vector<Frame>& stack) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  stack.push_back(Frame{std::move(dir), std::move(name), {}, 0});
  return read_entries(stack.back());
}

// Removes the entry `name` of the directory `dir_fd`, descending into it when
// it is a directory. Returns errno or 0; an entry already gone counts as done.
int remove_entry(OwnerAccess access, int dir_fd, std::string name, bool is_dir, std::vector<Frame>& stack) {
  int err = 0;
  if (!is_dir) {
    err = retry_with_access(access, dir_fd, [&] { return ::unlinkat(dir_fd, name.c_str(), 0); });
    if (err != EISDIR) return err == ENOENT ? 0 : err;
    // A directory after all (type unknown, or replaced since it was listed).
  }
  int fd = open_dir_at(access, dir_fd, name.c_str());
  if (fd >= 0) return push_frame(fd, std::move(name), stack);
  if (fd == -ENOENT) return 0;
  if (is_dir && (fd == -ENOTDIR || fd == -ELOOP)) {
    // Replaced by a link or a file since it was listed: unlink that instead.
    err = retry_with_access(access, dir_fd, [&] { return ::unlinkat(dir_fd, name.c_str(), 0); });
    return err == ENOENT ? 0 : err;
  }
  return -fd;
}

// Empties the directory open as `root_fd` (owned) depth first, never following
// a link, with an explicit stack of open directories: the depth is bounded by
// descriptors, not by the thread's stack. Leaves the root itself for the
// caller.
Result<void> remove_contents(OwnerAccess access, int root_fd, const LifetimeRef& alive) {
  std::vector<Frame> stack;
  if (int err = push_frame(root_fd, std::string(), stack); err != 0) return Error::os(err);
  while (!stack.empty()) {
    if (alive.is_terminated()) return stopped_error();
    Frame& top = stack.back();
    if (top.next < top.entries.size()) {
      Entry entry = std::move(top.entries[top.next++]);
      // May push a frame, so `top` is not used after this.
      if (int err = remove_entry(access, top.fd(), std::move(entry.name), entry.is_dir, stack); err != 0) {
        return Error::os(err);
      }
      continue;
    }
    // Every entry is gone: close this directory and remove it from its parent.
    std::string name = std::move(top.name);
    stack.pop_back();
    if (stack.empty()) break;
    int parent = stack.back().fd();
    int err = retry_with_access(access, parent, [&] { return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR); });
    if (err != 0 && err != ENOENT) return Error::os(err);
  }
  return {};
}

}  // namespace

Result<void> remove_tree_nofollow(const std::filesystem::path& path, OwnerAccess access, const LifetimeRef& alive) {
  const char* c_path = path.c_str();
  struct stat st;
  if (::lstat(c_path, &st) != 0) return Error::last_os();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(c_path) != 0) return Error::last_os();
    return {};
  }
  int fd = open_dir_at(access, AT_FDCWD, c_path);
  if (fd == -ENOTDIR || fd == -ELOOP) {
    // Replaced by a link or a file since lstat: remove that instead.
    if (::unlink(c_path) != 0) return Error::last_os();
    return {};
  }
  if (fd < 0) return Error::os(-fd);
  if (auto emptied = remove_contents(access, fd, alive); !emptied) return emptied;
  if (::rmdir(c_path) != 0) return Error::last_os();
  return {};
}

// --- copying files ---------------------------------------------------------

namespace {

constexpr std::string_view kNotRegularFile = "the source path is not an existing regular file";

// A kernel copy method that does not apply to this pair of files, or that
// found nothing to copy at the start (some pseudo files report no data to
// it although reading gives some). The file offsets are where it stopped,
// so the next method carries on from there.
constexpr int kNotOffered = -1;

// The most one kernel copy call moves: between calls the copy checks its
// lifetime, so a cancelled copy of a large file stops within one chunk.
constexpr std::size_t kKernelChunk = 64 << 20;
constexpr std::size_t kCopyBufferSize = 128 * 1024;  // for read and write

bool not_offered(int err) {
  switch (err) {
    case ENOSYS:
    case EXDEV:
    case EOPNOTSUPP:
    case EINVAL:
    case EPERM:
    case ETXTBSY:
    case EBADF:
      return true;
    default:
      return false;
  }
}

// Runs `step` (a kernel copy call) until end of file. Returns 0, errno or
// kNotOffered.
template <class Step>
int kernel_copy(Step step, bool& copied_any, const LifetimeRef& alive) {
  for (;;) {
    if (alive.is_terminated()) return ECANCELED;
    const ssize_t n = step();
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return copied_any ? 0 : kNotOffered;
    const int err = errno;
    if (err == EINTR) continue;
    // Refused for this pair of files, at the start or (rarely) after moving
    // some data: the next method carries on from the offsets reached.
    return not_offered(err) ? kNotOffered : err;
  }
}

// Copies the rest of `in` to `out` with read and write.
Result<void> copy_with_read_write(int in, int out, const LifetimeRef& alive) {
  std::vector<std::byte> buffer(kCopyBufferSize);
  for (;;) {
    if (alive.is_terminated()) return stopped_error();
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return {};
    Result<void> written = write_all(out, std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return written;
  }
}

// Copies the rest of `in` to `out`: in the kernel between files
// (copy_file_range), else in the kernel through the page cache (sendfile),
// else through a buffer.
Result<void> copy_contents(int in, int out, const LifetimeRef& alive) {
  bool copied_any = false;
  int err =
      kernel_copy([&] { return ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0); }, copied_any, alive);
  if (err == kNotOffered) {
    err = kernel_copy([&] { return ::sendfile(out, in, nullptr, kKernelChunk); }, copied_any, alive);
  }
  if (err == kNotOffered) return copy_with_read_write(in, out, alive);
  if (err == ECANCELED) return stopped_error();
  if (err != 0) return Error::os(err);
  return {};
}

// Clears O_NONBLOCK on an open descriptor.
Result<void> make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::last_os();
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os();
  return {};
}

}  // namespace

// Copies the regular file `from` (links followed) to `to` with its
// permission bits, creating `to` or truncating it.
Result<void> copy_regular_file(const std::string& from, const std::string& to, const LifetimeRef& alive) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; anything but a
  // regular file is refused right after.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return Error::last_os();
  struct stat source;
  if (::fstat(in.get(), &source) != 0) return Error::last_os();
  if (!S_ISREG(source.st_mode)) return Error(std::string(kNotRegularFile));
  const mode_t mode = source.st_mode & 07777;
  // O_NONBLOCK again: a target that is a pipe without a reader fails at once
  // (ENXIO) instead of holding the thread; writing is blocking as usual.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!out) return Error::last_os();
  if (Result<void> blocking = make_blocking(out.get()); !blocking) return blocking;
  struct stat target;
  if (::fstat(out.get(), &target) != 0) return Error::last_os();
  // An existing file keeps its old mode through open: set it. Other kinds of
  // target (a device, a pipe) keep theirs.
  if (S_ISREG(target.st_mode) && ::fchmod(out.get(), mode) != 0) return Error::last_os();
  return copy_contents(in.get(), out.get(), alive);
}

Result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// --- copy_directory_tree ----------------------------------------------------

namespace {

constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

// A directory of the source that the walk entered. Its ancestors in the walk
// are reached through `parent`; its source path is the first `path_size`
// bytes of the path of every entry below it.
struct DirNode {
  dev_t dev;
  ino_t ino;
  std::size_t parent;  // kNoNode for the source root
  std::size_t path_size;
};

// A source path still to be copied and the node of the directory that
// listed it (kNoNode for the source root).
struct Pending {
  std::string path;
  std::size_t parent;
};

struct FileId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// Everything the walk keeps besides its stack.
struct CopyWalk {
  std::vector<Pending> stack;
  std::vector<DirNode> nodes;                      // every source directory entered
  std::unordered_set<FileId, FileIdHash> created;  // every directory the copy made
  // The directories that hold the source (its real location's parent, up to
  // the root), with their paths: a link to one of them leads back to the
  // source after copying whatever else it holds.
  std::vector<std::pair<FileId, std::string>> holders;
};

std::string join(const std::string& base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The real location of `path` (realpath), or nullopt when it cannot be had.
std::optional<std::string> real_path(const char* path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The real location that `target` would have once created: its parent's
// real location and its last name; the real location of `target` itself
// when its last component is not a name (the root, "." or ".."). Nullopt
// when that location cannot be had (a missing parent, say).
std::optional<std::string> real_target_path(const std::string& target) {
  const PathComponents parts = split_path(target);
  if (parts.names.empty() || parts.names.back() == "." || parts.names.back() == "..") {
    return real_path(target.c_str());
  }
  const std::string_view last = parts.names.back();
  const std::string parent = target.substr(0, static_cast<std::size_t>(last.data() - target.data()));
  std::optional<std::string> out = real_path(parent.c_str());
  if (!out) return std::nullopt;
  if (out->back() != '/') *out += '/';
  *out += last;
  return out;
}

// Refuses a target that is the source or lies inside it, by real locations
// compared by whole components (so /a/bc is not inside /a/b). When either
// location cannot be had, the walk meets the same trouble and reports it.
Result<void> refuse_copy_into_itself(const std::string& source, const std::string& target) {
  const std::optional<std::string> real_source = real_path(source.c_str());
  if (!real_source) return {};
  const std::optional<std::string> real_target = real_target_path(target);
  if (!real_target) return {};
  if (*real_target == *real_source) {
    return Error(fmt::format("cannot copy {} onto itself", utf8_lossy(source)));
  }
  const bool inside = real_target->starts_with(*real_source) &&
                      (real_source->back() == '/' || (*real_target)[real_source->size()] == '/');
  if (inside) {
    return Error(
        fmt::format("cannot copy directory {} into itself: {} is inside it", utf8_lossy(source), utf8_lossy(target)));
  }
  return {};
}

// Refuses to enter the source directory `entry` (metadata `st`) when it is
// one of its own ancestors in the walk (a link loop), a directory that holds
// the source (a link up out of it), or a directory that this copy made (a
// link into the target tree): a walk that follows links must stop at each,
// or it copies until the disk or the path length gives out. Costs one step
// per level of depth and per holder.
Result<void> check_can_enter(const Pending& entry, const struct stat& st, const CopyWalk& walk,
                             const std::string& target_root) {
  for (std::size_t at = entry.parent; at != kNoNode; at = walk.nodes[at].parent) {
    const DirNode& node = walk.nodes[at];
    if (node.dev == st.st_dev && node.ino == st.st_ino) {
      return Error(fmt::format("{}: a symbolic link loop leads back to {}", utf8_lossy(entry.path),
                               utf8_lossy(std::string_view(entry.path).substr(0, node.path_size))));
    }
  }
  for (const auto& [id, path] : walk.holders) {
    if (id == FileId{st.st_dev, st.st_ino}) {
      return Error(fmt::format("{}: a symbolic link leads to {}, which holds the directory being copied",
                               utf8_lossy(entry.path), utf8_lossy(path)));
    }
  }
  if (walk.created.contains(FileId{st.st_dev, st.st_ino})) {
    return Error(fmt::format("{}: a symbolic link leads into the copy being made at {}", utf8_lossy(entry.path),
                             utf8_lossy(target_root)));
  }
  return {};
}

// Creates the directory `to` with the permission bits of `source_mode`,
// records it as made by this copy, and pushes the entries of `from` (the
// directory of node `node`) onto the stack.
Result<void> copy_directory(const std::string& from, const std::string& to, mode_t source_mode, std::size_t node,
                            CopyWalk& walk) {
  if (::mkdir(to.c_str(), 0777) != 0) return Error::last_os();
  while (::chmod(to.c_str(), source_mode & 07777) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  struct stat made;
  if (::stat(to.c_str(), &made) != 0) return Error::last_os();
  walk.created.insert(FileId{made.st_dev, made.st_ino});
  std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
  if (!dir) return Error::last_os();
  return for_each_entry(dir.get(), [&](const dirent& ent) -> Result<void> {
    walk.stack.push_back(Pending{join(from, ent.d_name), node});
    return {};
  });
}

// Sets `out` to the target path of the source path `path`: `target_root`
// joined with what follows `source_root` in it (every path on the stack
// begins with the source root, joined from it name by name).
void target_path(std::string& out, const std::string& source_root, const std::string& target_root,
                 std::string_view path) {
  std::string_view relative = path.substr(source_root.size());
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  out.assign(target_root);
  if (relative.empty()) return;
  if (out.back() != '/') out += '/';
  out += relative;
}

}  // namespace

Result<void> copy_directory_tree(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                                 LifetimeRef lifetime) {
  const std::string& source_root = source_dir.native();
  const std::string& target_root = target_dir.native();
  if (!split_path(source_root).absolute) fatal("assertion failed: source_dir.is_absolute()");
  if (!split_path(target_root).absolute) fatal("assertion failed: target_dir.is_absolute()");

  if (lifetime.is_terminated()) return {};  // nobody waits for the copy any more
  if (Result<void> refused = refuse_copy_into_itself(source_root, target_root); !refused) return refused;

  CopyWalk walk;
  if (std::optional<std::string> real = real_path(source_root.c_str())) {
    for (std::string holder = *real; holder.size() > 1;) {
      holder.resize(std::max<std::size_t>(holder.rfind('/'), 1));
      struct stat st;
      if (::stat(holder.c_str(), &st) == 0) walk.holders.emplace_back(FileId{st.st_dev, st.st_ino}, holder);
    }
  }
  walk.stack.push_back(Pending{source_root, kNoNode});
  std::string target;  // reused for every entry
  while (!walk.stack.empty()) {
    if (lifetime.is_terminated()) return {};
    const Pending entry = std::move(walk.stack.back());
    walk.stack.pop_back();

    struct stat st;
    if (::stat(entry.path.c_str(), &st) != 0) return Error::last_os();
    target_path(target, source_root, target_root, entry.path);

    if (S_ISDIR(st.st_mode)) {
      if (Result<void> allowed = check_can_enter(entry, st, walk, target_root); !allowed) return allowed;
      walk.nodes.push_back(DirNode{st.st_dev, st.st_ino, entry.parent, entry.path.size()});
      if (Result<void> done = copy_directory(entry.path, target, st.st_mode, walk.nodes.size() - 1, walk); !done) {
        return done;
      }
    } else if (!S_ISREG(st.st_mode)) {
      // A pipe, socket or device: refused before opening it, which could
      // wait or act on the device.
      return Error(std::string(kNotRegularFile));
    } else {
      if (Result<void> done = copy_regular_file(entry.path, target, lifetime); !done) return done;
    }
  }
  return {};
}

}  // namespace mox
