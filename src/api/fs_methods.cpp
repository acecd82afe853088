#include "api/fs_methods.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/fs_types.hpp"
#include "logs/log.hpp"
#include "rpc/json_write.hpp"
#include "util/cached_stat.hpp"
#include "util/fs_util.hpp"
#include "util/path_util.hpp"

namespace mox::fs_api {

namespace {

constexpr const char* kTarget = "server::api::fs_api";
constexpr long kHostNameMaxFallback = 255;
constexpr long kPasswdBufferFallback = 512;
// Tested before doubling: from 512 bytes the buffer grows in eleven steps to 1048576 and then
// stops.
constexpr std::size_t kPasswdBufferLimit = 1 << 20;

Result<std::string> host_name() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = kHostNameMaxFallback;
  // One byte more than the longest name, so that a name of maximal length
  // still fits with its terminating zero.
  std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return Error::last_os();
  // A truncated name may lack its terminating zero, so the search is bounded by the buffer instead
  // of relying on a C string.
  std::string_view bytes(buffer.data(), buffer.size());
  if (auto zero = bytes.find('\0'); zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  return utf8_lossy(bytes);
}

// The home directory of the real user id in the password database; empty
// when there is no entry or it has no directory.
std::string password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t buffer_size = static_cast<std::size_t>(size < 0 ? kPasswdBufferFallback : size);
  std::vector<char> buffer(buffer_size);
  for (;;) {
    // The entry's strings point into buffer, so each retry after a resize starts with a fresh
    // entry, and the returned string copies the directory before the buffer goes away.
    struct passwd entry;
    struct passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kPasswdBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A lookup error, including ERANGE at the size limit, gives the same empty result as a missing
    // entry.
    if (err != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

// Calls `each(dir_fd, entry)` for every entry of the directory at `local`
// ("." and ".." left out) in the order reading the directory gives them;
// the first error, of reading or returned by `each`, ends the walk.
template <class Each>
Result<void> for_each_listed(const std::string& local, const LifetimeRef& alive, Each&& each) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(local.c_str()));
  if (!dir) return Error::last_os();
  const int dir_fd = ::dirfd(dir.get());
  return for_each_entry(dir.get(), [&](const dirent& ent) -> Result<void> {
    if (alive.is_terminated()) return stopped_error();
    return each(dir_fd, ent);
  });
}

// Writes the entries of the directory at `local` as a JSON array.
Result<void> write_entries(const std::string& local, bool with_attrs, json::JsonWriter& writer,
                           const LifetimeRef& alive) {
  writer.begin_array();
  DirectoryEntry entry;
  Result<void> listed = for_each_listed(local, alive, [&](int dir_fd, const dirent& ent) -> Result<void> {
    Result<bool> written = write_listed_entry(dir_fd, ent.d_name, ent.d_type, with_attrs, entry, writer);
    if (!written) return std::move(written).error();
    return {};
  });
  writer.end_array();
  return listed;
}

// Texts from this size on move to a larger buffer in steps of this size.
constexpr std::size_t kMoveStep = std::size_t{1} << 20;

// Makes room in `out` for `needed` more bytes, doubling its capacity. A
// large text moves over a step at a time, and each step's whole pages of
// the old buffer are given back to the system once copied (MADV_DONTNEED:
// the buffer is never read again and is freed right after; should the call
// fail, the pages merely stay): a plain reserve() would hold the text
// twice, in full, at the moment of the copy.
void make_room(std::string& out, std::size_t needed) {
  if (out.capacity() - out.size() >= needed) return;
  const std::size_t capacity = std::max(2 * out.capacity(), out.size() + needed);
  if (out.size() < kMoveStep) {
    out.reserve(capacity);
    return;
  }
  std::string grown;
  grown.reserve(capacity);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = [&out](std::size_t at) { return reinterpret_cast<std::uintptr_t>(out.data() + at); };
  std::uintptr_t released = (address(0) + page - 1) & ~(page - 1);
  for (std::size_t at = 0; at < out.size(); at += kMoveStep) {
    const std::size_t n = std::min(kMoveStep, out.size() - at);
    grown.append(out, at, n);
    const std::uintptr_t copied = address(at + n) & ~(page - 1);
    if (copied > released) {
      ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
  out = std::move(grown);
}

// The same array as it reads inside a JSON string, appended to `out`. Each
// entry is written into a scratch text, then escaped onto `out`, which
// keeps kEscapedReplyRoom bytes to spare beyond it.
Result<void> write_entries_escaped(const std::string& local, bool with_attrs, std::string& out,
                                   const LifetimeRef& alive) {
  out += '[';
  DirectoryEntry entry;
  std::string scratch;
  bool first = true;
  Result<void> listed = for_each_listed(local, alive, [&](int dir_fd, const dirent& ent) -> Result<void> {
    scratch.clear();
    json::JsonWriter writer(scratch);
    Result<bool> written = write_listed_entry(dir_fd, ent.d_name, ent.d_type, with_attrs, entry, writer);
    if (!written) return std::move(written).error();
    if (!*written) return {};
    // Escaping at most doubles a JSON text, which holds no raw controls.
    make_room(out, 1 + 2 * scratch.size() + kEscapedReplyRoom);
    if (!first) out += ',';
    first = false;
    json::append_escaped(out, scratch);
    return {};
  });
  out += ']';
  return listed;
}

FsError failure(const Error& error, const std::string& local) {
  return FsError::from_io_error(error, "path: " + local);
}

// A failed listing as the call's result: plain JSON.
std::string failure_json(const Error& error, const std::string& local) {
  return json::to_json(FsResult<FsEmpty>(failure(error, local)));
}

}  // namespace

Result<bool> write_listed_entry(int dir_fd, const char* name, unsigned char d_type, bool with_attrs,
                                DirectoryEntry& scratch, json::JsonWriter& writer) {
  const std::string_view name_bytes(name);
  // The entry's type comes with the listing on most file systems; its
  // metadata is only read when attributes are wanted or the type is not.
  if (with_attrs || d_type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the directory was read: it is no longer there to list.
      if (errno == ENOENT) return false;
      return Error::last_os();
    }
    scratch.is_directory = S_ISDIR(st.st_mode);
    if (with_attrs) scratch.attributes = FileAttributes::from_stat(st, name_bytes);
  } else {
    scratch.is_directory = d_type == DT_DIR;
  }
  scratch.name.clear();
  append_utf8_lossy(scratch.name, name_bytes);
  scratch.write_json(writer);
  return true;
}

FsGreeting get_greeting(const FsContext& context) {
  LOG_TRACE(kTarget, "FsApi#get_greeting");
  FsGreeting greeting;
  greeting.mox_id = std::string(context.instance.as_text());
  if (Result<std::string> name = host_name(); name) {
    greeting.host_name = std::move(*name);
  } else {
    LOG_WARN(kTarget, "error on getting host name {}", name.error().text());
    greeting.host_name = "undefined";
  }
  return greeting;
}

Result<std::optional<ProtocolPath>> user_home() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    home = password_database_home();
  }
  if (home.empty()) return std::optional<ProtocolPath>();
  Result<ProtocolPath> path = ProtocolPath::from_local_path(home);
  if (!path) return std::move(path).error();
  return std::optional<ProtocolPath>(std::move(path).value());
}

std::string list_directory(const ProtocolPath& path, bool with_attrs, LifetimeRef alive) {
  const std::string local = path.to_local_path().native();
  LOG_TRACE(kTarget, "FsApi#list_directory({})", utf8_lossy(local));
  std::string out;
  json::JsonWriter writer(out);
  Result<void> listed;
  write_fs_success(writer, [&](json::JsonWriter& w) { listed = write_entries(local, with_attrs, w, alive); });
  // No partial list: a failure replaces whatever was written.
  if (!listed) return failure_json(listed.error(), local);
  return out;
}

MethodResult list_directory_escaped(const ListDirectoryParams& params, LifetimeRef alive) {
  const bool with_attrs = params.with_attrs;
  const std::string local = params.path.to_local_path().native();
  LOG_TRACE(kTarget, "FsApi#list_directory({})", utf8_lossy(local));
  std::string out;
  Result<void> listed;
  write_fs_success_escaped(out, [&](std::string& o) { listed = write_entries_escaped(local, with_attrs, o, alive); });
  // No partial list: a failure replaces whatever was written.
  if (!listed) return failure_json(listed.error(), local);
  make_room(out, kEscapedReplyRoom);
  return MethodResult::escaped(std::move(out));
}

std::optional<FsResult<FileAttributes>> cached_file_attributes(const PathParams& params) {
  const std::string local = params.path.to_local_path().native();
  auto st = lstat_if_cached(local.c_str());
  if (!st) return std::nullopt;
  LOG_TRACE(kTarget, "FsApi#file_attributes {}", params.path.debug());
  return FsResult<FileAttributes>(FileAttributes::from_stat(*st, file_name(local)));
}

FsResult<FileAttributes> file_attributes(const PathParams& params) {
  LOG_TRACE(kTarget, "FsApi#file_attributes {}", params.path.debug());
  const std::string local = params.path.to_local_path().native();
  struct stat st;
  if (::lstat(local.c_str(), &st) != 0) return failure(Error::last_os(), local);
  return FileAttributes::from_stat(st, file_name(local));
}

}  // namespace mox::fs_api
