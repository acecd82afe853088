#include "api/watch_methods.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "api/protocol_path.hpp"
#include "logs/log.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "util/path_util.hpp"
#include "watch/ignored_names.hpp"

namespace mox::watch_api {

namespace {

constexpr std::string_view kTarget = "server::api::watch_api";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ignored(const std::string& path) {
  const std::string_view name = file_name(path);
  if (name.empty()) return false;
  return is_valid_utf8(name) ? is_ignored_name(name) : is_ignored_name(utf8_lossy(name));
}

// The forwarding job of one subscription. Ending in any way (including an
// abort when the scope stops) drops the subscription, whose lifetime then
// removes it from the watcher, and the stream's sender, which closes the
// client's stream normally.
Task<void> forward_events(Subscription subscription, Sender<WatchEvent> stream, LifetimeRef stream_gone,
                          std::string local) {
  // A client that goes away ends the subscription at once; its channel then
  // ends and the loop below notices even when no event comes.
  LifetimeRef subscription_lifetime = subscription.lifetime.ref();
  stream_gone.on_terminate([subscription_lifetime] { subscription_lifetime.terminate(); });
  for (;;) {
    if (stream_gone.is_terminated()) {
      LOG_TRACE(kTarget, "[WatchApi#watch {}] stream is closed by the client, cancelling subscription", local);
      break;
    }
    std::optional<WatcherEvent> next = co_await subscription.events.receive();
    if (!next) {
      if (stream_gone.is_terminated()) {
        LOG_TRACE(kTarget, "[WatchApi#watch {}] stream is closed by the client, cancelling subscription", local);
      } else {
        LOG_TRACE(kTarget, "Subscription is exhausted, probably Watcher is terminated");
      }
      break;
    }
    std::optional<WatchEvent> item = to_watch_event(*next, local);
    if (!item) continue;
    LOG_TRACE(kTarget, "[WatchApi#watch {}] Send {} to client", local, item->debug());
    Result<void> sent = co_await stream.send(std::move(*item));
    if (!sent) {
      LOG_TRACE(kTarget, "[WatchApi#watch {}] Failed to send event because stream is closed, cancelling subscription",
                local);
      break;
    }
  }
}

Task<Result<std::nullptr_t>> subscribe(WatchParams params, std::shared_ptr<Watcher> watcher, Scope scope,
                                       BlockingPool* pool, bool recursive) {
  const ProtocolPath& path = params.path;
  WatchEventStream& stream = params.stream;
  const std::filesystem::path local = path.to_local_path();
  const std::string local_text = utf8_lossy(local.native());
  if (recursive) {
    LOG_DEBUG(kTarget, "WatchApi#watch_recursively {}", local_text);
  } else {
    LOG_DEBUG(kTarget, "WatchApi#watch {}", local_text);
  }
  const WatchMode mode = recursive ? WatchMode::Recursive : WatchMode::Flat;
  auto work = [watcher, local, mode, scope]() { return watcher->watch(local, mode, scope); };
  Result<Subscription> subscribed = co_await pool->run(std::move(work));
  if (!subscribed) co_return std::move(subscribed).error();
  RunTask job{forward_events(std::move(subscribed.value()), std::move(stream.sender), stream.gone, local_text)};
  scope.launch_named(fmt::format("WatchApi#watch [{}]", local_text), std::move(job));
  co_return nullptr;
}

}  // namespace

Task<Result<std::nullptr_t>> watch(WatchContext context, WatchParams params) {
  return subscribe(std::move(params), std::move(context.watcher), std::move(context.scope), context.blocking, false);
}

Task<Result<std::nullptr_t>> watch_recursively(WatchContext context, WatchParams params) {
  return subscribe(std::move(params), std::move(context.watcher), std::move(context.scope), context.blocking, true);
}

Result<WatchEventStream> WatchEventStream::read_json(json::Element value) {
  WatchEventStream out;
  auto sender = detail::read_sender<WatchEvent>(value, &out.gone);
  if (!sender) return std::move(sender).error();
  out.sender = std::move(sender).value();
  return out;
}

std::optional<WatchEvent> to_watch_event(const WatcherEvent& event, const std::string& local) {
  if (ignored(event.path)) return std::nullopt;
  auto path = ProtocolPath::from_local_path(event.path);
  if (!path) {
    LOG_WARN(kTarget, "[WatchApi#watch {}] Skipping event {}: failed to convert to protocol path: {}", local,
             event.text(), path.error().text());
    return std::nullopt;
  }
  WatchEvent out;
  out.path = std::move(path.value());
  if (event.kind == WatcherEvent::Kind::Dirty) {
    out.kind = WatchEvent::Kind::Dirty;
    out.is_directory = is_directory(event.path);
  } else {
    out.kind = WatchEvent::Kind::Deleted;
  }
  return out;
}

}  // namespace mox::watch_api
