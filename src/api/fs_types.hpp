// The records shared by the file-system methods: FsResult (success or an
// FsError inside a successful call), FsError and the conversion of I/O
// errors to it, FileAttributes, DirectoryEntry, FsGreeting and OsKind, with
// their JSON forms (compact, keys in ascending byte order; the flags of
// FileAttributes and DirectoryEntry left out when false). Plain values, safe
// on any thread.
#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

// The operating systems a client may meet; this daemon always reports Linux.
enum class OsKind { Windows, MacOs, Linux, Other, Imaginary };

// "windows", "macos", "linux", "other", "imaginary".
std::string_view os_kind_name(OsKind kind);

enum class FsErrorKind { FileNotFound, PermissionDenied, Other };

// "FileNotFound", "PermissionDenied", "Other".
std::string_view fs_error_kind_name(FsErrorKind kind);

struct FsError {
  FsErrorKind kind = FsErrorKind::Other;
  std::string message;

  // From an I/O error, given itself (not wrapped with Error::context), and
  // the context the method attaches, usually "path: " and a local path.
  // ENOENT gives FileNotFound, EACCES and EPERM PermissionDenied, anything
  // else (errors without an OS code included) Other. The message is the
  // error's message, followed by ", " and the context when there is one:
  // "No such file or directory (os error 2), path: /x".
  static FsError from_io_error(const Error& error, std::string_view context = {});

  // {"message":M,"type":T}
  void write_json(json::JsonWriter& writer) const;

  friend bool operator==(const FsError&, const FsError&) = default;
};

// The value of methods that answer nothing but success: written as {}.
struct FsEmpty {
  void write_json(json::JsonWriter& writer) const;
};

// {"type":"success","value":V}, V written by `write_value(writer)`; for
// callers that produce the value while writing it.
template <class WriteValue>
void write_fs_success(json::JsonWriter& writer, WriteValue&& write_value) {
  writer.begin_object();
  writer.key("type");
  writer.string("success");
  writer.key("value");
  std::forward<WriteValue>(write_value)(writer);
  writer.end_object();
}

// write_fs_success as it reads inside a JSON string: V appended to `out`,
// in that form, by `write_value(out)`.
inline constexpr std::string_view kFsSuccessEscapedHead = R"({\"type\":\"success\",\"value\":)";
template <class WriteValue>
void write_fs_success_escaped(std::string& out, WriteValue&& write_value) {
  out += kFsSuccessEscapedHead;
  std::forward<WriteValue>(write_value)(out);
  out += '}';
}

// {"error":{"message":M,"type":T},"type":"failure"}
void write_fs_failure(json::JsonWriter& writer, const FsError& error);

// The result of a file-system method: its value, or the FsError that the
// client receives inside a successful call. T is written by
// json::write_value.
template <class T>
class FsResult {
 public:
  FsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit by design
  FsResult(FsError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const FsError& error() const { return std::get<1>(v_); }

  void write_json(json::JsonWriter& writer) const {
    if (!ok()) {
      write_fs_failure(writer, error());
      return;
    }
    write_fs_success(writer, [this](json::JsonWriter& w) { json::write_value(w, value()); });
  }
  // A success whose value has an escaped form, written as it reads inside
  // a JSON string; false (nothing written) for a failure.
  bool write_json_escaped(std::string& out) const requires json::EscapedWritable<T> {
    if (!ok()) return false;
    write_fs_success_escaped(out, [this](std::string& o) { value().write_json_escaped(o); });
    return true;
  }
  // Bytes write_json_escaped appends; 0 for a failure.
  std::size_t escaped_size() const requires requires(const T& v) { v.escaped_size(); }
  { return ok() ? kFsSuccessEscapedHead.size() + value().escaped_size() + 1 : 0; }

 private:
  std::variant<T, FsError> v_;
};

struct FileAttributes {
  bool is_directory = false;
  bool is_special = false;  // none of regular file, directory, symbolic link
  bool is_symlink = false;
  bool is_readonly = false;         // no write bit (0222) set
  bool is_hidden = false;           // the name is UTF-8, non-empty and begins with "."
  bool case_sensitivity = true;     // always on this platform
  std::uint64_t length = 0;         // bytes
  std::uint64_t last_modified = 0;  // ms since the epoch, rounded down; 0 before it

  // From metadata as read (lstat when links are not followed) and the file's
  // last name as raw bytes (empty when the path has none).
  static FileAttributes from_stat(const struct stat& st, std::string_view name);

  // Keys: caseSensitivity, isDirectory, isHidden, isReadonly, isSpecial,
  // isSymlink (each left out when false), lastModified, length.
  void write_json(json::JsonWriter& writer) const;

  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

struct DirectoryEntry {
  std::string name;           // UTF-8 (bytes that are not UTF-8 replaced by U+FFFD)
  bool is_directory = false;  // the entry itself, a link not followed
  std::optional<FileAttributes> attributes;
  std::optional<std::string> content_sha1;  // base64 text of a SHA-1 digest

  // Keys: attributes, contentSha1, isDirectory, name; the optional ones
  // and a false isDirectory left out.
  void write_json(json::JsonWriter& writer) const;
};

struct FsGreeting {
  std::string mox_id;
  std::string host_name;
  bool case_sensitivity = true;
  OsKind os = OsKind::Linux;
  std::vector<std::string> roots{"/"};

  // Keys: caseSensitivity (always written), hostName, moxId, os, roots.
  void write_json(json::JsonWriter& writer) const;
};

}  // namespace mox
