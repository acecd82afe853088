#include "api/watch_api.hpp"

#include "api/watch_methods.hpp"
#include "rpc/method_table.hpp"

namespace mox {

namespace {

using namespace watch_api;

// clang-format off: one row per method
const MethodTable<WatchApiProvider> kMethods{
    async_method<&watch>("watch"),
    async_method<&watch_recursively>("watchRecursively"),
};
// clang-format on

}  // namespace

Result<MethodBody> WatchApiProvider::dispatch(const CallData& call) { return kMethods.dispatch(*this, call); }

}  // namespace mox
