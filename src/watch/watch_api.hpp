// The watch service "tolva.api.WatchApi": "watch" (the path and its direct
// children) and "watchRecursively" (everything below the path) subscribe the
// client's stream to the Watcher. The registration, which may walk a whole
// tree, runs on the pool for blocking work; then one forwarding job per
// subscription, "WatchApi#watch [{path}]" on the "watch api" scope, turns
// the watcher's events into WatchEvent items until the client's stream goes,
// a send fails or the watcher drops the subscription. Changes of the log
// file names in ignored_names.hpp are never forwarded.
// Log target: server::api::watch_api.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rpc/channels.hpp"
#include "rpc/json_read.hpp"
#include "rpc/service.hpp"
#include "util/lifetime.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watch_event.hpp"
#include "watch/watcher.hpp"

namespace mox {

// The "stream" argument: the sending end of the client's stream together
// with the stream's lifetime, which ends when the stream's pump ends (the
// client's route or connection is gone). Watching that lifetime lets the
// forwarding job end a subscription whose client went away even while no
// event arrives for it.
struct WatchEventStream {
  Sender<WatchEvent> sender;
  LifetimeRef gone;

  static Result<WatchEventStream> read_json(json::Element value);
};

// The item for one watcher event, or nullopt when it is not forwarded: an
// ignored file name (silently), or a path that has no ProtocolPath form
// (logged with "failed to convert to protocol path"). `local` is the
// subscription's path for the log line.
std::optional<WatchEvent> to_watch_event(const WatcherEvent& event, const std::string& local);

class WatchApiProvider final : public ServiceProvider {
 public:
  WatchApiProvider(Scope scope, std::shared_ptr<Watcher> watcher, BlockingPool& blocking)
      : scope_(std::move(scope)), watcher_(std::move(watcher)), blocking_(&blocking) {}

  Result<MethodBody> dispatch(const CallData& call) override;

 private:
  Scope scope_;  // main > watch api: forwarding jobs and wait-for-existence jobs
  std::shared_ptr<Watcher> watcher_;
  BlockingPool* blocking_;
};

}  // namespace mox
