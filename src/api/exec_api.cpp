#include "api/exec_api.hpp"

#include "api/exec_methods.hpp"
#include "rpc/method_table.hpp"

namespace mox {

namespace {

using namespace exec_api;

// clang-format off: one row per method
const MethodTable<ExecApiProvider> kMethods{
    async_method<&exec>("exec"),
    inline_method<&platform>("getPlatform"),
    inline_method<&environment>("getEnvironment"),
    blocking_method<&process_list>("getProcessList"),
    blocking_method<&kill_process>("kill"),  // finding the pid reads the process table
};
// clang-format on

}  // namespace

Result<MethodBody> ExecApiProvider::dispatch(const CallData& call) { return kMethods.dispatch(*this, call); }

}  // namespace mox
