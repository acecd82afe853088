#include "util/scope.hpp"

#include <atomic>
#include <deque>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "logs/fatal.hpp"
#include "support/async.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Records how a job ended: reached its end, or unwound at a suspension point.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> unwound{false};
};

struct UnwindMark {
  Probe* probe;
  ~UnwindMark() {
    if (!probe->finished) probe->unwound = true;
  }
};

// A job body that waits `delay` and then finishes.
auto waiting_job(Probe& probe, std::chrono::milliseconds delay) {
  return [&probe, delay]() -> Task<void> {
    UnwindMark mark{&probe};
    probe.started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    probe.finished = true;
  };
}

class ScopeTest : public ::testing::Test {
 protected:
  // A new probe that outlives the runtime: jobs still waiting when a test
  // ends unwind on the workers afterwards, and their marks write to it then.
  Probe& probe() { return probes_.emplace_back(); }

 private:
  std::deque<Probe> probes_;  // declared before the runtime: destroyed after it

 protected:
  Runtime rt{2};
};

// A job that, once aborted, still needs `unwind` to finish: it waits for the
// abort, then for `unwind`, then marks `done`.
auto slow_to_unwind(std::atomic<bool>& done, std::chrono::milliseconds unwind) {
  return [&done, unwind]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer until_aborted(executor, 1h);
    auto [aborted] = co_await until_aborted.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)aborted;
    co_await asio::this_coro::reset_cancellation_state();
    asio::steady_timer unwinding(executor, unwind);
    co_await unwinding.async_wait(asio::as_tuple(asio::use_awaitable));
    done = true;
  };
}

// The jobs of a tree can be awaited once its root has ended: every job of
// every scope below, aborted ones until they have unwound, or the limit.
TEST_F(ScopeTest, TheJobsOfATreeAreAwaitedUntilEachHasUnwound) {
  struct Case {
    std::chrono::milliseconds unwind;
    std::chrono::milliseconds limit;
    bool finished;
  };
  const std::vector<Case> cases = {{100ms, 10s, true}, {1h, 100ms, false}};
  std::deque<std::atomic<bool>> done;  // outlive the runtime's workers
  for (const auto& c : cases) {
    auto root = Scope::root("main", rt.executor());
    auto child = Scope::child(root, "child");
    auto grandchild = Scope::child(child, "grandchild");
    Probe& quick = probe();
    auto& slow_done = done.emplace_back(false);
    root.launch(waiting_job(quick, 1h));
    grandchild.launch(slow_to_unwind(slow_done, c.unwind));
    ASSERT_TRUE(eventually([&] { return quick.started.load(); }));
    const ScopeJobs jobs = root.jobs();
    root.reset();
    const bool finished =
        testing::run_on(rt, [jobs, limit = c.limit]() -> Task<bool> { co_return co_await jobs.finished(limit); });
    EXPECT_EQ(finished, c.finished) << c.unwind.count();
    EXPECT_EQ(slow_done.load(), c.finished) << "the slow job had unwound when the wait ended";
    EXPECT_TRUE(quick.unwound);
  }
}

TEST_F(ScopeTest, ChildNamesJoinTheFullPath) {
  auto root = Scope::root("main", rt.executor());
  auto server = Scope::child(root, "server");
  auto conn = Scope::child(server, "127.0.0.1:5 connection");
  EXPECT_EQ(conn.name(), "main > server > 127.0.0.1:5 connection");
}

TEST_F(ScopeTest, DroppedHandleLetsJobFinishUnlessAbortOnDrop) {
  auto scope = Scope::root("main", rt.executor());
  Probe &kept = probe(), &aborted = probe();
  scope.launch(waiting_job(kept, 20ms));  // handle dropped at once: runs on
  {
    auto handle = scope.launch_named("doomed", waiting_job(aborted, 1h));
    handle.abort_on_drop();
    ASSERT_TRUE(eventually([&] { return aborted.started.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return kept.finished && aborted.unwound; }));
  EXPECT_FALSE(aborted.finished);
}

TEST_F(ScopeTest, DroppingScopeAbortsItsJobsAndSubtreeAndTerminatesLifetime) {
  auto root = Scope::root("main", rt.executor());
  auto child = Scope::child(root, "child");
  auto grandchild = Scope::child(child, "grandchild");
  Probe &in_child = probe(), &in_grandchild = probe(), &in_root = probe();
  child.launch(waiting_job(in_child, 1h));
  grandchild.launch(waiting_job(in_grandchild, 1h));
  root.launch(waiting_job(in_root, 1h));
  auto child_lifetime = child.lifetime();
  auto grandchild_lifetime = grandchild.lifetime();
  ASSERT_TRUE(eventually([&] { return in_child.started && in_grandchild.started && in_root.started; }));

  child.reset();
  EXPECT_TRUE(child_lifetime.is_terminated());
  EXPECT_TRUE(eventually([&] { return in_child.unwound && in_grandchild.unwound; }));
  // The grandchild's own handle is still held: its execution ended with its
  // parent's, but its lifetime ends only with its handle.
  EXPECT_FALSE(grandchild_lifetime.is_terminated());
  EXPECT_THROW(grandchild.launch(waiting_job(in_grandchild, 1ms)), FatalError);
  // The parent is untouched.
  EXPECT_FALSE(in_root.unwound);
  EXPECT_NO_THROW(Scope::child(root, "another"));
}

TEST_F(ScopeTest, FailingJobEndsItsScopeOnly) {
  auto root = Scope::root("main", rt.executor());
  auto scope = Scope::child(root, "fs api");
  Probe &sibling = probe(), &in_root = probe();
  scope.launch(waiting_job(sibling, 1h));
  root.launch(waiting_job(in_root, 1h));
  ASSERT_TRUE(eventually([&] { return sibling.started.load(); }));

  scope.launch([]() -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    fatal("broken invariant in a job");
  });
  EXPECT_TRUE(eventually([&] { return sibling.unwound.load(); }));
  // The scope is dead: launching into it is the fatal error, naming it.
  try {
    scope.launch(waiting_job(sibling, 1ms));
    ADD_FAILURE() << "launch into an ended scope succeeded";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "failed to launch job on scope [main > fs api] because supervisor is dead");
  }
  EXPECT_THROW(Scope::child(scope, "x"), FatalError);
  EXPECT_FALSE(in_root.unwound);
  EXPECT_FALSE(root.lifetime().is_terminated());
}

TEST_F(ScopeTest, OrdinaryExceptionInJobIsTreatedAsFatal) {
  auto scope = Scope::root("main", rt.executor());
  Probe& sibling = probe();
  scope.launch(waiting_job(sibling, 1h));
  ASSERT_TRUE(eventually([&] { return sibling.started.load(); }));
  scope.launch([]() -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("unexpected");
  });
  EXPECT_TRUE(eventually([&] { return sibling.unwound.load(); }));
}

TEST_F(ScopeTest, ManyShortJobsAllComplete) {
  auto scope = Scope::root("main", rt.executor());
  std::atomic<int> done{0};
  for (int i = 0; i < 2000; ++i) {
    scope.launch([&done]() -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return done == 2000; }));
}

TEST_F(ScopeTest, PlainTaskCanBeAbortedAndAwaited) {
  Probe& job = probe();
  auto task = spawn_task(rt.executor(), "task", waiting_job(job, 1h));
  ASSERT_TRUE(eventually([&] { return job.started.load(); }));
  EXPECT_FALSE(task.finished());
  task.abort();
  testing::run_on(rt, [task]() -> Task<void> { co_await task.wait(); });
  EXPECT_TRUE(job.unwound);
}

}  // namespace
}  // namespace mox
