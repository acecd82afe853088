#include "watch/watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "util/debug_text.hpp"
#include "util/path_util.hpp"

namespace mox {

namespace {

constexpr std::string_view kTarget = "server::watch::watcher";
constexpr std::string_view kOverflowText =
    "the kernel's inotify queue overflowed and changes were lost; every watched path is reported for a fresh look";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::size_t kEventBatch = 256;

WatcherEvent examine(const std::string& path) {
  return WatcherEvent{exists(path) ? WatcherEvent::Kind::Dirty : WatcherEvent::Kind::Deleted, path};
}

// The parent of `path` by components; nullopt when it has no name left.
std::optional<std::string> parent_of(const std::string& path) {
  PathComponents parts = split_path(path);
  if (parts.names.empty()) return std::nullopt;
  std::string out;
  if (parts.absolute) out += '/';
  for (std::size_t i = 0; i + 1 < parts.names.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts.names[i];
  }
  if (out.empty()) out += '.';
  return out;
}

std::string nearest_existing_ancestor(const std::string& target) {
  std::string at = target;
  for (;;) {
    std::optional<std::string> parent = parent_of(at);
    if (!parent || *parent == at) fatal("path has no parent");
    if (exists(*parent)) return std::move(*parent);
    at = std::move(*parent);
  }
}

// subscribe_existing on the pool for blocking work: a registration may walk
// a whole tree.
Task<Result<void>> subscribe_on_pool(std::shared_ptr<Watcher> watcher, std::string path, WatchMode mode,
                                     WatcherEventSender events, LifetimeRef lifetime,
                                     std::optional<WatcherEvent> first) {
  auto work = [watcher, path = std::move(path), mode, events = std::move(events), lifetime, first]() {
    return watcher->subscribe_existing(path, mode, events, lifetime, first);
  };
  Result<void> done = co_await watcher->blocking().run(std::move(work));
  co_return done;
}

// The wait-for-existence job of a subscription to a missing `target`. It
// holds the Watcher weakly and only the receiving end of its internal
// channel: the sending end lives in the subscriber table alone, so that the
// job is never the one keeping itself waiting once the Watcher is gone.
// Each new anchor gets a fresh internal channel; the subscriptions of
// earlier anchors stay until the lifetime ends, and their sends fail.
Task<void> wait_for_existence(std::weak_ptr<Watcher> weak, std::string target, WatchMode mode,
                              WatcherEventSender events, LifetimeRef lifetime) {
  WatcherEventReceiver internal_receiver;
  std::optional<std::string> anchor;
  const std::string target_text = utf8_lossy(target);
  for (;;) {
    if (exists(target)) {
      Result<std::string> canonical = canonical_path_string(target);
      if (!canonical) {
        LOG_WARN(kTarget, "Stopped waiting for [{}]: it appeared but cannot be canonicalized: {}", target_text,
                 canonical.error().text());
        co_return;
      }
      LOG_TRACE(kTarget, "Found out [{}] exists", target_text);
      // Dirty for the target goes out once its registration is in place: a
      // client that reacts to it by changing the target is sure to hear of
      // the change.
      std::optional<WatcherEvent> appeared(WatcherEvent{WatcherEvent::Kind::Dirty, std::move(canonical.value())});
      std::shared_ptr<Watcher> watcher = weak.lock();
      if (!watcher) co_return;
      Result<void> subscribed = co_await subscribe_on_pool(watcher, target, mode, events, lifetime, appeared);
      watcher.reset();
      if (subscribed) co_return;
      if (subscribed.error().os_code() != ENOENT) {
        // Ending the job closes the subscriber's channel: the client's
        // stream ends instead of staying silent for good.
        LOG_WARN(kTarget, "Stopped waiting for [{}]: {}", target_text, subscribed.error().text());
        co_return;
      }
      LOG_DEBUG(kTarget, "[{}] vanished again before it could be watched; waiting for it again", target_text);
      continue;
    }
    std::string ancestor = nearest_existing_ancestor(target);
    if (!anchor || *anchor != ancestor) {
      LOG_TRACE(kTarget, "Waiting for [{}], watch [{}] for now", target_text, utf8_lossy(ancestor));
      auto internal = make_queue<WatcherEvent>(0);
      internal_receiver = std::move(internal.second);
      const std::optional<WatcherEvent> no_first_event;
      std::shared_ptr<Watcher> watcher = weak.lock();
      if (!watcher) co_return;
      Result<void> anchored = co_await subscribe_on_pool(watcher, ancestor, WatchMode::Flat, std::move(internal.first),
                                                         lifetime, no_first_event);
      watcher.reset();
      if (!anchored) {
        LOG_WARN(kTarget, "Stopped waiting for [{}]: {}", target_text, anchored.error().text());
        co_return;
      }
      anchor = std::move(ancestor);
      // Look again before waiting: the next level may have appeared before
      // the registration was in place, and no event would tell.
      continue;
    }
    std::optional<WatcherEvent> event = co_await internal_receiver.receive();
    if (!event) co_return;  // the Watcher is gone, or the lifetime ended
    LOG_TRACE(kTarget, "While waiting for [{}] got event {}", target_text, event->text());
  }
}

}  // namespace

std::string WatcherEvent::text() const {
  std::string out = kind == Kind::Dirty ? "Dirty { path: " : "Deleted { path: ";
  append_debug_quoted(out, utf8_lossy(path));
  out += " }";
  return out;
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  std::uint64_t scale = 1;
  const char* unit = "ns";
  int digits = 0;
  if (ns >= 1'000'000'000) {
    scale = 1'000'000'000, unit = "s", digits = 9;
  } else if (ns >= 1'000'000) {
    scale = 1'000'000, unit = "ms", digits = 6;
  } else if (ns >= 1'000) {
    scale = 1'000, unit = "µs", digits = 3;
  }
  std::string out = std::to_string(ns / scale);
  if (const std::uint64_t fraction = ns % scale; fraction != 0) {
    std::string text = std::to_string(fraction);
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    while (text.back() == '0') text.pop_back();
    out += '.';
    out += text;
  }
  out += unit;
  return out;
}

Watcher::Guard::Guard(const Watcher& watcher)
    : watcher_(watcher), lock_(watcher.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (watcher.poisoned_) {
    lock_.unlock();
    fatal("registry is poisoned");
  }
}

Watcher::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_) watcher_.poisoned_ = true;
}

Result<std::shared_ptr<Watcher>> Watcher::create(const Executor& executor, BlockingPool& blocking) {
  auto raw = make_queue<RawEvent>(0);
  RawHandler handler = [sender = std::move(raw.first)](Result<RawEvent> notification) {
    if (!notification) {
      LOG_ERROR(kTarget, "Watch error {}", notification.error().text());
      return;
    }
    if (notification->kind == RawKind::Overflow) LOG_ERROR(kTarget, "Watch error {}", kOverflowText);
    (void)sender.try_send(notification.value());  // a closed channel: the watcher is going away
  };
  auto inotify = Inotify::open(executor, blocking, std::move(handler));
  if (!inotify) return std::move(inotify).error();
  std::shared_ptr<Watcher> watcher(new Watcher(blocking, std::move(raw.second)));
  watcher->inotify_ = std::move(inotify.value());
  return watcher;
}

Result<Subscription> Watcher::watch(const std::filesystem::path& path, WatchMode mode, const Scope& scope) {
  auto channel = make_queue<WatcherEvent>(0);
  Lifetime lifetime;
  const std::string& text = path.native();
  if (!exists(text)) {
    LOG_TRACE(kTarget, "Watch non-existing [{}]", utf8_lossy(text));
    JobHandle job = scope.launch(
        RunTask{wait_for_existence(weak_from_this(), text, mode, std::move(channel.first), lifetime.ref())});
    job.abort_on_drop();
    lifetime.on_terminate([handle = std::make_shared<JobHandle>(std::move(job))] { handle->reset(); });
    return Subscription{std::move(channel.second), std::move(lifetime)};
  }
  Result<std::string> canonical = canonical_path_string(path);
  if (!canonical) return Error(fmt::format("failed to canonicalize {}", utf8_lossy(text)));
  LOG_TRACE(kTarget, "Watch [{}] [{}]", utf8_lossy(canonical.value()), mode_name(mode));
  Result<void> subscribed = subscribe_existing(canonical.value(), mode, std::move(channel.first), lifetime.ref());
  if (!subscribed) return std::move(subscribed).error();
  return Subscription{std::move(channel.second), std::move(lifetime)};
}

Result<void> Watcher::subscribe_existing(const std::string& path, WatchMode mode, WatcherEventSender events,
                                         LifetimeRef lifetime, std::optional<WatcherEvent> first) {
  const bool recursive = mode == WatchMode::Recursive;
  std::uint32_t id = 0;
  bool register_path = false;
  {
    Guard guard(*this);
    id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto& subscriber = subscribers_.insert_or_assign(id, Subscriber{id, path, mode, std::move(events)}).first->second;
    auto it = watch_table_.find(path);
    // Also registered again when the kernel has dropped the registration
    // (the path was deleted, perhaps made anew, since it was recorded).
    register_path =
        it == watch_table_.end() || mode_rank(it->second) < mode_rank(mode) || !inotify_->holds(path, recursive);
    // With the path already registered, `first` goes out at once, under
    // this lock: no routed event can overtake it.
    if (first && !register_path) (void)subscriber.events.try_send(*first);
  }
  // The registration walks the tree: done without the lock, so that events
  // keep being routed meanwhile (to this subscriber too, which is already
  // in place). Two subscriptions registering one path at once both walk it;
  // registering a directory twice changes nothing.
  if (register_path) {
    const auto start = std::chrono::steady_clock::now();
    Result<void> added = inotify_->add(path, recursive);
    LOG_TRACE(kTarget, "Watching [{}] in [{}] mode took {}", utf8_lossy(path), mode_name(mode),
              duration_text(std::chrono::steady_clock::now() - start));
    std::optional<Subscriber> removed;  // dropped after the lock
    {
      Guard guard(*this);
      if (!added) {
        // The caller reports the failure and drops its receiver; an entry
        // left behind could only take failed sends.
        auto node = subscribers_.extract(id);
        if (!node.empty()) removed.emplace(std::move(node.mapped()));
      } else {
        if (auto it = watch_table_.find(path); it == watch_table_.end()) {
          watch_table_.emplace(path, mode);
        } else if (mode_rank(it->second) < mode_rank(mode)) {
          it->second = mode;
        }
        // Only now that the kernel watches the path: a client that reacts
        // to `first` by changing the path is sure to hear of the change.
        // Events routed during the registration may come before it.
        if (first) {
          if (auto subscriber = subscribers_.find(id); subscriber != subscribers_.end())
            (void)subscriber->second.events.try_send(*first);
        }
      }
    }
    if (!added) return std::move(added).error().context(fmt::format("failed to watch {}", utf8_lossy(path)));
  }
  // After unlocking: on an already ended lifetime the callback runs at once
  // and takes the lock itself.
  lifetime.on_terminate([weak = weak_from_this(), id] {
    if (auto watcher = weak.lock()) watcher->unsubscribe(id);
  });
  return {};
}

void Watcher::unsubscribe(std::uint32_t id) {
  std::optional<Subscriber> removed;
  {
    Guard guard(*this);
    auto node = subscribers_.extract(id);
    if (!node.empty()) removed.emplace(std::move(node.mapped()));
  }
  // `removed` drops its sending end here, outside the lock.
}

QueueReceiver<RawEvent> Watcher::take_raw_receiver() {
  Guard guard(*this);
  if (!raw_) fatal("the watcher's raw events are already taken");
  return std::move(raw_);
}

std::size_t Watcher::subscriber_count() const {
  Guard guard(*this);
  return subscribers_.size();
}

void Watcher::handle_raw(const RawEvent& raw) {
  LOG_TRACE(kTarget, "Received raw event {}", raw.debug());
  if (raw.kind != RawKind::Overflow) {
    for (const std::string& path : raw.paths) route(examine(path));
    return;
  }
  std::vector<std::string> watched;
  std::vector<std::string> recursive;
  {
    Guard guard(*this);
    for (const auto& [path, mode] : watch_table_) {
      watched.push_back(path);
      if (mode == WatchMode::Recursive) recursive.push_back(path);
    }
  }
  // Directories created while events were lost were never registered:
  // walk the recursive registrations again, off the event loop.
  if (!recursive.empty()) {
    blocking_->submit([weak = weak_from_this(), recursive] {
      auto watcher = weak.lock();
      if (!watcher) return;
      for (const auto& path : recursive) {
        Result<void> added = watcher->inotify_->add(path, true);
        if (!added) LOG_ERROR(kTarget, "Watch error {}", added.error().text());
      }
    });
  }
  for (const std::string& path : watched) route(examine(path));
}

void Watcher::route(const WatcherEvent& event) {
  std::vector<WatcherEventSender> targets;
  {
    Guard guard(*this);
    for (const auto& [id, subscriber] : subscribers_) {
      if (covers(subscriber.mode, subscriber.path, event.path)) targets.push_back(subscriber.events);
    }
  }
  LOG_TRACE(kTarget, "Routing event {} to subscribers, {} candidates found", event.text(), targets.size());
  for (const auto& target : targets) {
    WatcherEvent copy = event;
    if (target.try_send(copy) == TrySend::Closed)
      LOG_TRACE(kTarget, "Failed to send event {}: channel closed", event.text());
  }
}

// Takes the raw events in order and hands them to the pool in batches of
// what is queued (at most kEventBatch): telling Dirty from Deleted is a stat
// of each path, which the network side never waits for. One batch at a time,
// so events are routed in the order they were read.
Task<void> run_event_loop(std::weak_ptr<Watcher> weak, QueueReceiver<RawEvent> raw, BlockingPool* pool) {
  for (;;) {
    std::optional<RawEvent> next = co_await raw.receive();
    if (!next) co_return;
    std::vector<RawEvent> batch;
    batch.push_back(std::move(*next));
    bool closed = false;
    while (batch.size() < kEventBatch) {
      std::optional<RawEvent> more = raw.try_receive(closed);
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) co_return;
    auto handle = [watcher, batch = std::move(batch)] {
      for (const RawEvent& event : batch) watcher->handle_raw(event);
    };
    watcher.reset();
    co_await pool->run(std::move(handle));
  }
}

JobHandle launch_event_loop(const Scope& scope, const std::shared_ptr<Watcher>& watcher) {
  return scope.launch_named("event loop",
                            RunTask{run_event_loop(watcher, watcher->take_raw_receiver(), &watcher->blocking())});
}

}  // namespace mox
