// End-to-end through the real daemon: "watch" and "watchRecursively" on a
// real temp directory with real inotify. The kernel may merge or repeat
// events, so each check reads until what must come has come (every read
// fails the test at the client's deadline instead of hanging), and an
// absence is checked against a later marker change: events of one
// subscription arrive in the order the watcher routed them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWatch = "tolva.api.WatchApi";

void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One item of a watch stream.
struct Item {
  std::string json;  // as received
  std::string type;  // Dirty or Deleted
  std::string path;  // the local path its ProtocolPath names
  bool has_is_directory = false;
  bool is_directory = false;
};

Item parse_item(const std::string& json) {
  Item item;
  item.json = json;
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json).value();
  item.type = std::string(std::string_view(root["type"]));
  for (auto component : simdjson::dom::array(root["path"]["components"])) {
    item.path += '/';
    item.path += std::string_view(component);
  }
  bool flag = false;
  if (root["isDirectory"].get(flag) == simdjson::SUCCESS) {
    item.has_is_directory = true;
    item.is_directory = flag;
  }
  return item;
}

std::string exact_dirty(const fs::path& path, bool directory) {
  if (directory) return R"({"isDirectory":true,"path":)" + json_path(path.string()) + R"(,"type":"Dirty"})";
  return R"({"path":)" + json_path(path.string()) + R"(,"type":"Dirty"})";
}

std::string exact_deleted(const fs::path& path) {
  return R"({"path":)" + json_path(path.string()) + R"(,"type":"Deleted"})";
}

bool is(const Item& item, const char* type, const fs::path& path) {
  return item.type == type && item.path == path.string();
}

class WatchService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    auto options = Daemon::serving(port_);
    options.env["MOX_LOG"] = "warn,server::api::watch_api=trace";
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
    client_ = connect();
    root_ = fs::canonical(dir_.path());
  }

  void TearDown() override {
    // Every scenario ends with a graceful stop while its watches are live.
    if (daemon_) {
      daemon_->close_stdin();
      EXPECT_EQ(daemon_->wait(), 0);
    }
    if (HasFailure() && daemon_) std::cerr << "daemon's output:\n" << daemon_->out() << daemon_->err();
  }

  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(port_);
    EXPECT_EQ(client->read().type, "greeting");
    return client;
  }

  // Subscribes `path`; returns the stream id.
  std::string watch(const fs::path& path, bool recursive = false, WsClient* client = nullptr) {
    WsClient& c = client != nullptr ? *client : *client_;
    const std::string stream = fmt::format("watch-{}", ++streams_);
    auto reply = c.call_and_wait(kWatch, recursive ? "watchRecursively" : "watch",
                                 fmt::format(R"({{"path":{},"stream":"{}"}})", json_path(path.string()), stream));
    EXPECT_EQ(reply.kind, "call_result") << reply.text;
    EXPECT_EQ(reply.value, "null") << reply.text;
    return stream;
  }

  // Reads items of `stream` until one satisfies `done`; returns every item
  // read, that one last. Answers pauses; fails at the client's deadline.
  std::vector<Item> read_until(const std::string& stream, const std::function<bool(const Item&)>& done,
                               WsClient* client = nullptr) {
    WsClient& c = client != nullptr ? *client : *client_;
    std::vector<Item> items;
    for (;;) {
      Frame frame = c.stream_frame(stream);
      if (frame.kind == "stream_paused") {
        c.send_stream_resumed(stream);
        continue;
      }
      if (frame.kind != "stream_data") {
        ADD_FAILURE() << "unexpected frame on " << stream << ": " << frame.text;
        return items;
      }
      items.push_back(parse_item(frame.value));
      if (done(items.back())) return items;
    }
  }

  std::vector<Item> read_until_dirty(const std::string& stream, const fs::path& path, WsClient* client = nullptr) {
    return read_until(
        stream, [&](const Item& item) { return is(item, "Dirty", path); }, client);
  }

  // Reads until every path of `wanted` has come as Dirty; returns the paths
  // that did not come (the read stopped at an unexpected frame).
  std::set<std::string> read_until_all_dirty(const std::string& stream, std::set<std::string> wanted) {
    read_until(stream, [&](const Item& item) {
      if (item.type == "Dirty") wanted.erase(item.path);
      return wanted.empty();
    });
    return wanted;
  }

  fs::path at(const std::string& relative) const { return root_ / relative; }

  std::size_t log_count(const std::string& text) const {
    const std::string out = daemon_->out();
    std::size_t count = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
  }

  TempDir dir_;
  fs::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<WsClient> client_;
  int streams_ = 0;
};

TEST_F(WatchService, FileCreatedChangedAndDeletedAndANewSubdirectory) {
  const auto stream = watch(root_);
  const fs::path file = at("x.txt");

  spit(file, "one");
  auto items = read_until_dirty(stream, file);
  EXPECT_EQ(items.back().json, exact_dirty(file, false));  // no isDirectory key for a file

  spit(file, "two");  // a change of the contents is reported too
  read_until_dirty(stream, file);

  fs::create_directory(at("d"));
  items = read_until_dirty(stream, at("d"));
  EXPECT_EQ(items.back().json, exact_dirty(at("d"), true));

  fs::remove(file);
  items = read_until(stream, [&](const Item& item) { return is(item, "Deleted", file); });
  EXPECT_EQ(items.back().json, exact_deleted(file));

  // Once x.txt was reported deleted, nothing later may call it Dirty.
  spit(at("marker"), "");
  items = read_until_dirty(stream, at("marker"));
  for (const auto& item : items) EXPECT_FALSE(is(item, "Dirty", file)) << item.json;

  // Everything carried was the directory itself or a direct child of it.
  for (const auto& item : items) EXPECT_EQ(fs::path(item.path).parent_path(), root_) << item.json;
}

TEST_F(WatchService, WatchStopsAtChildrenWatchRecursivelyReachesEveryLevel) {
  fs::create_directories(at("a/b"));
  // Both modes on one path: registered non-recursively, then recursively.
  const auto flat = watch(root_);
  const auto deep = watch(root_, true);

  spit(at("a/b/deep.txt"), "x");
  // A directory made after the watch began, filled at once: whatever lands
  // in it before its own registration catches up must still be reported.
  fs::create_directory(at("late"));
  std::set<std::string> wanted{at("a/b/deep.txt"), at("late/inner.txt"), at("late/n1/n2/f.txt"), at("marker")};
  spit(at("late/inner.txt"), "x");
  for (int i = 0; i < 20; ++i) {
    spit(at(fmt::format("late/f{}", i)), "x");
    wanted.insert(at(fmt::format("late/f{}", i)));
  }
  fs::create_directories(at("late/n1/n2"));
  spit(at("late/n1/n2/f.txt"), "x");
  spit(at("marker"), "");

  EXPECT_EQ(read_until_all_dirty(deep, wanted), std::set<std::string>{});

  // The flat watch saw "late" appear but nothing two or more levels down,
  // although the same directories are registered for the recursive one.
  auto flat_items = read_until_dirty(flat, at("marker"));
  bool saw_late = false;
  for (const auto& item : flat_items) {
    EXPECT_TRUE(item.path == root_.string() || fs::path(item.path).parent_path() == root_) << item.json;
    saw_late = saw_late || (is(item, "Dirty", at("late")) && item.is_directory);
  }
  EXPECT_TRUE(saw_late);

  // A change deep inside the late directory, after things settled.
  spit(at("late/n1/n2/g.txt"), "x");
  read_until_dirty(deep, at("late/n1/n2/g.txt"));
}

TEST_F(WatchService, IgnoredLogFileNamesAndUnnamableFilesAreNotForwarded) {
  const auto stream = watch(root_);
  spit(at("tolva.json.log"), "log");
  spit(at("tolva12.json.log.gz"), "old log");
  spit(at("tolva.json.log.1"), "a look-alike that is forwarded");
  spit(at("bad\xff.txt"), "a name that is not UTF-8");
  spit(at("keep.txt"), "last");

  auto items = read_until_dirty(stream, at("keep.txt"));
  bool saw_look_alike = false;
  for (const auto& item : items) {
    const auto name = fs::path(item.path).filename().string();
    EXPECT_NE(name, "tolva.json.log") << item.json;
    EXPECT_NE(name, "tolva12.json.log.gz") << item.json;
    saw_look_alike = saw_look_alike || name == "tolva.json.log.1";
  }
  EXPECT_TRUE(saw_look_alike);
  // The unnamable one is skipped with a log line; the stream went on.
  EXPECT_TRUE(eventually([&] { return log_count("failed to convert to protocol path") > 0; }));
}

TEST_F(WatchService, AMissingPathTwoLevelsDeepIsReportedWhenItAppears) {
  const fs::path target = at("x/y");
  const auto stream = watch(target);  // returns at once although nothing exists yet

  // Both levels at once: the second may appear before the first is watched.
  fs::create_directories(target);
  auto items = read_until(stream, [](const Item&) { return true; });
  EXPECT_EQ(items.front().json, exact_dirty(target, true));

  // From then on it is an ordinary watch of the path.
  spit(target / "f.txt", "x");
  read_until_dirty(stream, target / "f.txt");
}

TEST_F(WatchService, AFileCanBeWatchedAndBadCallsFail) {
  const fs::path file = at("plain.txt");
  spit(file, "a");
  const auto stream = watch(file);
  spit(file, "b");
  auto items = read_until_dirty(stream, file);
  EXPECT_EQ(items.back().json, exact_dirty(file, false));
  fs::remove(file);
  read_until(stream, [&](const Item& item) { return is(item, "Deleted", file); });

  const struct {
    const char* method;
    std::string args;
    std::string error;
  } failures[] = {
      {"watch", R"({"path":)" + json_path(root_.string()) + "}", ""},
      {"watchRecursively", R"({"stream":"s-1"})", ""},
      {"watchEverything", R"({"path":)" + json_path(root_.string()) + R"(,"stream":"s-2"})",
       "Service tolva.api.WatchApi has not method watchEverything"},
  };
  for (const auto& failure : failures) {
    auto reply = client_->call_and_wait(kWatch, failure.method, failure.args);
    EXPECT_EQ(reply.kind, "call_failure") << failure.method << " " << reply.text;
    if (!failure.error.empty()) {
      EXPECT_EQ(reply.request_error.value_or(""), failure.error);
    }
  }
}

TEST_F(WatchService, TwoWatchesOnOnePathEachGetTheirEventsUntilTheirRouteCloses) {
  auto other = connect();
  const auto mine = watch(root_);
  const auto theirs = watch(root_, false, other.get());

  spit(at("a.txt"), "x");
  read_until_dirty(mine, at("a.txt"));
  read_until_dirty(theirs, at("a.txt"), other.get());

  // Closing the route ends that subscription at once, with no event needed.
  const std::string closed_line =
      fmt::format("[WatchApi#watch {}] stream is closed by the client, cancelling subscription", root_.string());
  EXPECT_EQ(log_count(closed_line), 0u);
  client_->send_text(fmt::format(R"({{"type":"closed","address":"{}"}})", WsClient::kClientId));
  EXPECT_TRUE(eventually([&] { return log_count(closed_line) == 1; }));

  // The other connection's subscription goes on; the closed one got nothing.
  spit(at("b.txt"), "x");
  read_until_dirty(theirs, at("b.txt"), other.get());
  // Items sent before the close may still be on their way; none may name
  // b.txt, which was made after the subscription ended.
  const auto request = client_->call("tolva.api.FsApi", "getGreeting", "{}");
  for (;;) {
    Frame frame = client_->read();
    if (frame.kind == "stream_data") {
      EXPECT_NE(parse_item(frame.value).path, at("b.txt").string()) << frame.text;
    }
    if (frame.id == request) break;
  }
  EXPECT_EQ(log_count(closed_line), 1u);
}

}  // namespace
}  // namespace mox::testing
