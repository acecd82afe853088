// The process service "tolva.api.ExecApi": its method table, one row per
// method (exec_api.cpp), and the context it hands the methods. The bodies
// live in exec_methods, their parameters and the context in exec_params.
// Log target: server::api::exec_api.
#pragma once

#include "api/exec_params.hpp"
#include "rpc/service.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace mox {

class ExecApiProvider final : public ServiceProvider {
 public:
  using Context = exec_api::ExecContext;

  // `executor` is the runtime's: exec sessions run on it as plain tasks.
  // Children are started, and the process table read, on `blocking`.
  ExecApiProvider(Executor executor, BlockingPool* blocking) : context_{std::move(executor), blocking} {}

  Result<MethodBody> dispatch(const CallData& call) override;
  const Context& context() const { return context_; }

 private:
  Context context_;
};

}  // namespace mox
