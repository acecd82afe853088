// A connection that does not complete its WebSocket handshake in time is
// closed, so that idle or half-sent requests cannot hold descriptors; one
// that did is never cut by that limit.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 300ms;

// What the server does with a connection that sends `bytes` and then waits:
// true when it closed it (end of stream or reset) within a few seconds.
bool closed_after_sending(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_tcp("127.0.0.1", port);
  if (fd < 0) return false;
  timeval deadline{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  return n == 0 || (n < 0 && !timed_out);
}

TEST(HandshakeLimit, UnfinishedHandshakesAreClosedAndFinishedOnesKeepServing) {
  InProcessServer server([](ServiceRegistry&, const Scope&) {}, kLimit);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(closed_after_sending(server.port(), c.bytes)) << c.name;

  WsClient client(server.port());
  EXPECT_EQ(client.read().type, "greeting");
  std::this_thread::sleep_for(3 * kLimit);
  // An unknown service is answered with a failure: the connection is alive.
  EXPECT_EQ(client.call_and_wait("test.Missing", "anything", "{}").kind, "call_failure");
}

}  // namespace
}  // namespace mox::testing
