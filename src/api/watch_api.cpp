#include "api/watch_api.hpp"

#include "api/watch_methods.hpp"
#include "rpc/method_table.hpp"

namespace mox {

namespace {

const MethodTable<WatchApiProvider> kMethods{
    async_method<&WatchApiProvider::watch>("watch"),
    async_method<&WatchApiProvider::watch_recursively>("watchRecursively"),
};

}  // namespace

Result<MethodBody> WatchApiProvider::dispatch(const CallData& call) { return kMethods.dispatch(*this, call); }

Task<Result<std::nullptr_t>> WatchApiProvider::watch(watch_api::WatchParams params) const {
  return watch_api::watch(std::move(params), watcher_, scope_, blocking_, false);
}

Task<Result<std::nullptr_t>> WatchApiProvider::watch_recursively(watch_api::WatchParams params) const {
  return watch_api::watch(std::move(params), watcher_, scope_, blocking_, true);
}

}  // namespace mox
