#include "api/fs_tree.hpp"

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
#include "rpc/json_write.hpp"
#include "util/debug_text.hpp"
#include "util/fs_util.hpp"
#include "util/path_util.hpp"

namespace mox::fs_api {

namespace {

constexpr const char* kTarget = "server::api::fs_api";

// --- results ---------------------------------------------------------------

std::string path_context(std::string_view local) { return "path: " + utf8_lossy(local); }

// FsResult of {}, or the failure built from the I/O error with `context`.
FsResult<FsEmpty> empty_result(const Result<void>& outcome, std::string_view context) {
  if (!outcome) return FsError::from_io_error(outcome.error(), context);
  return FsEmpty{};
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

FsResult<FsEmpty> create_directory_all(const PathParams& params) {
  const ProtocolPath& path = params.path;
  LOG_TRACE(kTarget, "FsApi#create_directory {}", path.debug());
  const std::string local = path.to_local_path().native();
  return empty_result(create_directories(local), path_context(local));
}

FsResult<FsEmpty> delete_path(const PathParams& params, LifetimeRef alive) {
  const ProtocolPath& path = params.path;
  LOG_TRACE(kTarget, "FsApi#delete {}", path.debug());
  const std::string local = path.to_local_path().native();
  // Whatever cannot be reached following links (nothing there, a dangling
  // link, a directory on the way that may not be searched) is left alone.
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) return empty_result(Result<void>(), {});
  return empty_result(remove_tree_nofollow(local, OwnerAccess::Keep, alive), utf8_lossy(local));
}

FsResult<FsEmpty> copy_file(const SourceTargetParams& params, LifetimeRef alive) {
  LOG_TRACE(kTarget, "FsApi#copy_file {} {}", params.source.debug(), params.target.debug());
  const std::string from = params.source.to_local_path().native();
  const std::string to = params.target.to_local_path().native();
  return empty_result(copy_regular_file(from, to, alive),
                      fmt::format("copy from {} to {}", utf8_lossy(from), utf8_lossy(to)));
}

FsResult<FsEmpty> move_file(const SourceTargetParams& params) {
  LOG_TRACE(kTarget, "FsApi#move_file {} {}", params.source.debug(), params.target.debug());
  const std::string from = params.source.to_local_path().native();
  const std::string to = params.target.to_local_path().native();
  Result<void> moved;
  if (::rename(from.c_str(), to.c_str()) != 0) moved = Error::last_os();
  return empty_result(moved, fmt::format("move from {} to {}", utf8_lossy(from), utf8_lossy(to)));
}

Result<FsResult<ProtocolPath>> read_symlink(const PathParams& params) {
  const ProtocolPath& path = params.path;
  LOG_TRACE(kTarget, "FsApi#read_symlink {}", path.debug());
  const std::string local = path.to_local_path().native();
  Result<std::string> link = read_link_text(local);
  if (!link) return FsResult<ProtocolPath>(FsError::from_io_error(link.error(), path_context(local)));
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
  return FsResult<ProtocolPath>(std::move(result).value());
}

Result<ProtocolPath> create_temp_dir(const FsContext& context) {
  Result<std::filesystem::path> dir = context.temp_dirs->create();
  if (!dir) return std::move(dir).error();
  return ProtocolPath::from_local_path(*dir);
}

FsResult<FsEmpty> copy_directory(const SourceTargetParams& params, LifetimeRef alive) {
  LOG_TRACE(kTarget, "FsApi#copy_directory(source [{}] target [{}])", params.source.debug(), params.target.debug());
  return copy_directory_result(
      copy_directory_tree(params.source.to_local_path(), params.target.to_local_path(), std::move(alive)));
}

FsResult<FsEmpty> copy_directory_result(const Result<void>& copied) { return empty_result(copied, {}); }

void log_create_file(const std::filesystem::path& local) {
  LOG_TRACE(kTarget, "FsApi#create_file({})", debug_quoted(utf8_lossy(local.native())));
}

Result<UniqueFd> open_new_file_for_write(const std::filesystem::path& local) {
  UniqueFd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return Error::last_os();
  return fd;
}

FsResult<FsEmpty> create_file_result(const std::filesystem::path& local, const Result<void>& outcome) {
  return empty_result(outcome, path_context(local.native()));
}

}  // namespace mox::fs_api
