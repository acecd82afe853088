// The real daemon against a stream of damaged and hostile messages: valid
// messages of every kind, mutated byte by byte and value by value from a
// fixed seed. Whatever arrives, the daemon must keep serving (a fresh call is
// answered after every batch) and stop cleanly at the end, which under the
// sanitizers also means no leak and no undefined behaviour on the way.
//
// Only methods that cannot change anything outside the fixture's directory
// are used: mutated arguments must not be able to write, delete, spawn or
// signal anything.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

std::string envelope(const std::string& payload) {
  return std::string("{\"type\":\"envelope\",\"destination\":\"") + WsClient::kDaemonId + "\",\"origin\":\"" +
         WsClient::kClientId + "\",\"payload\":" + json_string(payload) + "}";
}

std::string call(const std::string& id, const std::string& service, const std::string& method,
                 const std::string& args) {
  return "{\"type\":\"call\",\"requestId\":\"" + id + "\",\"service\":\"" + service + "\",\"method\":\"" + method +
         "\",\"args\":" + args + "}";
}

// Valid payloads of every message kind a client sends, on read-only methods.
std::vector<std::string> seed_payloads(const fs::path& dir) {
  const std::string file = json_path((dir / "file.txt").string());
  const std::string sub = json_path((dir / "sub").string());
  const std::string link = json_path((dir / "link").string());
  const std::string fs_api = "tolva.api.FsApi";
  return {
      call("h-1", fs_api, "getGreeting", "{}"),
      call("h-2", fs_api, "userHome", "{}"),
      call("h-3", fs_api, "fileAttributes", "{\"path\":" + file + "}"),
      call("h-4", fs_api, "listDirectory", "{\"path\":" + sub + ",\"withAttributes\":true}"),
      call("h-5", fs_api, "readFile", "{\"path\":" + file + ",\"byteStream\":\"rs-1\"}"),
      call("h-6", fs_api, "readFileWithAttributes", "{\"path\":" + file + ",\"byteStream\":\"rs-2\"}"),
      call("h-7", fs_api, "fileHash", "{\"path\":" + file + "}"),
      call("h-8", fs_api, "readSymlink", "{\"path\":" + link + "}"),
      call("h-9", "tolva.api.ExecApi", "getPlatform", "{}"),
      call("h-10", "tolva.api.ExecApi", "getEnvironment", "{}"),
      call("h-11", "no.such.Service", "method", "{\"x\":[1,2,{\"y\":null}]}"),
      R"({"type":"stream_data","streamId":"rs-1","data":"aGVsbG8="})",
      R"({"type":"stream_closed","streamId":"rs-1","error":null})",
      R"({"type":"stream_closed","streamId":"rs-2","error":{"requestError":"x","kind":null,"cause":null,"backtrace":null,"stack":null}})",
      R"({"type":"stream_paused","streamId":"rs-1"})",
      R"({"type":"stream_resumed","streamId":"rs-2"})",
      R"({"type":"cancel_call","requestId":"h-5"})",
      R"({"type":"call_result","requestId":"h-1","result":"x"})",
      R"({"type":"opened","address":"c0ffee00-0000-4000-8000-000000000002"})",
      R"({"type":"closed","address":"c0ffee00-0000-4000-8000-000000000002"})",
      R"({"type":"greeting"})",
      R"({"type":"call_failure","requestId":"h-1","error":{"requestError":"x","kind":null,"cause":null,"backtrace":null,"stack":null}})",
  };
}

// Values that have broken decoders elsewhere: wrong types, extremes, odd
// text, deep nesting.
std::vector<std::string> hostile_values() {
  return {
      "null",
      "true",
      "-1",
      "0",
      "4294967296",
      "18446744073709551616",
      "-9223372036854775809",
      "1e309",
      "-0.0",
      "\"\"",
      "\"\\u0000\"",
      "\"\\ud800\"",
      "\"..\"",
      "\"../../..\"",
      "\"" + std::string(70000, 'a') + "\"",
      "[]",
      "{}",
      "[null]",
      "{\"components\":[\"..\",\"..\"],\"root\":\"/\"}",
      "{\"components\":[\"\\u0000\"],\"root\":\"/\"}",
      "{\"components\":[],\"root\":null}",
      "[[],\"/\"]",
      "{\"Append\":null}",
      std::string(2000, '[') + std::string(2000, ']'),
  };
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed), values_(hostile_values()) {}

  // One damaged version of `payload`, as the text of a whole frame. A
  // transport message (no envelope) is damaged as it stands.
  std::string next(const std::string& payload) {
    if (payload.starts_with("{\"type\":\"opened") || payload.starts_with("{\"type\":\"closed") ||
        payload.starts_with("{\"type\":\"greeting"))
      return pick(2) == 0 ? flip_bytes(payload) : replace_value(payload);
    switch (pick(6)) {
      case 0:
        return envelope(flip_bytes(payload));  // the inner message damaged
      case 1:
        return flip_bytes(envelope(payload));  // the envelope itself damaged
      case 2:
        return envelope(payload).substr(0, pick(envelope(payload).size()));  // cut short
      case 3:
        return envelope(replace_value(payload));  // one value replaced
      case 4:
        return envelope(drop_or_repeat_key(payload));
      default:
        return replace_value(envelope(payload));  // an envelope value replaced
    }
  }

 private:
  std::size_t pick(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  std::string flip_bytes(std::string text) {
    const std::size_t count = 1 + pick(4);
    for (std::size_t i = 0; i < count && !text.empty(); ++i) {
      const std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0:
          text[at] = static_cast<char>(pick(128));
          break;  // text stays UTF-8
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, "\"\\{}[]:,0a\x01"[pick(11)]);
          break;
      }
    }
    return text;
  }

  // Replaces the value after a randomly chosen key.
  std::string replace_value(std::string text) {
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == ':' && i > 0 && text[i - 1] == '"') colons.push_back(i);
    if (colons.empty()) return text;
    const std::size_t start = colons[pick(colons.size())] + 1;
    const std::size_t end = value_end(text, start);
    text.replace(start, end - start, values_[pick(values_.size())]);
    return text;
  }

  // The end of the JSON value starting at `at` (strings and nesting aware).
  static std::size_t value_end(const std::string& text, std::size_t at) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
      } else if (c == ',' && depth == 0)
        return i;
    }
    return text.size();
  }

  // Drops the first key of the message, or sends it twice.
  std::string drop_or_repeat_key(std::string text) {
    const std::size_t start = text.find('"');
    if (start == std::string::npos) return text;
    const std::size_t colon = text.find("\":", start);
    if (colon == std::string::npos) return text;
    const std::size_t end = value_end(text, colon + 2);
    std::string member = text.substr(start, end - start);
    if (pick(2) == 0) {
      text.erase(start, end - start + (end < text.size() && text[end] == ',' ? 1 : 0));
    } else {
      text.insert(start, member + ",");
    }
    return text;
  }

  std::mt19937 random_;
  std::vector<std::string> values_;
};

// The daemon's children, from /proc (every thread's list).
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream list(task.path() / "children");
    for (std::string child; list >> child;) out.push_back(child);
  }
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "file.txt") << "contents\n";
    fs::create_directory(dir_.path() / "sub");
    std::ofstream(dir_.path() / "sub" / "inner") << "x";
    fs::create_symlink("../x", dir_.path() / "link");
    auto options = Daemon::serving(port_);
    options.env["MOX_LOG"] = "error";
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
  }

  // Whatever came before, the daemon stops gracefully with status 0, which
  // under the sanitizers also means no leak and no race.
  void TearDown() override {
    daemon_->close_stdin();
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
  }

  // Every child ends once its streams are gone (end of input, a hung-up
  // terminal) and is collected: none is left running or unreaped.
  void expect_no_child_left() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!children_of(daemon_->pid()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(children_of(daemon_->pid()), std::vector<std::string>{});
  }

  TempDir dir_;
  std::uint16_t port_ = free_port();
  std::unique_ptr<Daemon> daemon_;
};

// Sends `batches` batches of damaged messages, each on a new connection, and
// after each batch checks that a fresh call is answered. Returns what went
// wrong, or nothing.
std::optional<std::string> attack(std::uint16_t port, const std::vector<std::string>& seeds, std::uint32_t seed,
                                  int batches) {
  constexpr int kPerBatch = 50;
  Mutator mutator(seed);
  std::size_t next_seed = seed;
  for (int batch = 0; batch < batches; ++batch) {
    std::vector<std::string> sent;
    bool answered = false;
    try {
      WsClient client(port);
      for (int i = 0; i < kPerBatch; ++i) {
        sent.push_back(mutator.next(seeds[next_seed++ % seeds.size()]));
        client.send_text(sent.back());
      }
      answered = client.call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind == "call_result";
    } catch (const std::exception&) {
      // The transport may end a connection for a frame it refuses; a new
      // connection must then be served.
    }
    if (answered) continue;
    try {
      WsClient fresh(port);
      if (fresh.call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind == "call_result") continue;
    } catch (const std::exception&) {
    }
    return "no answer after batch " + std::to_string(batch) + " of seed " + std::to_string(seed) +
           ", whose last message was: " + (sent.empty() ? std::string() : sent.back());
  }
  return std::nullopt;
}

TEST_F(HostileInput, DamagedMessagesFromTwoConnectionsAtOnceNeverStopTheDaemon) {
  // Both clients use the same route id, so each one's damaged messages can
  // also close or cancel what the other has open.
  const auto seeds = seed_payloads(dir_.path());
  std::optional<std::string> first_fault;
  std::thread other([&] { first_fault = attack(port_, seeds, 7, 40); });
  const auto second_fault = attack(port_, seeds, 20261214, 40);
  other.join();
  EXPECT_EQ(first_fault, std::nullopt);
  EXPECT_EQ(second_fault, std::nullopt);
}

TEST_F(HostileInput, ConnectionsDroppedMidStreamLeaveNothingBehind) {
  {
    std::ofstream big(dir_.path() / "big");
    big << std::string(4 << 20, 'x');
  }
  const std::string big = json_path((dir_.path() / "big").string());
  const std::string tree = json_path(dir_.path().string());
  auto exec_cat = [](const std::string& n, const std::string& pty) {
    return "{\"executablePath\":\"/bin/cat\",\"arguments\":[],\"workingDirectoryPath\":\"\",\"environment\":{},"
           "\"stdin\":\"in-" +
           n + "\",\"control\":\"ctl-" + n + "\",\"stdout\":\"out-" + n + "\",\"stderr\":\"err-" + n +
           "\",\"termination\":\"term-" + n + "\",\"pty\":" + pty + "}";
  };
  std::string lines;
  for (int i = 0; lines.size() < 14000; ++i) lines += "line " + std::to_string(i) + " of text for the terminal\n";
  std::string flood;
  base64_encode(flood, std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
  flood = "\"" + flood + "\"";
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    WsClient client(port_);
    // Streams in both directions, a child with and without a terminal, a
    // subscription and a tree copy, all still running when the connection
    // goes.
    client.call("tolva.api.FsApi", "readFile", "{\"path\":" + big + ",\"byteStream\":\"read\"}");
    client.call("tolva.api.ExecApi", "exec", exec_cat("a", "null"));
    client.call("tolva.api.ExecApi", "exec", exec_cat("b", R"({"rows":24,"cols":80,"echo":false})"));
    client.send_stream_data("in-a", "\"aGVsbG8K\"");
    client.send_stream_data("in-b", "\"aGVsbG8K\"");
    // A terminal child given far more input than the terminal holds while
    // nobody reads its output: it blocks writing, so its input stays queued
    // in the daemon when the connection goes.
    client.call("tolva.api.ExecApi", "exec", exec_cat("c", R"({"rows":24,"cols":80,"echo":false})"));
    for (int i = 0; i < 10; ++i) client.send_stream_data("in-c", flood);
    client.call("tolva.api.WatchApi", "watchRecursively", "{\"path\":" + tree + ",\"stream\":\"watch\"}");
    client.call("tolva.api.FsApi", "copyDirectory",
                "{\"source\":" + json_path((dir_.path() / "sub").string()) +
                    ",\"target\":" + json_path((dir_.path() / ("copy-" + std::to_string(round))).string()) + "}");
    for (int i = 0; i < 20; ++i) (void)client.read();  // well under way
    // Dropped three ways: the socket closed without a word, a close frame,
    // the route closed first.
    if (round % 3 == 1) client.close();
    if (round % 3 == 2) {
      client.send_text(std::string("{\"type\":\"closed\",\"address\":\"") + WsClient::kClientId + "\"}");
      client.close();
    }
  }

  WsClient after(port_);
  EXPECT_EQ(after.call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
  expect_no_child_left();
}

TEST_F(HostileInput, HostileExecArgumentsFailOrRunButNeverHarmTheDaemon) {
  std::string many = "[\"x\"";
  for (int i = 1; i < 20000; ++i) many += ",\"x\"";
  many += "]";
  // Everything but the program may be hostile: only /bin/echo can run.
  const std::vector<std::vector<std::string>> values = {
      // arguments
      {"[]", "null", "[\"\"]", "[\"a\\u0000b\"]", "[1]", "[null]", "{\"a\":1}",
       "[\"" + std::string(200000, 'x') + "\"]", many},
      // workingDirectoryPath
      {"\"\"", "\"..\"", "\"/nonexistent/dir\"", "\"/etc/hostname\"", "\"a\\u0000\"", "5", "null",
       "\"/" + std::string(5000, 'd') + "\""},
      // environment
      {"{}", "{\"\":\"x\"}", "{\"A=B\":\"c\"}", "{\"A\":\"\\u0000\"}", "{\"PATH\":\"\"}", "null", "[]", "{\"A\":1}"},
      // pty
      {"null", R"({"rows":0,"cols":0,"echo":false})", R"({"rows":-1,"cols":80,"echo":false})",
       R"({"rows":70000,"cols":80,"echo":true})", "[24,80,true]", "[24]", "[1,2,true,4]", R"({"rows":"a"})", "{}",
       "true"},
  };
  const std::vector<std::string> keys = {"arguments", "workingDirectoryPath", "environment", "pty"};
  std::mt19937 random(42);
  WsClient client(port_);
  for (int n = 0; n < 120; ++n) {
    std::string args = "{\"executablePath\":\"/bin/echo\"";
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto& choices = values[k];
      // Mostly a harmless value, sometimes a hostile one.
      const std::size_t pick = random() % 3 == 0 ? random() % choices.size() : 0;
      args += ",\"" + keys[k] + "\":" + choices[pick];
    }
    const std::string id = std::to_string(n);
    // Now and then one stream id serves two ends.
    const std::string err = random() % 8 == 0 ? "out-" + id : "err-" + id;
    args += ",\"stdin\":\"in-" + id + "\",\"control\":\"ctl-" + id + "\",\"stdout\":\"out-" + id + "\",\"stderr\":\"" +
            err + "\",\"termination\":\"term-" + id + "\"}";
    client.call("tolva.api.ExecApi", "exec", args);
    client.send_stream_closed("in-" + id);
    client.send_stream_closed("ctl-" + id);
  }
  EXPECT_EQ(client.call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
  expect_no_child_left();
}

}  // namespace
}  // namespace mox::testing
