// What the WatchApi methods are given: the provider's context, and the
// parameters of each method, each struct naming the argument keys beside the
// fields that hold them (see rpc/method_table.hpp).
#pragma once

#include <memory>
#include <tuple>

#include "api/protocol_path.hpp"
#include "rpc/json_read.hpp"
#include "rpc/method_table.hpp"
#include "rpc/streams/channels.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watch_event.hpp"
#include "watch/watcher.hpp"

namespace mox::watch_api {

// The state the provider hands its methods.
struct WatchContext {
  Scope scope;  // main > watch api: forwarding jobs and wait-for-existence jobs
  std::shared_ptr<Watcher> watcher;
  BlockingPool* blocking = nullptr;  // the registrations, which may walk a whole tree
};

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

// The arguments of "watch" and "watchRecursively".
struct WatchParams {
  ProtocolPath path;
  WatchEventStream stream;
  static constexpr auto params() {
    return std::tuple{param("path", &WatchParams::path), param("stream", &WatchParams::stream)};
  }
};

}  // namespace mox::watch_api
