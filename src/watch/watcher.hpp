// Watcher: the daemon's single file-system watcher. It owns the inotify
// layer, the watch table (path -> strongest mode registered, entries never
// removed), the subscriber table (identifier -> path, mode, event channel)
// and the raw-event channel that the inotify reader fills and the event loop
// drains. The event loop turns every changed path into a WatcherEvent
// (Dirty when the path exists after the change, Deleted when not) and sends
// it to each subscription whose path and mode cover it.
//
// A subscription to a missing path is a wait-for-existence job on the
// caller's scope: it watches the nearest existing ancestor (Flat), moves
// down as ancestors appear, and when the path itself appears subscribes it
// for real and, once the kernel watches it, sends Dirty for it, all under
// the subscription's lifetime.
//
// When the kernel's queue overflowed (changes were lost), every path of the
// watch table gets an event of its own state, so that each subscriber
// learns that something under its path changed and can look again.
//
// Shared by reference counting; the state is behind one mutex that is never
// held across a walk of the file system (a registration walks the tree with
// the lock let go, so events keep being routed meanwhile). Under it,
// subscribe_existing makes one stat of the path and takes the inotify
// table's lock (Inotify::holds) to tell whether the registration is still
// alive. Log target: server::watch::watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/lifetime.hpp"
#include "util/queue.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/coverage.hpp"
#include "watch/inotify.hpp"

namespace mox {

struct WatcherEvent {
  enum class Kind { Dirty, Deleted };
  Kind kind = Kind::Dirty;
  std::string path;

  // Dirty { path: "/home/user/a.txt" }
  std::string text() const;
  friend bool operator==(const WatcherEvent&, const WatcherEvent&) = default;
};

using WatcherEventSender = QueueSender<WatcherEvent>;
using WatcherEventReceiver = QueueReceiver<WatcherEvent>;

// What a watch returns to its owner: the subscription's events, and the
// lifetime whose end (terminated or dropped) removes the subscription.
struct Subscription {
  WatcherEventReceiver events;
  Lifetime lifetime;
};

// Duration text for log lines: in the largest of ns, µs, ms and s that the
// value reaches, with its fraction's digits (42.5µs, 1.2ms, 3s).
std::string duration_text(std::chrono::nanoseconds elapsed);

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // Creates the inotify instance, reading on `executor`. `blocking` runs
  // what may wait on the file system: the event loop's batches, the walks of
  // new directories and those after an overflow, and the registrations of the
  // wait-for-existence jobs.
  static Result<std::shared_ptr<Watcher>> create(const Executor& executor, BlockingPool& blocking);

  // Blocking: examines the file system and registers with inotify. A
  // missing path succeeds and waits for the path in a job on `scope`.
  // Fails with "failed to canonicalize {}" or "failed to watch {}".
  Result<Subscription> watch(const std::filesystem::path& path, WatchMode mode, const Scope& scope);

  // The registration steps for a path known to exist, used as given. A
  // `first` event is put into `events` once the registration is in place:
  // at once when the path was registered already (no routed event can reach
  // the new subscriber before it), else after the kernel watches it (events
  // routed during the registration may come first).
  Result<void> subscribe_existing(const std::string& path, WatchMode mode, WatcherEventSender events,
                                  LifetimeRef lifetime, std::optional<WatcherEvent> first = std::nullopt);

  void unsubscribe(std::uint32_t id);

  // Taken once, by the event loop.
  QueueReceiver<RawEvent> take_raw_receiver();

  // One raw notification: examine each path and route its event.
  void handle_raw(const RawEvent& raw);

  BlockingPool& blocking() const { return *blocking_; }
  std::size_t subscriber_count() const;
  std::size_t registration_count() const { return inotify_->registration_count(); }

  struct Subscriber {
    std::uint32_t id;
    std::string path;
    WatchMode mode;
    WatcherEventSender events;
  };

 private:
  Watcher(BlockingPool& blocking, QueueReceiver<RawEvent> raw) : blocking_(&blocking), raw_(std::move(raw)) {}

  // The state lock; a holder that unwinds with an exception poisons it, and
  // every later lock is then the fatal error "registry is poisoned".
  class Guard {
   public:
    explicit Guard(const Watcher& watcher);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const Watcher& watcher_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  void route(const WatcherEvent& event);

  BlockingPool* blocking_;
  std::unique_ptr<Inotify> inotify_;
  std::atomic<std::uint32_t> next_id_{0};

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::unordered_map<std::string, WatchMode> watch_table_;
  std::map<std::uint32_t, Subscriber> subscribers_;
  QueueReceiver<RawEvent> raw_;
};

// The body of the job "event loop": runs until the raw-event channel ends,
// which happens when the Watcher goes. It holds the Watcher weakly, so that
// the Watcher (and with it every channel) is released when its owners drop
// it, even if the runtime stops before the loop runs again. Each batch of
// events is routed on `pool`.
Task<void> run_event_loop(std::weak_ptr<Watcher> watcher, QueueReceiver<RawEvent> raw, BlockingPool* pool);

// Launches run_event_loop as the job "event loop" on `scope`.
JobHandle launch_event_loop(const Scope& scope, const std::shared_ptr<Watcher>& watcher);

// A job body that runs an already created coroutine: lets a job run a free
// coroutine function (its arguments taken by value into the coroutine's
// frame) instead of a capturing coroutine lambda.
struct RunTask {
  Task<void> task;
  Task<void> operator()() { return std::move(task); }
};

}  // namespace mox
