// The watch service "tolva.api.WatchApi": its method table, one row per
// method (watch_api.cpp): "watch" (the path and its direct children) and
// "watchRecursively" (everything below the path). The bodies live in
// watch_methods, their parameters in watch_params.
// Log target: server::api::watch_api.
#pragma once

#include <cstddef>
#include <memory>

#include "api/watch_params.hpp"
#include "rpc/service.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watcher.hpp"

namespace mox {

class WatchApiProvider final : public ServiceProvider {
 public:
  WatchApiProvider(Scope scope, std::shared_ptr<Watcher> watcher, BlockingPool& blocking)
      : scope_(std::move(scope)), watcher_(std::move(watcher)), blocking_(&blocking) {}

  Result<MethodBody> dispatch(const CallData& call) override;

  // Subscribe the client's stream; null once the watcher has taken it.
  Task<Result<std::nullptr_t>> watch(watch_api::WatchParams params) const;
  Task<Result<std::nullptr_t>> watch_recursively(watch_api::WatchParams params) const;

 private:
  Scope scope_;  // main > watch api: forwarding jobs and wait-for-existence jobs
  std::shared_ptr<Watcher> watcher_;
  BlockingPool* blocking_;
};

}  // namespace mox
