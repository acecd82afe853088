// The process service "tolva.api.ExecApi": "exec" starts a child (ordinary,
// or under a pseudo-terminal when a `pty` argument is given) and hands it
// to an exec session (exec_session.hpp) that relays its streams after the
// call has returned the pid; "getPlatform", "getEnvironment",
// "getProcessList" and "kill" answer questions about the machine.
// Log target: server::api::exec_api.
#pragma once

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

 private:
  Executor executor_;
  BlockingPool* blocking_;
};

}  // namespace mox
