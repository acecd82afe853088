// ProtocolPath: the platform-neutral absolute path that every service uses on
// the wire, a root and the names below it. Owns its JSON form, its text form
// for log lines and the conversions from and to local paths. A plain value,
// copied freely; every operation is pure and safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <simdjson.h>

#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

struct ProtocolPath {
  std::string root;                     // "/" whenever the daemon makes one
  std::vector<std::string> components;  // outermost first; empty for the root itself

  // Splits an absolute local path: repeated separators count as one, a
  // trailing separator is ignored, "." is dropped and ".." kept. Fails with
  // "Protocol paths must be absolute: {path}" for an empty or relative path,
  // and with "Protocol paths must be valid UTF-8: {path}" when a name is not
  // valid UTF-8 (bytes that are not UTF-8 shown as U+FFFD in both texts).
  static Result<ProtocolPath> from_local_path(const std::filesystem::path& path);

  // The local path: starts at `root` when it is non-empty and ends with "/",
  // else at "/", and pushes each component. Pushing a text that begins with
  // "/" restarts from it; any other text is appended after a "/" unless the
  // path built so far is empty or already ends with one. Names are not
  // normalised: "x/y" gives two levels, "" a trailing "/", ".." stays.
  std::filesystem::path to_local_path() const;

  // {"components":[...],"root":"..."}
  void write_json(json::JsonWriter& writer) const;

  // From an object with the keys "root" and "components" (any order, other
  // keys ignored, a missing or repeated key is an error) or from a
  // two-element array [root, components].
  static Result<ProtocolPath> read_json(simdjson::dom::element value);

  // The text form for log lines:
  // ProtocolPath { root: "/", components: ["home", "user"] }
  std::string debug() const;

  friend bool operator==(const ProtocolPath&, const ProtocolPath&) = default;
};

}  // namespace mox
