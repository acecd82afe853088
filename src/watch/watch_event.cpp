/*
 * Renders a watch item in two forms: JSON for the client's stream and a one-line text for trace
 * logs.
 */
#include "watch/watch_event.hpp"

namespace mox {

void WatchEvent::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  // Testing the kind as well keeps the key out of a Deleted item even if its flag is set.
  if (kind == Kind::Dirty && is_directory) {
    writer.key("isDirectory");
    writer.boolean(true);
  }
  writer.key("path");
  path.write_json(writer);
  writer.key("type");
  writer.string(kind == Kind::Dirty ? "Dirty" : "Deleted");
  writer.end_object();
}

std::string WatchEvent::debug() const {
  if (kind == Kind::Deleted) return "Deleted { path: " + path.debug() + " }";
  return "Dirty { path: " + path.debug() + ", is_directory: " + (is_directory ? "true" : "false") + " }";
}

}  // namespace mox
