// Calls that are cancelled, whose route closes or whose connection goes are
// aborted where they wait, and send nothing.
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;

// "test.Slow": "sleep" waits an hour unless aborted; "now" answers at once.
class SlowService final : public ServiceProvider {
 public:
  // Counts "sleep" bodies that have begun. Atomic, because tests poll it through eventually while
  // a body may be running.
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};

  // The returned MethodBody settles how a call runs: MethodInline holds a plain callable, the
  // other branches hold a MethodTask coroutine that can suspend. The tests need both kinds.
  Result<MethodBody> dispatch(const CallData& call) override {
    if (call.method == "now")
      return MethodBody(std::in_place_type<MethodInline>, []() -> MethodResult { return std::string("42"); });
    // A broken invariant inside a body, in each kind of body.
    if (call.method == "breakNow")
      return MethodBody(std::in_place_type<MethodInline>,
                        []() -> MethodResult { throw std::logic_error("broken now"); });
    if (call.method == "breakLater") {
      return MethodBody([]() -> MethodTask {
        // Suspends once, so the throw comes after the coroutine has been resumed by its executor
        // and not during its first step.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::logic_error("broken later");
      }());
    }
    if (call.method != "sleep") return unknown_method(call);
    // self is a parameter and not a capture: parameters are copied into the coroutine frame, while
    // captures would sit in a temporary lambda that is gone before the timer ends.
    return MethodBody([](SlowService* self) -> MethodTask {
      struct Mark {
        SlowService* s;
        // Runs however the body ends, so an abort that unwinds or destroys the suspended frame is
        // counted too.
        ~Mark() { ++s->unwound; }
      } mark{self};
      // Comes after mark exists, so a test that has seen this count can rely on unwound following
      // it.
      ++self->started;
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
      co_return std::string("\"woke\"");
    }(this));
  }
};

class CallAbort : public ::testing::Test {
 protected:
  // Declared before server_, whose callback hands this pointer to the registry; members are built
  // in this order and destroyed in reverse.
  std::shared_ptr<SlowService> service_ = std::make_shared<SlowService>();
  InProcessServer server_{
      [this](ServiceRegistry& registry, const Scope&) { registry.register_provider("test.Slow", service_); }};

  std::unique_ptr<WsClient> connect() {
    // Reads the greeting here, so that the next read in a test yields a reply.
    auto client = std::make_unique<WsClient>(server_.port());
    EXPECT_EQ(client->read().type, "greeting");
    return client;
  }

  // Proves the aborted call sent nothing: the next frame is the marker's reply.
  void expect_no_reply_before_marker(WsClient& client) {
    // A stray reply to an aborted call would be read ahead of this one and show another id.
    client.send_rpc(R"({"type":"call","requestId":"marker","service":"test.Slow","method":"now","args":{}})");
    auto frame = client.read();
    EXPECT_EQ(frame.id, "marker") << frame.text;
    EXPECT_EQ(frame.value, "42");
  }
};

TEST_F(CallAbort, CancelAbortsTheRunningCall) {
  auto client = connect();
  auto id = client->call("test.Slow", "sleep", "{}");
  // Waits for the body to start, so the cancel meets a call that is already running.
  ASSERT_TRUE(eventually([&] { return service_->started == 1; }));
  client->send_rpc(R"({"type":"cancel_call","requestId":")" + id + "\"}");
  EXPECT_TRUE(eventually([&] { return service_->unwound == 1; }));
  expect_no_reply_before_marker(*client);
  // A second cancel of the same id is ignored.
  client->send_rpc(R"({"type":"cancel_call","requestId":")" + id + "\"}");
  expect_no_reply_before_marker(*client);
}

TEST_F(CallAbort, RouteClosedAbortsEveryCallOfTheRoute) {
  auto client = connect();
  client->call("test.Slow", "sleep", "{}");
  client->call("test.Slow", "sleep", "{}");
  ASSERT_TRUE(eventually([&] { return service_->started == 2; }));
  // The address is the client's own id. The connection itself stays open, as the marker call on it
  // shows.
  client->send_text(std::string(R"({"type":"closed","address":")") + WsClient::kClientId + "\"}");
  EXPECT_TRUE(eventually([&] { return service_->unwound == 2; }));
  expect_no_reply_before_marker(*client);
}

TEST_F(CallAbort, ClosingTheConnectionAbortsItsCalls) {
  {
    auto client = connect();
    client->call("test.Slow", "sleep", "{}");
    ASSERT_TRUE(eventually([&] { return service_->started == 1; }));
  }  // the TCP connection closes without a close frame
  EXPECT_TRUE(eventually([&] { return service_->unwound == 1; }));
  // The first connection is gone, so a new one shows that the server still answers.
  auto other = connect();
  expect_no_reply_before_marker(*other);
}

TEST_F(CallAbort, ABodyThatBreaksSendsNothingAndTheConnectionGoesOn) {
  auto client = connect();
  // Both bodies break on one connection, so the second round also relies on it having outlived the
  // first.
  for (const char* method : {"breakNow", "breakLater"}) {
    SCOPED_TRACE(method);
    client->call("test.Slow", method, "{}");
    expect_no_reply_before_marker(*client);
  }
}

TEST_F(CallAbort, ManyConcurrentCallsAllAnswer) {
  auto client = connect();
  std::vector<std::string> ids;
  // Sends 300 calls before reading a single reply, then asks for each reply by its id.
  for (int i = 0; i < 300; ++i) ids.push_back(client->call("test.Slow", "now", "{}"));
  for (const auto& id : ids) EXPECT_EQ(client->reply(id).value, "42");
}

}  // namespace
}  // namespace mox::testing
