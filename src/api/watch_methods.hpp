// The bodies of the WatchApi methods: the registration of a subscription,
// which may walk a whole tree, runs on the pool for blocking work; then one
// forwarding job per subscription, "WatchApi#watch [{path}]" on the "watch
// api" scope, turns the watcher's events into WatchEvent items until the
// client's stream goes, a send fails or the watcher drops the subscription.
// Changes of the log file names in watch/ignored_names.hpp are never
// forwarded. Log target: server::api::watch_api.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/watch_params.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watch_event.hpp"
#include "watch/watcher.hpp"

namespace mox::watch_api {

// "watch" (the path and its direct children) and "watchRecursively"
// (everything below the path): subscribes the client's stream to the
// context's watcher and launches its forwarding job on the context's scope;
// null once subscribed.
Task<Result<std::nullptr_t>> watch(WatchContext context, WatchParams params);
Task<Result<std::nullptr_t>> watch_recursively(WatchContext context, WatchParams params);

// The item for one watcher event, or nullopt when it is not forwarded: an
// ignored file name (silently), or a path that has no ProtocolPath form
// (logged with "failed to convert to protocol path"). `local` is the
// subscription's path for the log line.
std::optional<WatchEvent> to_watch_event(const WatcherEvent& event, const std::string& local);

}  // namespace mox::watch_api
