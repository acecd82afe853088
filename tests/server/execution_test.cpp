// Black-box tests of where calls run: a call that never ends by itself (a
// hash of /dev/zero) or that waits for a lock holds up no other call, on its
// connection or another, stops when its call ends, and never keeps the
// daemon from shutting down; every kind of call runs in its scope as a job.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFs = "tolva.api.FsApi";

// Threads of `pid` named `name` that are running (state R) right now.
int running_threads(pid_t pid, const std::string& name) {
  int count = 0;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) == name && stat[close + 2] == 'R') ++count;
  }
  return count;
}

std::string hash_of_zero_args() { return fmt::format(R"({{"path":{}}})", json_path("/dev/zero")); }

class Execution : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    port_ = free_port();
    auto options = Daemon::serving(port_);
    options.env = std::move(env);
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
  }

  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(port_);
    EXPECT_EQ(client->read().type, "greeting");
    return client;
  }

  int hashing() const { return running_threads(daemon_->pid(), "mox-blocking"); }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "daemon's output:\n" << daemon_->out() << daemon_->err();
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Execution, AHashThatNeverEndsHoldsUpNothingAndStopsWhenItsCallEnds) {
  start();
  enum class End { Cancel, RouteClosed, ConnectionClosed };
  const std::vector<std::pair<const char*, End>> cases = {
      {"cancelled", End::Cancel}, {"route closed", End::RouteClosed}, {"connection closed", End::ConnectionClosed}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    auto client = connect();
    const std::string id = client->call(kFs, "fileHash", hash_of_zero_args());
    ASSERT_TRUE(eventually([&] { return hashing() == 1; }, 10s));
    // The same connection is served while the hash runs, and it still runs.
    EXPECT_EQ(client->call_and_wait(kFs, "getGreeting", "{}").kind, "call_result");
    EXPECT_EQ(client->call_and_wait(kFs, "fileAttributes", fmt::format(R"({{"path":{}}})", json_path("/"))).kind,
              "call_result");
    EXPECT_EQ(hashing(), 1);

    switch (end) {
      case End::Cancel:
        client->send_rpc(R"({"type":"cancel_call","requestId":")" + id + "\"}");
        break;
      case End::RouteClosed:
        client->send_text(std::string(R"({"type":"closed","address":")") + WsClient::kClientId + "\"}");
        break;
      case End::ConnectionClosed:
        client.reset();
        break;
    }
    EXPECT_TRUE(eventually([&] { return hashing() == 0; }, 10s));
  }
}

TEST_F(Execution, HashesOnEveryCpuHoldUpNoOtherConnectionAndShutdownStillEnds) {
  start();
  const int count = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  auto first = connect();
  auto second = connect();
  for (int i = 0; i < count; ++i) (i % 2 == 0 ? first : second)->call(kFs, "fileHash", hash_of_zero_args());
  ASSERT_TRUE(eventually([&] { return hashing() >= 2; }, 10s));

  auto other = connect();
  EXPECT_EQ(other->call_and_wait(kFs, "getGreeting", "{}").kind, "call_result");
  EXPECT_EQ(other->call_and_wait(kFs, "fileAttributes", fmt::format(R"({{"path":{}}})", json_path("/"))).kind,
            "call_result");
  const auto temp = other->call_and_wait(kFs, "createTempDir", "{}");
  ASSERT_EQ(temp.kind, "call_result");
  // {"components":["tmp","tolva-..."],"root":"/"}: the directory's name.
  const auto name_at = temp.value.find("tolva-");
  ASSERT_NE(name_at, std::string::npos) << temp.value;
  const std::string name = temp.value.substr(name_at, temp.value.find('"', name_at) - name_at);
  const fs::path temp_dir = fs::temp_directory_path() / name;
  EXPECT_TRUE(fs::is_directory(temp_dir)) << temp_dir;

  daemon_->close_stdin();
  EXPECT_EQ(daemon_->wait(20s), 0);
  EXPECT_FALSE(fs::exists(temp_dir));
}

// A long listing or delete on a connection: a getGreeting sent right after
// it is answered first.
TEST_F(Execution, AGreetingOvertakesALongListingAndALongDelete) {
  start();
  constexpr int kEntries = 30000;
  const fs::path doomed = dir_.path() / "doomed";  // a tree of directories of 1000 files
  for (int i = 0; i < kEntries; ++i) {
    const fs::path sub = doomed / std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(sub);
    std::ofstream(sub / std::to_string(i)).put('x');
  }
  const fs::path flat = dir_.path() / "flat";  // one directory holding every entry
  fs::create_directory(flat);
  for (int i = 0; i < kEntries; ++i) std::ofstream(flat / std::to_string(i)).put('x');

  auto client = connect();
  struct Case {
    const char* method;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"listDirectory", fmt::format(R"({{"path":{},"withAttrs":true}})", json_path(flat.string()))},
      {"delete", fmt::format(R"({{"path":{}}})", json_path(doomed.string()))},
  };
  for (const auto& c : cases) {
    const std::string long_id = client->call(kFs, c.method, c.args);
    const std::string greeting_id = client->call(kFs, "getGreeting", "{}");
    const Frame first = client->read();
    EXPECT_EQ(first.id, greeting_id) << c.method << " answered first";
    EXPECT_EQ(client->reply(long_id).kind, "call_result") << c.method;
  }
  EXPECT_FALSE(fs::exists(doomed));
}

// Holds an exclusive lock on a file, as another program would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(Execution, AWriteWaitingForALockHoldsUpNothingAndACancelEndsTheWait) {
  start();
  auto client = connect();
  const fs::path file = dir_.path() / "locked.txt";
  HeldLock lock(file);
  auto write = [&](const std::string& stream, const std::string& text) {
    auto id = client->call(kFs, "writeFile",
                           fmt::format(R"({{"path":{},"byteStream":"{}","expectedHash":null,"openMode":"Create"}})",
                                       json_path(file.string()), stream));
    client->produce_stream(stream, {json_string(text == "first" ? "Zmlyc3Q=" : "c2Vjb25k")}, 0);
    return id;
  };
  const std::string cancelled = write("w1", "first");
  const std::string kept = write("w2", "second");
  // Both wait for the lock; the connection is served meanwhile.
  EXPECT_EQ(client->call_and_wait(kFs, "getGreeting", "{}").kind, "call_result");
  client->send_rpc(R"({"type":"cancel_call","requestId":")" + cancelled + "\"}");
  EXPECT_EQ(client->call_and_wait(kFs, "getGreeting", "{}").kind, "call_result");
  lock.release();

  const auto reply = client->reply(kept);
  EXPECT_EQ(reply.kind, "call_result");
  EXPECT_NE(reply.value.find("\"success\""), std::string::npos) << reply.value;
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "second");
}

// A call under the id of one still running replaces it: the first is
// released (aborted, its lock let go, no reply) and only the second answers.
TEST_F(Execution, ACallUnderTheIdOfARunningOneReplacesIt) {
  start();
  WsClient client(port_, WsClient::Options{"", 2s});
  ASSERT_EQ(client.read().type, "greeting");
  const fs::path file = dir_.path() / "replaced.txt";
  auto write_call = [&](const std::string& stream) {
    return fmt::format(R"({{"type":"call","requestId":"same","service":"{}","method":"writeFile",)"
                       R"("args":{{"path":{},"byteStream":"{}","expectedHash":null,"openMode":"Create"}}}})",
                       kFs, json_path(file.string()), stream);
  };
  auto locked_by_someone = [&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  client.send_rpc(write_call("first"));  // locks the file, then waits for its stream
  ASSERT_TRUE(eventually(locked_by_someone));
  client.send_rpc(write_call("second"));
  client.produce_stream("second", {json_string("c2Vjb25k")}, 0);

  const auto reply = client.reply("same");
  EXPECT_EQ(reply.kind, "call_result");
  EXPECT_NE(reply.value.find("\"success\""), std::string::npos) << reply.value;
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "second");
  EXPECT_EQ(client.call_and_wait(kFs, "getGreeting", "{}").kind, "call_result");
  EXPECT_THROW(client.reply("same"), std::exception) << "a second reply under the same id";
}

TEST_F(Execution, EveryKindOfCallRunsAsAJobInItsOwnScope) {
  start({{"MOX_LOG", "server::rpc::registry=trace,server::util::scopes=trace"}});
  auto client = connect();
  struct Case {
    const char* method;  // inline, blocking, async
    std::string args;
  };
  const std::vector<Case> cases = {
      {"getGreeting", "{}"},
      {"fileAttributes", fmt::format(R"({{"path":{}}})", json_path("/"))},
      {"readFile", fmt::format(R"({{"path":{},"byteStream":"s1"}})", json_path("/dev/null"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string id = client->call(kFs, c.method, c.args);
    EXPECT_EQ(client->reply(id).kind, "call_result");
    const std::string scope = fmt::format("connection > {}/{}]", kFs, c.method);
    // In this order: the call's scope (its supervisor starts), its
    // registration, its job, its unregistration and the scope's end.
    const std::vector<std::string> lines = {
        "Executing job [supervisor for main > server > 127.0.0.1:",
        scope,
        "register_request " + id,
        scope + " Executing job [anonymous]",
        "unregister_request " + id,
        scope + " Scope is aborted, break execution loop",
    };
    ASSERT_TRUE(eventually([&] { return daemon_->out().find(lines.back()) != std::string::npos; }));
    const std::string out = daemon_->out();
    // From the supervisor line of this call's scope on.
    size_t at = out.rfind(lines[0], out.find(lines[1]));
    for (const auto& line : lines) {
      const auto found = at == std::string::npos ? at : out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      at = found;
    }
  }
}

// Each call's end has a line of its own with the time from its request to
// its reply: a call answered at once, one refused before it ran, and a write
// that ends only when its client closes the stream a while later.
TEST_F(Execution, EveryCallsEndIsLoggedWithHowLongItTook) {
  start({{"MOX_LOG", "warn,server::rpc::executor=trace"}});
  auto client = connect();
  const fs::path file = dir_.path() / "slow-write.txt";
  struct Case {
    const char* method;
    std::string args;
    std::chrono::milliseconds held;  // before the client closes the call's stream
  };
  const std::vector<Case> cases = {
      {"getGreeting", "{}", 0ms},
      {"fileAttributes", R"({"path":7})", 0ms},
      {"writeFile",
       fmt::format(R"({{"path":{},"byteStream":"w","expectedHash":null,"openMode":"Create"}})",
                   json_path(file.string())),
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto sent = std::chrono::steady_clock::now();
    const std::string id = client->call(kFs, c.method, c.args);
    if (c.held > 0ms) {
      std::this_thread::sleep_for(c.held);
      client->produce_stream("w", {json_string("c2xvdw==")}, 0);
    }
    (void)client->reply(id);
    const std::chrono::duration<double, std::milli> seen = std::chrono::steady_clock::now() - sent;
    const std::string head = fmt::format("Request {} to {}/{} took ", id, kFs, c.method);
    ASSERT_TRUE(eventually([&] { return daemon_->out().find(head) != std::string::npos; })) << daemon_->out();
    const std::string out = daemon_->out();
    const auto at = out.find(head) + head.size();
    const auto end = out.find(" ms", at);
    ASSERT_NE(end, std::string::npos);
    const double took = std::stod(out.substr(at, end - at));
    EXPECT_GE(took, static_cast<double>(c.held.count())) << out.substr(at, end - at);
    EXPECT_LE(took, seen.count()) << out.substr(at, end - at);
  }
}

}  // namespace
}  // namespace mox::testing
