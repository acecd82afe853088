// Head-of-line: how long small calls (getGreeting, fileAttributes) take
// while a long call runs, on the long call's own connection and on another
// one, beside the same loop on the idle daemon in the same run (the anchor).
// Long calls: fileHash of a large file, listDirectory withAttrs of a large
// directory, delete of a large tree, writeFile waiting for a lock this
// process holds, and readFile of a large file drained at full speed on a
// connection of its own. Prints one table: p50, p99 and max per row, and
// p99 as a ratio to the idle p99.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "lean_client.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mox::bench::env_size;
using mox::testing::json_path;
using mox::testing::WsClient;

constexpr const char* kFs = "tolva.api.FsApi";

struct Latencies {
  double p50 = 0, p99 = 0, max = 0;
};

Latencies summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.5), at(0.99), us.back()};
}

// `count` small calls in turn (getGreeting and fileAttributes alternating)
// on `client`, while `running()` holds; the latencies in microseconds.
std::vector<double> small_calls(
    WsClient& client, int count, const std::string& attributes_args,
    const std::function<bool()>& running = [] { return true; }) {
  std::vector<double> us;
  for (int i = 0; i < count && running(); ++i) {
    const auto start = Clock::now();
    auto reply = i % 2 == 0 ? client.call_and_wait(kFs, "getGreeting", "{}")
                            : client.call_and_wait(kFs, "fileAttributes", attributes_args);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.kind != "call_result") std::exit(2);
  }
  return us;
}

std::unique_ptr<WsClient> connect(std::uint16_t port) {
  auto client = std::make_unique<WsClient>(port, WsClient::Options{"", std::chrono::seconds(120)});
  client->read();  // greeting
  return client;
}

}  // namespace

int main() {
  const std::size_t file_mb = env_size("MOX_BENCH_FILE_MB", 1024);
  const std::size_t list_entries = env_size("MOX_BENCH_LIST_FILES", 200000);
  const std::size_t tree_files = env_size("MOX_BENCH_TREE_FILES", 40000);
  const int calls = static_cast<int>(env_size("MOX_BENCH_SMALL_CALLS", 400));

  mox::testing::TempDir dir;
  const fs::path big = dir.path() / "big";
  mox::bench::make_file(big, file_mb << 20);
  mox::bench::shell("cat " + big.string() + " > /dev/null");
  const fs::path listed = dir.path() / "listed";
  fs::create_directory(listed);
  for (std::size_t i = 0; i < list_entries; ++i) std::fclose(std::fopen((listed / std::to_string(i)).c_str(), "w"));
  const fs::path locked = dir.path() / "locked";
  std::fclose(std::fopen(locked.c_str(), "w"));
  auto make_tree = [&](const fs::path& root) {
    for (std::size_t i = 0; i < tree_files; ++i) {
      const fs::path sub = root / std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(sub);
      std::fclose(std::fopen((sub / std::to_string(i)).c_str(), "w"));
    }
  };

  mox::bench::Served served = mox::bench::serve("error");
  if (!served.daemon) return 1;
  const std::uint16_t port = served.port;
  mox::testing::Daemon& daemon = *served.daemon;
  auto busy = connect(port);
  auto other = connect(port);
  const std::string attributes_args = fmt::format(R"({{"path":{}}})", json_path(dir.path().string()));

  std::printf("small calls while a long call runs (%d calls a row, getGreeting and fileAttributes in turn)\n", calls);
  std::printf("%-44s %9s %9s %9s %12s\n", "us per call", "p50", "p99", "max", "p99 / idle");
  const Latencies idle = summarise(small_calls(*other, calls, attributes_args));
  auto print = [&](const std::string& what, const Latencies& l) {
    std::printf("%-44s %9.1f %9.1f %9.1f %12.2f\n", what.c_str(), l.p50, l.p99, l.max, l.p99 / idle.p99);
  };
  print("idle daemon (anchor)", idle);

  // Each long call: how to start it on `busy` (returning its request id)
  // and how to see that it is still running.
  struct Long {
    const char* name;
    std::function<std::string()> start;
    std::function<void(const std::string& id)> finish;
  };
  std::unique_ptr<int, void (*)(int*)> lock_holder(nullptr, [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  int tree_round = 0;
  const std::vector<Long> longs = {
      {"fileHash", [&] { return busy->call(kFs, "fileHash", fmt::format(R"({{"path":{}}})", json_path(big))); },
       [&](const std::string& id) { busy->reply(id); }},
      {"listDirectory withAttrs",
       [&] {
         return busy->call(kFs, "listDirectory", fmt::format(R"({{"path":{},"withAttrs":true}})", json_path(listed)));
       },
       [&](const std::string& id) { busy->reply(id); }},
      {"delete of a tree",
       [&] {
         const fs::path root = dir.path() / fmt::format("tree-{}", ++tree_round);
         make_tree(root);
         return busy->call(kFs, "delete", fmt::format(R"({{"path":{}}})", json_path(root)));
       },
       [&](const std::string& id) { busy->reply(id); }},
      {"writeFile waiting for a lock",
       [&] {
         lock_holder.reset(new int(::open(locked.c_str(), O_RDWR | O_CLOEXEC)));
         ::flock(*lock_holder, LOCK_EX);
         return busy->call(kFs, "writeFile",
                           fmt::format(R"({{"path":{},"byteStream":"w{}","expectedHash":null,"openMode":"Create"}})",
                                       json_path(locked), tree_round));
       },
       [&](const std::string& id) {
         lock_holder.reset();
         busy->send_stream_closed(fmt::format("w{}", tree_round));
         busy->reply(id);
       }},
  };
  for (const auto& long_call : longs) {
    for (const bool same : {true, false}) {
      const std::string id = long_call.start();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // under way
      auto us = small_calls(same ? *busy : *other, calls, attributes_args);
      long_call.finish(id);
      print(fmt::format("{}, {} connection", long_call.name, same ? "same" : "other"), summarise(std::move(us)));
    }
  }

  // readFile drained at full speed with the small calls on the same
  // connection: each reply is picked out from between the stream's items,
  // and the next call goes out as soon as it has come.
  {
    mox::bench::LeanClient client(port);
    (void)client.next_text();  // greeting
    std::vector<double> us;
    std::string pending;
    Clock::time_point sent;
    auto next_call = [&] {
      sent = Clock::now();
      pending = us.size() % 2 == 0 ? client.call(kFs, "getGreeting", "{}")
                                   : client.call(kFs, "fileAttributes", attributes_args);
    };
    next_call();
    for (int round = 0; static_cast<int>(us.size()) < calls; ++round) {
      const std::string stream = fmt::format("s{}", round);
      client.call(kFs, "readFile", fmt::format(R"({{"path":{},"byteStream":"{}"}})", json_path(big), stream));
      const std::string key = "\\\"requestId\\\":\\\"";
      mox::bench::drain_bytes(client, stream, R"(\"value\":\")", [&](std::string_view frame) {
        const bool answer = frame.find(key + pending + "\\\"") != std::string_view::npos;
        if (static_cast<int>(us.size()) >= calls || !answer) return;
        if (frame.find("call_result") == std::string_view::npos) std::exit(2);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (static_cast<int>(us.size()) < calls) next_call();
      });
    }
    print("readFile drained, same connection", summarise(std::move(us)));
  }

  // readFile drained at full speed on a connection of its own, again and
  // again while the small calls run on another.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    mox::bench::LeanClient client(port);
    (void)client.next_text();  // greeting
    for (int round = 0; !stop; ++round) {
      const std::string stream = fmt::format("r{}", round);
      client.call("tolva.api.FsApi", "readFile",
                  fmt::format(R"({{"path":{},"byteStream":"{}"}})", json_path(big), stream));
      mox::bench::drain_bytes(client, stream, R"(\"value\":\")");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  print("readFile drained, other connection", summarise(small_calls(*other, calls, attributes_args)));
  stop = true;
  reader.join();
  std::printf("goal: p99 at most 3x the idle p99 and max under 10 ms in every row\n");
  daemon.close_stdin();
  daemon.wait();
  return 0;
}
