// ProtocolPath conversions. The input is used twice: as a local path (what
// the watcher and the listing methods convert to the wire form) and as the
// JSON value of a path argument (what every file-system and watch method
// reads and converts to a local path).
//
// Properties:
//  - a local path converts when it is absolute and UTF-8, and its components
//    are its names with repeated and trailing separators and "." dropped;
//    it is refused otherwise, with the text that says why;
//  - a converted path goes back to the local path it names (normalised),
//    and through its JSON form to the same ProtocolPath;
//  - a path read from JSON holds no NUL; written as JSON, in either the object
//    or the array form, it reads back the same; its local path always exists
//    as text, and for a path of plain names converts back to the same path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "api/protocol_path.hpp"
#include "check.hpp"
#include "rpc/json_parse.hpp"
#include "rpc/json_write.hpp"
#include "util/path_util.hpp"

namespace {

using namespace mox;

simdjson::dom::parser& parser() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

// The names of an absolute path, split by hand: empty names and "." dropped.
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") out.emplace_back(name);
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

std::string json_of(const ProtocolPath& path) {
  std::string out;
  json::JsonWriter writer(out);
  path.write_json(writer);
  return out;
}

// The path read back from `text`; traps when it does not read.
ProtocolPath read_back(const std::string& text, const char* what) {
  Result<simdjson::dom::element> element = json::parse(parser(), text);
  MOX_FUZZ_CHECK(element, what);
  Result<ProtocolPath> path = ProtocolPath::read_json(element.value());
  MOX_FUZZ_CHECK(path, what);
  return std::move(path).value();
}

void check_through_json(const ProtocolPath& path) {
  MOX_FUZZ_CHECK(read_back(json_of(path), "a path's JSON form does not read back") == path,
                 "a path's JSON form reads back as another path");
  std::string array;
  json::JsonWriter writer(array);
  writer.begin_array();
  writer.string(path.root);
  writer.begin_array();
  for (const std::string& name : path.components) writer.string(name);
  writer.end_array();
  writer.end_array();
  MOX_FUZZ_CHECK(read_back(array, "a path's array form does not read back") == path,
                 "a path's array form reads back as another path");
}

void check_local(std::string_view text) {
  // The kernel hands out no path with a NUL in it.
  if (text.find('\0') != std::string_view::npos) return;
  Result<ProtocolPath> converted = ProtocolPath::from_local_path(std::filesystem::path(std::string(text)));
  if (text.empty() || text.front() != '/') {
    MOX_FUZZ_CHECK(!converted && converted.error().text() == "Protocol paths must be absolute: " + utf8_lossy(text),
                   "a relative path converts, or fails with another text");
    return;
  }
  if (!is_valid_utf8(text)) {
    MOX_FUZZ_CHECK(!converted && converted.error().text() == "Protocol paths must be valid UTF-8: " + utf8_lossy(text),
                   "a path that is not UTF-8 converts, or fails with another text");
    return;
  }
  MOX_FUZZ_CHECK(converted, "an absolute UTF-8 path does not convert");
  const ProtocolPath& path = converted.value();
  MOX_FUZZ_CHECK(path.root == "/", "a converted path with another root");
  MOX_FUZZ_CHECK(path.components == names_of(text), "a converted path with other components");
  MOX_FUZZ_CHECK(path.to_local_path().native() == joined(path.components), "a converted path names another file");
  Result<ProtocolPath> again = ProtocolPath::from_local_path(path.to_local_path());
  MOX_FUZZ_CHECK(again && again.value() == path, "a converted path converts back differently");
  check_through_json(path);
}

void check_argument(std::string_view text) {
  Result<simdjson::dom::element> element = json::parse(parser(), text);
  if (!element) return;
  Result<ProtocolPath> read = ProtocolPath::read_json(element.value());
  if (!read) {
    MOX_FUZZ_CHECK(!read.error().text().empty(), "a path refused without a reason");
    return;
  }
  const ProtocolPath path = std::move(read).value();  // the element's document is reused below
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  MOX_FUZZ_CHECK(!holds_nul(path.root), "a root with a NUL read");
  for (const std::string& name : path.components) MOX_FUZZ_CHECK(!holds_nul(name), "a name with a NUL read");
  MOX_FUZZ_CHECK(path.debug().starts_with("ProtocolPath { root: \""), "a debug form of another shape");
  check_through_json(path);

  const std::string local = path.to_local_path().native();
  bool plain = path.root == "/";
  for (const std::string& name : path.components)
    plain = plain && !name.empty() && name != "." && name.find('/') == std::string::npos;
  if (plain) {
    MOX_FUZZ_CHECK(local == joined(path.components), "a path of plain names gives another local path");
    Result<ProtocolPath> back = ProtocolPath::from_local_path(local);
    MOX_FUZZ_CHECK(back && back.value() == path, "a path of plain names converts back differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_local(text);
  check_argument(text);
  return 0;
}
