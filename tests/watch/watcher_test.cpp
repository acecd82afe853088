// The Watcher in-process, on a real runtime and real inotify: waiting for a
// missing path moves its anchor down one level at a time and delivers
// nothing but the path's own appearance and later changes; ending a
// subscription's lifetime removes it (and every anchor of a pending wait)
// and ends its channel; a path inotify refuses fails the watch and leaves
// the other subscriptions alone.
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/daemon.hpp"
#include "util/scope.hpp"
#include "watch/watcher.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Watcher::create(rt_.executor(), rt_.blocking());
    ASSERT_TRUE(created) << created.error().text();
    watcher_ = created.value();
    launch_event_loop(watcher_scope_, watcher_);
    root_ = fs::canonical(dir_.path());
  }

  // Every event that arrives within a short while.
  static std::vector<WatcherEvent> drain(const WatcherEventReceiver& events) {
    std::vector<WatcherEvent> out;
    bool closed = false;
    eventually(
        [&] {
          while (auto event = events.try_receive(closed)) out.push_back(std::move(*event));
          return false;
        },
        std::chrono::milliseconds(200));
    return out;
  }

  // Waits for the Dirty event of `path`; returns every event up to it.
  static std::vector<WatcherEvent> until_dirty(const WatcherEventReceiver& events, const fs::path& path) {
    std::vector<WatcherEvent> out;
    bool closed = false;
    const WatcherEvent wanted{WatcherEvent::Kind::Dirty, path.string()};
    eventually([&] {
      while (auto event = events.try_receive(closed)) {
        out.push_back(std::move(*event));
        if (out.back() == wanted) return true;
      }
      return false;
    });
    return out;
  }

  Runtime rt_{2};
  Scope main_ = Scope::root("main", rt_.executor());
  Scope watcher_scope_ = Scope::child(main_, "watcher");
  Scope api_scope_ = Scope::child(main_, "watch api");
  std::shared_ptr<Watcher> watcher_;
  TempDir dir_;
  fs::path root_;
};

TEST_F(WatcherTest, AMissingPathIsAwaitedOneLevelAtATime) {
  const fs::path target = root_ / "a" / "b" / "c";
  auto subscription = watcher_->watch(target, WatchMode::Flat, api_scope_);
  ASSERT_TRUE(subscription) << subscription.error().text();
  // Anchored on the nearest existing ancestor.
  EXPECT_TRUE(eventually([&] { return watcher_->subscriber_count() == 1; }));

  // Each level that appears becomes the next anchor; the earlier anchors
  // stay until the subscription ends.
  fs::create_directory(root_ / "a");
  EXPECT_TRUE(eventually([&] { return watcher_->subscriber_count() == 2; }));
  fs::create_directory(root_ / "a" / "b");
  EXPECT_TRUE(eventually([&] { return watcher_->subscriber_count() == 3; }));
  // Changes next to the awaited path are the anchors' business only.
  std::ofstream(root_ / "a" / "b" / "other.txt") << "x";
  EXPECT_EQ(drain(subscription->events), std::vector<WatcherEvent>{});

  fs::create_directory(target);
  auto appeared = until_dirty(subscription->events, target);
  ASSERT_FALSE(appeared.empty());
  EXPECT_EQ(appeared.front(), (WatcherEvent{WatcherEvent::Kind::Dirty, target.string()}));

  // From then on an ordinary Flat subscription of the target.
  std::ofstream(target / "f.txt") << "x";
  auto changed = until_dirty(subscription->events, target / "f.txt");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), (WatcherEvent{WatcherEvent::Kind::Dirty, (target / "f.txt").string()}));
}

TEST_F(WatcherTest, EndingTheLifetimeRemovesTheSubscriptionAndEndsItsChannel) {
  struct Case {
    const char* name;
    bool missing;
  };
  for (const Case& c : {Case{"existing directory", false}, Case{"pending wait for a missing path", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / (c.missing ? "later" : "now");
    if (!c.missing) fs::create_directory(path);
    auto subscription = watcher_->watch(path, WatchMode::Recursive, api_scope_);
    ASSERT_TRUE(subscription) << subscription.error().text();
    EXPECT_TRUE(eventually([&] { return watcher_->subscriber_count() == 1; }));

    subscription->lifetime.ref().terminate();
    EXPECT_TRUE(eventually([&] { return watcher_->subscriber_count() == 0; }));
    bool closed = false;
    EXPECT_TRUE(eventually([&] {
      while (subscription->events.try_receive(closed)) {
      }
      return closed;
    }));

    // Nothing comes back to life: the path appearing or changing now
    // subscribes nothing.
    fs::create_directories(path / "inner");
    std::ofstream(path / "inner" / "f.txt") << "x";
    EXPECT_FALSE(eventually([&] { return watcher_->subscriber_count() != 0; }, std::chrono::milliseconds(200)));
  }
}

TEST_F(WatcherTest, APathThatMayNotBeReadFailsToWatchAndOthersGoOn) {
  fs::permissions(root_, fs::perms(0755));
  const fs::path locked = root_ / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::none);
  auto open = watcher_->watch(root_, WatchMode::Flat, api_scope_);
  ASSERT_TRUE(open) << open.error().text();

  // As root, only this thread's file-system identity drops its privileges
  // (the kernel checks the reader's right when a watch is added).
  const bool root = ::geteuid() == 0;
  if (root) ::setfsuid(65534);
  auto refused = watcher_->watch(locked, WatchMode::Flat, api_scope_);
  if (root) ::setfsuid(0);
  fs::permissions(locked, fs::perms(0755));  // for the clean-up

  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  EXPECT_EQ(text.rfind("failed to watch " + locked.string() + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("Permission denied (os error 13)"), std::string::npos) << text;
  EXPECT_EQ(watcher_->subscriber_count(), 1u);  // nothing left behind by the refused one

  std::ofstream(root_ / "after.txt") << "x";
  auto events = until_dirty(open->events, root_ / "after.txt");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (WatcherEvent{WatcherEvent::Kind::Dirty, (root_ / "after.txt").string()}));
}

}  // namespace
}  // namespace mox::testing
