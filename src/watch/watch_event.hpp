// WatchEvent: one item of a watch stream as the client sees it, a change at
// a ProtocolPath. Dirty carries whether the path is a directory now;
// Deleted only the path. Written as JSON with its keys in ascending order:
// {"isDirectory":true,"path":P,"type":"Dirty"} (the key left out when
// false), {"path":P,"type":"Deleted"}. A plain value.
#pragma once

#include <string>

#include "api/protocol_path.hpp"
#include "rpc/json_write.hpp"

namespace mox {

struct WatchEvent {
  enum class Kind { Dirty, Deleted };
  Kind kind = Kind::Dirty;
  ProtocolPath path;
  bool is_directory = false;  // Dirty only

  void write_json(json::JsonWriter& writer) const;

  // Dirty { path: ProtocolPath { root: "/", components: ["a"] }, is_directory: false }
  // Deleted { path: ProtocolPath { root: "/", components: ["a"] } }
  std::string debug() const;
};

}  // namespace mox
