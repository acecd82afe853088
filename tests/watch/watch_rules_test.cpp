// The pure rules of file watching: which subscriptions an event path reaches
// (by whole components), which file names are never forwarded, the
// duration text of the watcher's log lines, and the JSON of a WatchEvent.
#include <string>

#include <gtest/gtest.h>

#include "rpc/json_write.hpp"
#include "watch/coverage.hpp"
#include "watch/ignored_names.hpp"
#include "watch/watch_event.hpp"
#include "watch/watcher.hpp"

namespace mox {
namespace {

struct CoverageRow {
  WatchMode mode;
  const char* subscribed;
  const char* path;
  bool covered;
};

TEST(WatchCoverage, ComparesWholeComponents) {
  using enum WatchMode;
  const CoverageRow rows[] = {
      // the path itself, in every mode
      {One, "/a/b", "/a/b", true},
      {Flat, "/a/b", "/a/b", true},
      {Recursive, "/a/b", "/a/b", true},
      // a direct child
      {One, "/a/b", "/a/b/c", false},
      {Flat, "/a/b", "/a/b/c", true},
      {Recursive, "/a/b", "/a/b/c", true},
      // two levels down
      {One, "/a/b", "/a/b/c/d", false},
      {Flat, "/a/b", "/a/b/c/d", false},
      {Recursive, "/a/b", "/a/b/c/d", true},
      // a sibling that shares a prefix of text but not a component
      {One, "/a/b", "/a/bc", false},
      {Flat, "/a/b", "/a/bc", false},
      {Recursive, "/a/b", "/a/bc", false},
      {Recursive, "/a/b", "/a/bc/d", false},
      {Flat, "/a/b", "/a/b.txt", false},
      // a parent or another branch is never covered
      {Recursive, "/a/b", "/a", false},
      {Flat, "/a/b", "/a", false},
      {Recursive, "/a/b", "/x/b", false},
      // spelling: repeated and trailing separators, "." names
      {One, "/a/b/", "/a/b", true},
      {Flat, "/a//b", "/a/b/c", true},
      {Flat, "/a/./b", "/a/b/c", true},
      {Recursive, "/a/b", "/a/b//c/", true},
      // the root
      {Flat, "/", "/x", true},
      {Flat, "/", "/x/y", false},
      {Recursive, "/", "/x/y", true},
      {One, "/", "/", true},
      // relative against absolute never match
      {Recursive, "a", "/a/b", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(covers(row.mode, row.subscribed, row.path), row.covered)
        << mode_name(row.mode) << " " << row.subscribed << " vs " << row.path;
  }
}

TEST(WatchIgnoredNames, LogFileAndRotatedCopies) {
  const struct {
    const char* name;
    bool ignored;
  } rows[] = {
      {"tolva.json.log", true},
      {"tolva1.json.log.gz", true},
      {"tolva12.json.log.gz", true},
      {"tolva007.json.log.gz", true},
      // not anchored: a match anywhere in the name
      {"old-tolva3.json.log.gz.bak", true},
      {"xtolva3.json.log.gz", true},
      // each "." is any one character, a whole UTF-8 sequence included
      {"tolva1_json-log+gz", true},
      {"tolva1\xC3\xA9json\xE2\x82\xAClog\xC3\xA9gz", true},
      {"tolva1\xC3\xA9json\xE2\x82\xACloggz", false},
      // \d+ gives back its last digit to the "." that follows
      {"tolva12json.log.gz", true},
      {"tolva123json.log.gz", true},
      // equality only for the plain log name
      {"tolva.json.log.1", false},
      {"my-tolva.json.log", false},
      {"Tolva.json.log", false},
      // the pattern needs at least one digit and every literal part
      {"tolva.json.log.gz", false},
      {"tolvaX.json.log.gz", false},
      {"tolva1.json.log.g", false},
      {"tolva1.jsn.log.gz", false},
      {"tolva1json.log.gz", false},
      {"tolva1.json.log", false},
      // "." does not take a line feed
      {"tolva1\njson.log.gz", false},
      {"", false},
      {"tolva", false},
      {"a.txt", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_ignored_name(row.name), row.ignored) << row.name;
}

TEST(WatcherText, DurationsAndEvents) {
  using std::chrono::nanoseconds;
  const struct {
    long long ns;
    const char* text;
  } rows[] = {
      {0, "0ns"},
      {7, "7ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {42'500, "42.5µs"},
      {1'000'001, "1.000001ms"},
      {1'500'000, "1.5ms"},
      {2'000'000'000, "2s"},
      {3'250'000'000, "3.25s"},
  };
  for (const auto& row : rows) EXPECT_EQ(duration_text(nanoseconds(row.ns)), row.text) << row.ns;

  EXPECT_EQ((WatcherEvent{WatcherEvent::Kind::Dirty, "/home/user/a.txt"}.text()),
            R"(Dirty { path: "/home/user/a.txt" })");
  EXPECT_EQ((WatcherEvent{WatcherEvent::Kind::Deleted, "/x \"y\""}.text()), R"(Deleted { path: "/x \"y\"" })");
}

TEST(WatchEventJson, KeysInOrderAndIsDirectoryOnlyWhenTrue) {
  const ProtocolPath path{"/", {"home", "a.txt"}};
  const std::string p = R"({"components":["home","a.txt"],"root":"/"})";
  const struct {
    WatchEvent event;
    std::string json;
    std::string debug;
  } rows[] = {
      {{WatchEvent::Kind::Dirty, path, false},
       R"({"path":)" + p + R"(,"type":"Dirty"})",
       R"(Dirty { path: ProtocolPath { root: "/", components: ["home", "a.txt"] }, is_directory: false })"},
      {{WatchEvent::Kind::Dirty, path, true},
       R"({"isDirectory":true,"path":)" + p + R"(,"type":"Dirty"})",
       R"(Dirty { path: ProtocolPath { root: "/", components: ["home", "a.txt"] }, is_directory: true })"},
      {{WatchEvent::Kind::Deleted, path, true},
       R"({"path":)" + p + R"(,"type":"Deleted"})",
       R"(Deleted { path: ProtocolPath { root: "/", components: ["home", "a.txt"] } })"},
  };
  for (const auto& row : rows) {
    std::string out;
    json::JsonWriter writer(out);
    row.event.write_json(writer);
    EXPECT_EQ(out, row.json);
    EXPECT_EQ(row.event.debug(), row.debug);
  }
}

}  // namespace
}  // namespace mox
