// The watch service "tolva.api.WatchApi": its method table, one row per
// method (watch_api.cpp): "watch" (the path and its direct children) and
// "watchRecursively" (everything below the path), and the context it hands
// them. The bodies live in watch_methods, their parameters and the context
// in watch_params. Log target: server::api::watch_api.
#pragma once

#include <memory>

#include "api/watch_params.hpp"
#include "rpc/service.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watcher.hpp"

namespace mox {

class WatchApiProvider final : public ServiceProvider {
 public:
  using Context = watch_api::WatchContext;

  WatchApiProvider(Scope scope, std::shared_ptr<Watcher> watcher, BlockingPool& blocking)
      : context_{std::move(scope), std::move(watcher), &blocking} {}

  Result<MethodBody> dispatch(const CallData& call) override;
  const Context& context() const { return context_; }

 private:
  Context context_;
};

}  // namespace mox
