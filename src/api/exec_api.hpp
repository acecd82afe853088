// The process service "tolva.api.ExecApi": its method table, one row per
// method (exec_api.cpp), and "exec", which needs the provider's executor and
// pool. The bodies live in exec_methods, their parameters in exec_params.
// Log target: server::api::exec_api.
#pragma once

#include <cstdint>

#include "api/exec_params.hpp"
#include "rpc/service.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace mox {

class ExecApiProvider final : public ServiceProvider {
 public:
  // `executor` is the runtime's: exec sessions run on it as plain tasks.
  // Children are started, and the process table read, on `blocking`.
  ExecApiProvider(Executor executor, BlockingPool* blocking) : executor_(std::move(executor)), blocking_(blocking) {}

  Result<MethodBody> dispatch(const CallData& call) override;

  // "exec": the child's pid once it has started.
  Task<Result<std::int32_t>> exec(exec_api::ExecParams params) const;

 private:
  Executor executor_;
  BlockingPool* blocking_;
};

}  // namespace mox
