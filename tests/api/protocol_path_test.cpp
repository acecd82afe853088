#include "api/protocol_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace mox {
namespace {

std::string outcome(const Result<ProtocolPath>& result) {
  return result ? result->debug() : "error: " + result.error().text();
}

std::string to_json(const ProtocolPath& path) {
  std::string out;
  json::JsonWriter writer(out);
  path.write_json(writer);
  return out;
}

TEST(ProtocolPathFromLocal, SplitsAbsolutePathsAndRejectsOthers) {
  struct Case {
    std::string local;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/", R"(ProtocolPath { root: "/", components: [] })"},
      {"/home/user", R"(ProtocolPath { root: "/", components: ["home", "user"] })"},
      {"/a//b/./c/", R"(ProtocolPath { root: "/", components: ["a", "b", "c"] })"},
      {"/a/../b", R"(ProtocolPath { root: "/", components: ["a", "..", "b"] })"},
      {"//a///", R"(ProtocolPath { root: "/", components: ["a"] })"},
      {"/./.", R"(ProtocolPath { root: "/", components: [] })"},
      {"/..", R"(ProtocolPath { root: "/", components: [".."] })"},
      {"/h\xC3\xA9llo", "ProtocolPath { root: \"/\", components: [\"h\xC3\xA9llo\"] }"},
      {"relative/path", "error: Protocol paths must be absolute: relative/path"},
      {"", "error: Protocol paths must be absolute: "},
      {"./a", "error: Protocol paths must be absolute: ./a"},
      {"x\xFF", "error: Protocol paths must be absolute: x\xEF\xBF\xBD"},
      {"/ok/bad\xFF"
       "name",
       "error: Protocol paths must be valid UTF-8: /ok/bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ProtocolPath::from_local_path(c.local)), c.expected) << "local: " << c.local;
  }
}

TEST(ProtocolPathToLocal, PushesEachComponent) {
  struct Case {
    ProtocolPath path;
    std::string expected;
  };
  // The result starts at "/" whatever the root says, so "C:" with "tmp" still gives "/tmp".
  // Components are pushed as path segments: an absolute one replaces what came before ("a",
  // "/etc", "b" gives "/etc/b"), and an empty last one leaves a trailing slash.
  const std::vector<Case> cases = {
      {{"/", {}}, "/"},
      {{"/", {"a", "b"}}, "/a/b"},
      {{"", {"tmp"}}, "/tmp"},
      {{"C:", {"tmp"}}, "/tmp"},
      {{"/srv/", {"a"}}, "/srv/a"},
      {{"/", {"a", ""}}, "/a/"},
      {{"/", {"", "a"}}, "/a"},
      {{"/", {"x/y", "z"}}, "/x/y/z"},
      {{"/", {"a", "/etc", "b"}}, "/etc/b"},
      {{"/", {"a", ".."}}, "/a/.."},
      {{"/", {"a", "."}}, "/a/."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.to_local_path().native(), c.expected) << c.path.debug();
  }
}

TEST(ProtocolPathToLocal, RoundTripsThroughFromLocal) {
  for (const ProtocolPath& path :
       {ProtocolPath{"/", {}}, ProtocolPath{"/", {"home", "user", "f.txt"}}, ProtocolPath{"/", {"a", "..", "b"}}}) {
    Result<ProtocolPath> back = ProtocolPath::from_local_path(path.to_local_path());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, path);
  }
}

TEST(ProtocolPathJson, WritesSortedKeysWithEscapedStrings) {
  EXPECT_EQ(to_json({"/", {}}), R"({"components":[],"root":"/"})");
  EXPECT_EQ(to_json({"/", {"home", "user", "file.txt"}}), R"({"components":["home","user","file.txt"],"root":"/"})");
  EXPECT_EQ(to_json({"/", {"a\"b", "c\\d", "e\nf"}}), R"({"components":["a\"b","c\\d","e\nf"],"root":"/"})");
}

TEST(ProtocolPathJson, ReadsObjectAndArrayFormsWithReaderErrors) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"root":"/","components":["a","b"]})", R"(ProtocolPath { root: "/", components: ["a", "b"] })"},
      {R"({"components":["tmp"],"extra":{"x":1},"root":"C:"})", R"(ProtocolPath { root: "C:", components: ["tmp"] })"},
      {R"(["/",["tmp"]])", R"(ProtocolPath { root: "/", components: ["tmp"] })"},
      {R"(["/",[]])", R"(ProtocolPath { root: "/", components: [] })"},
      {R"([])", "error: invalid length 0, expected struct ProtocolPath with 2 elements"},
      {R"(["/"])", "error: invalid length 1, expected struct ProtocolPath with 2 elements"},
      {R"(["/",[],"x"])", "error: invalid length 3, expected struct ProtocolPath with 2 elements"},
      {R"([5])", "error: invalid type: integer `5`, expected a string"},
      {R"({"components":[]})", "error: missing field `root`"},
      {R"({"root":"/"})", "error: missing field `components`"},
      {R"({"root":"/","root":"/","components":[]})", "error: duplicate field `root`"},
      {R"({"components":[],"root":"/","components":["a"]})", "error: duplicate field `components`"},
      {R"({"root":null,"components":[]})", "error: invalid type: null, expected a string"},
      {R"({"root":"/","components":"a"})", R"(error: invalid type: string "a", expected a sequence)"},
      {R"({"root":"/","components":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"(null)", "error: invalid type: null, expected struct ProtocolPath"},
      {R"("/tmp")", R"(error: invalid type: string "/tmp", expected struct ProtocolPath)"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct ProtocolPath"},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    simdjson::dom::element element;
    ASSERT_EQ(parser.parse(c.json).get(element), simdjson::SUCCESS) << c.json;
    EXPECT_EQ(outcome(ProtocolPath::read_json(element)), c.expected) << "json: " << c.json;
  }
}

TEST(ProtocolPathJson, ReadsWhatItWrites) {
  // The empty last component survives JSON, although reading the same path back from its local
  // form would drop it.
  const ProtocolPath path{"/", {"a \"quoted\" name", "caf\xC3\xA9", ""}};
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  ASSERT_EQ(parser.parse(to_json(path)).get(element), simdjson::SUCCESS);
  Result<ProtocolPath> back = ProtocolPath::read_json(element);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, path);
}

TEST(ProtocolPathDebug, EscapesLikeADebugListing) {
  EXPECT_EQ(ProtocolPath({"/", {"home", "user"}}).debug(),
            R"(ProtocolPath { root: "/", components: ["home", "user"] })");
  EXPECT_EQ(ProtocolPath({"", {}}).debug(), R"(ProtocolPath { root: "", components: [] })");
  EXPECT_EQ(ProtocolPath({"/", {"q\"b\\s", "t\tn\nr\r", std::string("z\0", 2), "\x01\x7F", "it's"}}).debug(),
            R"(ProtocolPath { root: "/", components: ["q\"b\\s", "t\tn\nr\r", "z\0", "\u{1}\u{7f}", "it's"] })");
  EXPECT_EQ(ProtocolPath({"/",
                          {"\xC2\x85"
                           "caf\xC3\xA9"}})
                .debug(),
            "ProtocolPath { root: \"/\", components: [\"\\u{85}caf\xC3\xA9\"] }");
}

}  // namespace
}  // namespace mox
