#include "api/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/fs_types.hpp"
#include "logs/log.hpp"
#include "rpc/json.hpp"
#include "util/debug_text.hpp"
#include "util/fs_util.hpp"
#include "util/path_util.hpp"

namespace mox::fs_api {

namespace {

constexpr const char* kTarget = "server::api::fs_api";

// --- results ---------------------------------------------------------------

std::string path_context(std::string_view local) { return "path: " + utf8_lossy(local); }

// FsResult of {}, or the failure built from the I/O error with `context`.
std::string empty_result(const Result<void>& outcome, std::string_view context) {
  std::string out;
  json::JsonWriter writer(out);
  if (outcome) {
    FsResult<FsEmpty>(FsEmpty{}).write_json(writer);
  } else {
    write_fs_failure(writer, FsError::from_io_error(outcome.error(), context));
  }
  return out;
}

std::string path_json(const ProtocolPath& path) {
  std::string out;
  json::JsonWriter writer(out);
  path.write_json(writer);
  return out;
}

// --- paths -----------------------------------------------------------------

// The path without its last component, as text: "/a/b" for "/a/b/c", "/" for
// "/a", "" for a relative path of one name; nullopt when there is no
// component to take away ("/", ""). Repeated separators and "." components
// in the middle are dropped on the way; ".." is kept.
std::optional<std::string> parent_path(std::string_view path) {
  const PathComponents parts = split_path(path);
  if (parts.names.empty()) return std::nullopt;
  std::string out = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.names.size(); ++i) {
    if (i != 0) out += '/';
    out += parts.names[i];
  }
  return out;
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// --- createDirectoryAll ------------------------------------------------------

// Creates `path` and its missing ancestors. Goes up while mkdir reports a
// missing parent, then creates the pending levels from the top down; at
// every level an existing directory counts as created.
Result<void> create_directories(const std::string& path) {
  std::vector<std::string> pending;  // innermost first
  std::string current = path;
  for (;;) {
    // The parent of a relative path's first name is the working directory.
    if (current.empty()) break;
    if (::mkdir(current.c_str(), 0777) == 0) break;
    const int err = errno;
    if (err != ENOENT) {
      if (is_directory(current.c_str())) break;
      return Error::os(err);
    }
    std::optional<std::string> parent = parent_path(current);
    if (!parent) return Error::os(err);
    pending.push_back(std::move(current));
    current = std::move(*parent);
  }
  // Each level is tried once more only: a parent removed meanwhile ends the
  // walk with that error instead of climbing again.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    const int err = errno;
    if (is_directory(it->c_str())) continue;
    return Error::os(err);
  }
  return {};
}

// --- delete ----------------------------------------------------------------

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

// One directory being emptied: its open stream and its entries, all read
// before any is removed so that removals cannot make the stream skip one.
struct Frame {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string name;  // in the parent frame's directory; empty for the top
  std::vector<Entry> entries;
  std::size_t next = 0;

  int fd() const { return ::dirfd(dir.get()); }
};

// Takes over the open directory `fd`, lists it and pushes its frame.
// Returns errno or 0.
int push_frame(int fd, std::string name, std::vector<Frame>& stack) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  Frame frame{std::move(dir), std::move(name), {}, 0};
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(frame.dir.get());
    if (ent == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // When the listing does not tell, ask; unlinking a directory reports
      // EISDIR anyway, which is handled where it happens.
      struct stat st;
      is_dir = ::fstatat(frame.fd(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    frame.entries.push_back(Entry{ent->d_name, is_dir});
  }
  stack.push_back(std::move(frame));
  return 0;
}

// Removes the entry of the directory `dir_fd`, or, for a directory, opens it
// and pushes its frame to be emptied first. An entry that is already gone
// counts as removed. Returns errno or 0.
int remove_entry(int dir_fd, Entry entry, std::vector<Frame>& stack) {
  const char* name = entry.name.c_str();
  if (!entry.is_dir) {
    if (::unlinkat(dir_fd, name, 0) == 0) return 0;
    const int err = errno;
    if (err == ENOENT) return 0;
    if (err != EISDIR) return err;
    // A directory after all: its type was not known, or it was replaced.
  }
  const int fd = ::openat(dir_fd, name, kOpenDirFlags);
  if (fd >= 0) return push_frame(fd, std::move(entry.name), stack);
  const int err = errno;
  if (err == ENOENT) return 0;
  if (entry.is_dir && (err == ENOTDIR || err == ELOOP)) {
    // Replaced by a link or a file since it was listed: that goes instead.
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  return err;
}

// Removes the directory `path` with everything below it, depth first. Links
// are opened never (O_NOFOLLOW) and unlinked as entries. An explicit stack of
// open directories bounds the recursion by descriptors, not by the thread's
// stack.
Result<void> remove_directory_tree(const std::string& path, const LifetimeRef& alive) {
  const int root_fd = ::open(path.c_str(), kOpenDirFlags);
  if (root_fd < 0) {
    const int err = errno;
    if (err != ENOTDIR && err != ELOOP) return Error::os(err);
    // Replaced by a link or a file since it was examined.
    if (::unlink(path.c_str()) != 0) return Error::last_os();
    return {};
  }
  std::vector<Frame> stack;
  if (const int err = push_frame(root_fd, std::string(), stack); err != 0) return Error::os(err);
  while (!stack.empty()) {
    if (alive.is_terminated()) return stopped_error();
    Frame& top = stack.back();
    if (top.next < top.entries.size()) {
      Entry entry = std::move(top.entries[top.next++]);
      // May push a frame, so `top` is not used after this.
      if (const int err = remove_entry(top.fd(), std::move(entry), stack); err != 0) return Error::os(err);
      continue;
    }
    // Emptied: close it and remove it from its parent.
    const std::string name = std::move(top.name);
    stack.pop_back();
    if (stack.empty()) break;
    if (::unlinkat(stack.back().fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Error::last_os();
    }
  }
  if (::rmdir(path.c_str()) != 0) return Error::last_os();
  return {};
}

// Removes the entry at `path` as it is, a final link not followed.
Result<void> remove_path(const std::string& path, const LifetimeRef& alive) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::last_os();
  if (S_ISDIR(st.st_mode)) return remove_directory_tree(path, alive);
  if (::unlink(path.c_str()) != 0) return Error::last_os();
  return {};
}

// --- readSymlink -----------------------------------------------------------

Result<std::string> read_link_text(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Error::last_os();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    // Possibly cut short: try again with room to spare.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string create_directory_all(const ProtocolPath& path) {
  LOG_TRACE(kTarget, "FsApi#create_directory {}", path.debug());
  const std::string local = path.to_local_path().native();
  return empty_result(create_directories(local), path_context(local));
}

std::string delete_path(const ProtocolPath& path, LifetimeRef alive) {
  LOG_TRACE(kTarget, "FsApi#delete {}", path.debug());
  const std::string local = path.to_local_path().native();
  // Whatever cannot be reached following links (nothing there, a dangling
  // link, a directory on the way that may not be searched) is left alone.
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) return empty_result(Result<void>(), {});
  return empty_result(remove_path(local, alive), utf8_lossy(local));
}

std::string copy_file(const ProtocolPath& source, const ProtocolPath& target, LifetimeRef alive) {
  LOG_TRACE(kTarget, "FsApi#copy_file {} {}", source.debug(), target.debug());
  const std::string from = source.to_local_path().native();
  const std::string to = target.to_local_path().native();
  return empty_result(copy_regular_file(from, to, alive),
                      fmt::format("copy from {} to {}", utf8_lossy(from), utf8_lossy(to)));
}

std::string move_file(const ProtocolPath& source, const ProtocolPath& target) {
  LOG_TRACE(kTarget, "FsApi#move_file {} {}", source.debug(), target.debug());
  const std::string from = source.to_local_path().native();
  const std::string to = target.to_local_path().native();
  Result<void> moved;
  if (::rename(from.c_str(), to.c_str()) != 0) moved = Error::last_os();
  return empty_result(moved, fmt::format("move from {} to {}", utf8_lossy(from), utf8_lossy(to)));
}

Result<std::string> read_symlink(const ProtocolPath& path) {
  LOG_TRACE(kTarget, "FsApi#read_symlink {}", path.debug());
  const std::string local = path.to_local_path().native();
  Result<std::string> link = read_link_text(local);
  if (!link) return empty_result(std::move(link).error(), path_context(local));
  const std::string& target = *link;

  std::string resolved;
  if (!target.empty() && target.front() == '/') {
    resolved = target;
  } else {
    // Only a ProtocolPath whose root ends but does not begin with "/" gives
    // a relative local path; a relative target then has no absolute base.
    std::optional<std::string> parent = parent_path(local);
    if (!split_path(local).absolute || !parent) {
      return Error(fmt::format("cannot resolve the relative link target {} of {}: the link's path is not absolute",
                               debug_quoted(utf8_lossy(target)), debug_quoted(utf8_lossy(local))));
    }
    resolved = std::move(*parent);
    if (resolved.back() != '/') resolved += '/';
    resolved += target;
  }
  Result<ProtocolPath> result = ProtocolPath::from_local_path(resolved);
  if (!result) return std::move(result).error();
  std::string out;
  json::JsonWriter writer(out);
  write_fs_success(writer, [&](json::JsonWriter& w) { result->write_json(w); });
  return out;
}

Result<std::string> create_temp_dir(TempDirs& temp_dirs) {
  Result<std::filesystem::path> dir = temp_dirs.create();
  if (!dir) return std::move(dir).error();
  Result<ProtocolPath> path = ProtocolPath::from_local_path(*dir);
  if (!path) return std::move(path).error();
  return path_json(*path);
}

void log_copy_directory(const ProtocolPath& source, const ProtocolPath& target) {
  LOG_TRACE(kTarget, "FsApi#copy_directory(source [{}] target [{}])", source.debug(), target.debug());
}

std::string copy_directory_result(const Result<void>& copied) { return empty_result(copied, {}); }

void log_create_file(const std::filesystem::path& local) {
  LOG_TRACE(kTarget, "FsApi#create_file({})", debug_quoted(utf8_lossy(local.native())));
}

Result<UniqueFd> open_new_file_for_write(const std::filesystem::path& local) {
  UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return Error::last_os();
  return fd;
}

std::string create_file_result(const std::filesystem::path& local, const Result<void>& outcome) {
  return empty_result(outcome, path_context(local.native()));
}

}  // namespace mox::fs_api
