#include "api/protocol_path.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "util/debug_text.hpp"
#include "util/path_util.hpp"

namespace mox {

namespace {

constexpr std::string_view kTypeName = "struct ProtocolPath";

Result<std::string> read_root(simdjson::dom::element value) {
  auto text = json::read_string(value);
  if (!text) return std::move(text).error();
  return std::string(*text);
}

Result<std::vector<std::string>> read_components(simdjson::dom::element value) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return json::invalid_type(value, "a sequence");
  std::vector<std::string> out;
  // simdjson caps the size it reports for very long arrays; here it only sizes the reservation,
  // and the loop still visits every item.
  out.reserve(array.size());
  for (simdjson::dom::element item : array) {
    auto text = json::read_string(item);
    if (!text) return std::move(text).error();
    out.emplace_back(*text);
  }
  return out;
}

Error invalid_length(std::size_t length) {
  return Error(fmt::format("invalid length {}, expected {} with 2 elements", length, kTypeName));
}

Result<ProtocolPath> read_object(simdjson::dom::object object) {
  // Fields are read in the order the keys appear, so the first bad value is
  // the one reported; missing fields are checked once all keys are seen.
  std::optional<std::string> root;
  std::optional<std::vector<std::string>> components;
  // Keys other than the two known ones are skipped without an error.
  for (auto field : object) {
    if (field.key == "root") {
      // Tested before the value is read, so a repeated key is reported as a duplicate even if its
      // second value has the wrong type.
      if (root) return Error("duplicate field `root`");
      auto value = read_root(field.value);
      if (!value) return std::move(value).error();
      root = std::move(*value);
    } else if (field.key == "components") {
      if (components) return Error("duplicate field `components`");
      auto value = read_components(field.value);
      if (!value) return std::move(value).error();
      components = std::move(*value);
    }
  }
  if (!root) return Error("missing field `root`");
  if (!components) return Error("missing field `components`");
  return ProtocolPath{std::move(*root), std::move(*components)};
}

// Length checks alternate with reads so that the earliest problem is reported: [] fails with
// length 0, [5] with the root's type error, ["/"] with length 1, and a third element only after
// both values have been read. The first check also guards the dereference of the iterator.
Result<ProtocolPath> read_array(simdjson::dom::array array) {
  const std::size_t length = array.size();
  auto it = array.begin();
  if (length < 1) return invalid_length(length);
  auto root = read_root(*it);
  if (!root) return std::move(root).error();
  ++it;
  if (length < 2) return invalid_length(length);
  auto components = read_components(*it);
  if (!components) return std::move(components).error();
  if (length > 2) return invalid_length(length);
  return ProtocolPath{std::move(*root), std::move(*components)};
}

}  // namespace

Result<ProtocolPath> ProtocolPath::from_local_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  PathComponents parts = split_path(text);
  if (!parts.absolute) return Error("Protocol paths must be absolute: " + utf8_lossy(text));
  // A name that is not UTF-8 has no form on the wire. Replacing its bad bytes
  // would name another file (or none), so the conversion fails instead and
  // the call in progress reports it.
  if (!is_valid_utf8(text)) return Error("Protocol paths must be valid UTF-8: " + utf8_lossy(text));
  // "/a//b/../c" becomes root "/" with a, b, .., c, and "/" alone gives no components.
  ProtocolPath out{"/", {}};
  out.components.reserve(parts.names.size());
  for (std::string_view name : parts.names) out.components.emplace_back(name);
  return out;
}

std::filesystem::path ProtocolPath::to_local_path() const {
  // A root that does not end in "/" is replaced, not extended: "C:" with component a gives "/a",
  // whereas "x/" is kept and gives the relative "x/a".
  std::string out = !root.empty() && root.back() == '/' ? root : std::string("/");
  for (const std::string& component : components) {
    // An absolute component discards everything before it: "/" with a, /b, c goes through "/a" and
    // "/b" to "/b/c".
    if (!component.empty() && component.front() == '/') {
      out = component;
      continue;
    }
    // An empty component still adds the separator, so a last one leaves a trailing slash: "/" with
    // a and "" gives "/a/". Dots are appended as text, not resolved.
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
  }
  return std::filesystem::path(std::move(out));
}

// Writes the object form even for a path read from an array, with the root as stored, including
// one that to_local_path would replace.
void ProtocolPath::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("components");
  writer.begin_array();
  for (const std::string& component : components) writer.string(component);
  writer.end_array();
  writer.key("root");
  writer.string(root);
  writer.end_object();
}

Result<ProtocolPath> ProtocolPath::read_json(simdjson::dom::element value) {
  simdjson::dom::object object;
  simdjson::dom::array array;
  Result<ProtocolPath> path = value.get(object) == simdjson::SUCCESS  ? read_object(object)
                              : value.get(array) == simdjson::SUCCESS ? read_array(array)
                                                                      : json::invalid_type(value, kTypeName);
  if (!path) return path;
  // The kernel ends a file name at its first NUL: "victim\u0000.x" would
  // name "victim". Refused here, before any method makes a system call.
  auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holds_nul(path->root) || std::any_of(path->components.begin(), path->components.end(), holds_nul)) {
    return Error(fmt::format("invalid value: {} contains a NUL character, which no file name can hold", path->debug()));
  }
  return path;
}

std::string ProtocolPath::debug() const {
  std::string out = "ProtocolPath { root: ";
  append_debug_quoted(out, root);
  out += ", components: [";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_quoted(out, components[i]);
  }
  out += "] }";
  return out;
}

}  // namespace mox
