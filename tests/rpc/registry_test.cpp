#include "rpc/registry.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "rpc/streams/serialization_context.hpp"
#include "support/async.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The parse result is dereferenced unchecked, so the text must be a valid UID.
UID uid(std::string_view text) { return *UID::parse(text); }

// An endpoint that only records that it was released.
class ReleaseProbe final : public InboundEndpoint {
 public:
  explicit ReleaseProbe(std::atomic<int>& released) : released_(released) {}
  ~ReleaseProbe() override { ++released_; }
  void start_relay(const std::shared_ptr<ExecutorContext>&, const UID&, Lifetime) override {}
  Answer take_item(simdjson::dom::element) override { return {}; }
  std::optional<Answer> take_bytes(std::vector<std::uint8_t>&) override { return Answer{}; }
  void take_pause() override {}
  void take_failure(FailureInfo) override {}
  void abandon(std::string) override {}

 private:
  std::atomic<int>& released_;
};

class RegistryTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  Scope root = Scope::root("main", rt.executor());
  Registry registry;
  std::atomic<int> released{0};
  std::atomic<int> aborted{0};

  // A job that waits until aborted, counting its abort.
  JobHandle waiting_job(const Scope& scope) {
    return scope.launch([this]() -> Task<void> {
      // This local's destructor runs when the coroutine is torn down, so an abort is counted
      // without the job having to catch anything.
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{aborted};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    });
  }
};

TEST_F(RegistryTest, DropRouteReleasesEverythingOfThatRouteOnly) {
  const auto route = uid("route-a"), other = uid("route-b");
  for (auto id : {"r1", "r2"}) {
    auto call = Scope::child(root, id);
    waiting_job(call);
    registry.register_request(uid(id), route, std::move(call));
  }
  registry.register_stream_from_remote(uid("s1"), route, std::make_unique<ReleaseProbe>(released));
  // One id used by a stream in each direction.
  registry.register_stream_from_remote(uid("s2"), route, std::make_unique<ReleaseProbe>(released));
  auto pump = waiting_job(root);
  // Ties the job to its handle. The handle moves into the registry with the next call, so dropping
  // that entry aborts the pump.
  pump.abort_on_drop();
  registry.register_stream_to_remote(uid("s2"), route, std::make_shared<Budget>(), std::move(pump));
  auto kept = Scope::child(root, "kept");
  waiting_job(kept);
  // `r3` is the control: under the other route it must survive the drop and still be there to
  // unregister.
  registry.register_request(uid("r3"), other, std::move(kept));

  registry.drop_route(route);
  EXPECT_EQ(registry.route_entry_count(route), 0u);
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(eventually([&] { return aborted == 3; }));  // two calls and the pump
  EXPECT_GT(registry.route_entry_count(other), 0u);
  registry.drop_route(uid("unknown"));  // only logs
  // The first call takes the entry out, so the second finds nothing.
  EXPECT_TRUE(registry.unregister_request(uid("r3")).has_value());
  EXPECT_FALSE(registry.unregister_request(uid("r3")).has_value());
}

TEST_F(RegistryTest, CloseReleasesEveryRouteAndEveryLaterRegistration) {
  auto call = Scope::child(root, "r1");
  waiting_job(call);
  registry.register_request(uid("r1"), uid("route-a"), std::move(call));
  registry.register_stream_from_remote(uid("s1"), uid("route-b"), std::make_unique<ReleaseProbe>(released));

  registry.close();
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(eventually([&] { return aborted == 1; }));
  EXPECT_EQ(registry.route_entry_count(uid("route-a")) + registry.route_entry_count(uid("route-b")), 0u);

  // A pump that registers a stream found in an item after the end, say.
  auto late_call = Scope::child(root, "r2");
  waiting_job(late_call);
  // After `close` nothing is stored: the registrations below release at once what they are handed,
  // which for a request means its scope and the job in it.
  registry.register_request(uid("r2"), uid("route-a"), std::move(late_call));
  registry.register_stream_from_remote(uid("s2"), uid("route-a"), std::make_unique<ReleaseProbe>(released));
  auto pump = waiting_job(root);
  pump.abort_on_drop();
  registry.register_stream_to_remote(uid("s3"), uid("route-a"), std::make_shared<Budget>(), std::move(pump));
  EXPECT_EQ(released, 2);
  // The counters run on from the first half: `r1` gave one abort, `r2` and the pump make it three.
  EXPECT_TRUE(eventually([&] { return aborted == 3; }));
  EXPECT_EQ(registry.route_entry_count(uid("route-a")), 0u);
}

TEST_F(RegistryTest, UnregisteredStreamIsNotTouchedByALaterDropRoute) {
  const auto route = uid("route");
  registry.register_stream_from_remote(uid("s"), route, std::make_unique<ReleaseProbe>(released));
  auto entry = registry.unregister_stream_from_remote(uid("s"));
  ASSERT_TRUE(entry.has_value());
  registry.drop_route(route);
  EXPECT_EQ(released, 0);  // still held by `entry`
  entry.reset();
  EXPECT_EQ(released, 1);
}

TEST_F(RegistryTest, ResumeRefillsTheBudgetOfAKnownStream) {
  auto budget = std::make_shared<Budget>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(budget->try_take());
  EXPECT_FALSE(budget->try_take());
  auto pump = waiting_job(root);
  pump.abort_on_drop();
  registry.register_stream_to_remote(uid("s"), uid("route"), budget, std::move(pump));
  // Returns the units left before the refill, 0 here after 100 takes; an unknown id gives an empty
  // result instead.
  EXPECT_EQ(registry.resume_stream(uid("s")), 0);
  EXPECT_EQ(budget->available(), 100);
  EXPECT_FALSE(registry.resume_stream(uid("other")).has_value());
  // Removing the entry gives up the pump's handle, and with `abort_on_drop` set that aborts the
  // job.
  registry.unregister_stream_to_remote(uid("s"));
  EXPECT_TRUE(eventually([&] { return aborted == 1; }));
}

// A registration under an id already present releases the old call and
// keeps the new one running; the old call's own unregistration (by its
// ticket) leaves its successor in place.
TEST_F(RegistryTest, ASecondRegistrationUnderOneIdReplacesTheFirstAndKeepsItself) {
  const auto route = uid("route-a");
  auto first = Scope::child(root, "first");
  waiting_job(first);
  const auto first_ticket = registry.register_request(uid("same"), route, std::move(first));
  auto second = Scope::child(root, "second");
  waiting_job(second);
  const auto second_ticket = registry.register_request(uid("same"), route, std::move(second));
  EXPECT_NE(first_ticket, second_ticket);

  EXPECT_TRUE(eventually([&] { return aborted == 1; }));
  EXPECT_FALSE(registry.unregister_request(uid("same"), first_ticket).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(aborted, 1) << "the second call was released too";
  auto entry = registry.unregister_request(uid("same"), second_ticket);
  ASSERT_TRUE(entry.has_value());
  entry.reset();
  EXPECT_TRUE(eventually([&] { return aborted == 2; }));
}

}  // namespace
}  // namespace mox
