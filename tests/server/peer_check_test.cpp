// Black-box tests of who may connect: the real daemon binary, clients run
// as other local users (made for the test, as root), a dual-stack client,
// and an accept loop that runs out of descriptors.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client_frames.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A local user made for one test and removed afterwards.
class TestUser {
 public:
  explicit TestUser(std::string name) : name_(std::move(name)) {
    remove();  // left over from an interrupted run
    const std::string add =
        "adduser --quiet --system --group --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null";
    if (std::system(add.c_str()) != 0) throw std::runtime_error("adduser failed for " + name_);
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) throw std::runtime_error("no passwd entry for " + name_);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  ~TestUser() { remove(); }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // The user and its own group, which deluser removes once it is empty.
  void remove() const { (void)std::system(("deluser --quiet --system " + name_ + " >/dev/null 2>&1").c_str()); }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

std::string upgrade_request() {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The upgrade request with a createDirectoryAll call of `marker` right
// behind it in the same write.
std::string request_creating(const fs::path& marker) {
  std::string components;
  for (const auto& part : marker.relative_path()) {
    if (!components.empty()) components += ',';
    components += "\\\"" + part.string() + "\\\"";
  }
  const std::string call = R"({"type":"envelope","destination":"d","origin":"c0ffee00-0000-4000-8000-000000000001",)"
                           R"("payload":"{\"type\":\"call\",\"requestId\":\"r1\",\"service\":\"tolva.api.FsApi\",)"
                           R"(\"method\":\"createDirectoryAll\",\"args\":{\"path\":{\"root\":\"/\",\"components\":[)" +
                           components + R"(]}}}"})";
  return upgrade_request() + client_frame(0x81, call);
}

enum class Outcome { Served = 0, ClosedUnanswered = 1, OtherAnswer = 2, NoConnection = 3, NoResult = 4 };

// Sends `request` from a child process running as uid/gid and reads what
// comes back: the switch to WebSocket and the call's result, or a close
// with nothing said. The child only makes system calls.
Outcome exchange_as(uid_t uid, gid_t gid, std::uint16_t port, const std::string& request) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(int(Outcome::NoConnection));
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      ::_exit(int(Outcome::ClosedUnanswered));
    }
    static char received[1 << 16];
    size_t size = 0;
    // Frame headers hold zero bytes: search with memmem, not strstr.
    auto has_result = [&] { return ::memmem(received, size, "call_result", 11) != nullptr; };
    while (!has_result() && size < sizeof received) {
      const ssize_t n = ::recv(fd, received + size, sizeof received - size, 0);
      if (n <= 0) break;
      size += size_t(n);
    }
    if (size == 0) ::_exit(int(Outcome::ClosedUnanswered));
    if (size < 12 || std::memcmp(received, "HTTP/1.1 101", 12) != 0) ::_exit(int(Outcome::OtherAnswer));
    ::_exit(int(has_result() ? Outcome::Served : Outcome::NoResult));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? Outcome(WEXITSTATUS(status)) : Outcome::OtherAnswer;
}

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two local users to connect as";
    const std::string suffix = std::to_string(::getpid());
    owner_ = std::make_unique<TestUser>("moxowner" + suffix);
    other_ = std::make_unique<TestUser>("moxother" + suffix);
    // Everyone may create markers here; only the daemon's calls do.
    fs::permissions(dir_.path(), fs::perms::all);
    // The build tree may lie where the test users cannot reach it (a home
    // directory): they run a copy.
    binary_ = dir_.path() / "mox";
    fs::copy_file(MOX_BINARY, binary_);
    fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }

  std::unique_ptr<Daemon> start_as_owner(std::uint16_t port, std::map<std::string, std::optional<std::string>> env) {
    auto options = Daemon::serving(port);
    options.env = std::move(env);
    options.run_as = std::make_pair(owner_->uid(), owner_->gid());
    options.binary = binary_;
    auto daemon = std::make_unique<Daemon>(std::move(options));
    EXPECT_TRUE(wait_for_port(port)) << daemon->err();
    return daemon;
  }

  TempDir dir_;
  fs::path binary_;
  std::unique_ptr<TestUser> owner_;
  std::unique_ptr<TestUser> other_;
};

TEST_F(SharedHost, OnlyTheDaemonsOwnUserIsServedUnlessTheCheckIsOff) {
  struct Case {
    const char* name;
    std::optional<std::string> peer_check;  // MOX_PEER_CHECK
    bool from_owner;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"another user", std::nullopt, false, Outcome::ClosedUnanswered},
      {"the daemon's own user", std::nullopt, true, Outcome::Served},
      {"another user, check off", "off", false, Outcome::Served},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto daemon = start_as_owner(port, {{"MOX_LOG", "warn"}, {"MOX_PEER_CHECK", c.peer_check}});
    const fs::path marker = dir_.path() / (std::string("ran-") + std::to_string(&c - cases.data()));
    const TestUser& user = c.from_owner ? *owner_ : *other_;
    EXPECT_EQ(exchange_as(user.uid(), user.gid(), port, request_creating(marker)), c.expected);

    if (c.expected == Outcome::Served) {
      EXPECT_TRUE(fs::is_directory(marker));
    } else {
      // The daemon is still serving its own user, and the refused request
      // that came in the same write as the handshake ran nothing.
      const fs::path own_marker = marker.string() + "-own";
      EXPECT_EQ(exchange_as(owner_->uid(), owner_->gid(), port, request_creating(own_marker)), Outcome::Served);
      EXPECT_TRUE(fs::is_directory(own_marker));
      EXPECT_FALSE(fs::exists(marker));
      const std::string refusal = "belongs to uid " + std::to_string(other_->uid()) + ", not to the daemon's uid " +
                                  std::to_string(owner_->uid());
      EXPECT_TRUE(eventually([&] { return daemon->out().find(refusal) != std::string::npos; }, 5s)) << daemon->out();
      EXPECT_NE(daemon->out().find("WARN server] Refused connection from 127.0.0.1:"), std::string::npos);
    }
    daemon->close_stdin();
    EXPECT_EQ(daemon->wait(), 0);
  }
}

// A client on a dual-stack socket that connects to the IPv4 address is
// known to the kernel by its IPv4-mapped form; it is the same user's client.
TEST(PeerCheck, DualStackClientOfTheSameUserIsServed) {
  const auto port = free_port();
  Daemon daemon(Daemon::serving(port));
  ASSERT_TRUE(wait_for_port(port));
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = upgrade_request();
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  char answer[64] = {};
  const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 101")) << answer;
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(AcceptLoop, KeepsServingAfterTheDescriptorLimitWasReached) {
  const auto port = free_port();
  auto options = Daemon::serving(port);
  options.env["MOX_LOG"] = "error";
  Daemon daemon(std::move(options));
  ASSERT_TRUE(wait_for_port(port));
  ASSERT_TRUE(eventually([&] { return open_descriptors(daemon.pid()) > 0; }, 5s));
  std::this_thread::sleep_for(200ms);  // let start-up finish opening what it opens
  const rlimit low{open_descriptors(daemon.pid()) + 4, open_descriptors(daemon.pid()) + 4};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  const std::string failure = "ERROR server] Failed to accept a connection: Too many open files (os error 24)";
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_tcp("127.0.0.1", port);  // the kernel completes these even when the daemon cannot
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return daemon.out().find(failure) != std::string::npos; }, 10s)) << daemon.out();
  std::this_thread::sleep_for(500ms);  // several retries of the same burst
  EXPECT_EQ(occurrences(daemon.out(), failure), 1u) << daemon.out();

  for (int fd : idle) ::close(fd);
  WsClient client(port);
  EXPECT_EQ(client.read().type, "greeting");
  EXPECT_EQ(client.call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace mox::testing
