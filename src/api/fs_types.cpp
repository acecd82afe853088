#include "api/fs_types.hpp"

#include <cerrno>

#include "util/path_util.hpp"

namespace mox {

std::string_view os_kind_name(OsKind kind) {
  switch (kind) {
    case OsKind::Windows:
      return "windows";
    case OsKind::MacOs:
      return "macos";
    case OsKind::Linux:
      return "linux";
    case OsKind::Other:
      return "other";
    case OsKind::Imaginary:
      return "imaginary";
  }
  return "other";
}

std::string_view fs_error_kind_name(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::FileNotFound:
      return "FileNotFound";
    case FsErrorKind::PermissionDenied:
      return "PermissionDenied";
    case FsErrorKind::Other:
      return "Other";
  }
  return "Other";
}

FsError FsError::from_io_error(const Error& error, std::string_view context) {
  FsError out;
  switch (error.os_code()) {
    case ENOENT:
      out.kind = FsErrorKind::FileNotFound;
      break;
    case EACCES:
    case EPERM:
      out.kind = FsErrorKind::PermissionDenied;
      break;
    default:
      out.kind = FsErrorKind::Other;
      break;
  }
  out.message = error.message();
  if (!context.empty()) {
    out.message += ", ";
    out.message += context;
  }
  return out;
}

void FsError::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("message");
  writer.string(message);
  writer.key("type");
  writer.string(fs_error_kind_name(kind));
  writer.end_object();
}

void FsEmpty::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.end_object();
}

void write_fs_failure(json::JsonWriter& writer, const FsError& error) {
  writer.begin_object();
  writer.key("error");
  error.write_json(writer);
  writer.key("type");
  writer.string("failure");
  writer.end_object();
}

FileAttributes FileAttributes::from_stat(const struct stat& st, std::string_view name) {
  FileAttributes out;
  // File types are values within S_IFMT, not separate flags: S_IFBLK (0060000) contains the bit of
  // S_IFDIR (0040000), so only equality tells them apart.
  const mode_t type = st.st_mode & S_IFMT;
  out.is_directory = type == S_IFDIR;
  out.is_symlink = type == S_IFLNK;
  out.is_special = type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
  out.is_readonly = (st.st_mode & 0222) == 0;
  // A name that is not UTF-8 is never hidden; a valid one is tested by its
  // first byte, so validating is only needed when that byte is a dot.
  out.is_hidden = !name.empty() && name.front() == '.' && is_valid_utf8(name);
  out.length = static_cast<std::uint64_t>(st.st_size);
  // A negative second count would wrap to a huge number in the unsigned cast, so such times keep
  // the default 0. Otherwise 1 s and 999,999,999 ns give 1000 + 999 = 1999.
  if (st.st_mtim.tv_sec >= 0) {
    out.last_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return out;
}

void FileAttributes::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  // Leaves false flags out, so a reader takes a missing key as false; the two numbers below are
  // written even when 0.
  auto flag = [&writer](std::string_view key, bool value) {
    if (!value) return;
    writer.key(key);
    writer.boolean(true);
  };
  flag("caseSensitivity", case_sensitivity);
  flag("isDirectory", is_directory);
  flag("isHidden", is_hidden);
  flag("isReadonly", is_readonly);
  flag("isSpecial", is_special);
  flag("isSymlink", is_symlink);
  writer.key("lastModified");
  writer.number(last_modified);
  writer.key("length");
  writer.number(length);
  writer.end_object();
}

void DirectoryEntry::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  if (attributes) {
    writer.key("attributes");
    attributes->write_json(writer);
  }
  // Presence decides, not content: an empty digest string would still be written.
  if (content_sha1) {
    writer.key("contentSha1");
    writer.string(*content_sha1);
  }
  if (is_directory) {
    writer.key("isDirectory");
    writer.boolean(true);
  }
  writer.key("name");
  writer.string(name);
  writer.end_object();
}

void FsGreeting::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("caseSensitivity");
  writer.boolean(case_sensitivity);
  writer.key("hostName");
  writer.string(host_name);
  writer.key("moxId");
  writer.string(mox_id);
  writer.key("os");
  writer.string(os_kind_name(os));
  writer.key("roots");
  writer.begin_array();
  for (const std::string& root : roots) writer.string(root);
  writer.end_array();
  writer.end_object();
}

}  // namespace mox
