// The process service "tolva.api.ExecApi": "exec" starts a child (ordinary,
// or under a pseudo-terminal when a `pty` argument is given) and hands it
// to an exec session (exec_session.hpp) that relays its streams after the
// call has returned the pid; "getPlatform", "getEnvironment",
// "getProcessList" and "kill" answer questions about the machine.
// Log target: server::api::exec_api.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "exec/exec_records.hpp"
#include "rpc/base64.hpp"
#include "rpc/channels.hpp"
#include "rpc/method_table.hpp"
#include "rpc/service.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace mox {

// The arguments of "exec": the command, then the child's streams, then the
// pseudo-terminal it runs under, if any.
struct ExecParams {
  std::string executable_path;
  std::vector<std::string> arguments;
  std::string working_directory_path;  // empty: the daemon's own
  std::map<std::string, std::string> environment;
  Receiver<Base64> input;
  Receiver<ProcessCommand> control;
  Sender<Base64> output;
  Sender<Base64> error_output;
  Sender<ExitStatus> termination;
  std::optional<Pty> pty;

  static constexpr auto params() {
    return std::tuple{param("executablePath", &ExecParams::executable_path),
                      param("arguments", &ExecParams::arguments),
                      param("workingDirectoryPath", &ExecParams::working_directory_path),
                      param("environment", &ExecParams::environment),
                      param("stdin", &ExecParams::input),
                      param("control", &ExecParams::control),
                      param("stdout", &ExecParams::output),
                      param("stderr", &ExecParams::error_output),
                      param("termination", &ExecParams::termination),
                      param("pty", &ExecParams::pty)};
  }
};

struct KillParams {
  std::int32_t pid = 0;
  std::uint32_t signal = 0;
  static constexpr auto params() {
    return std::tuple{param("pid", &KillParams::pid), param("signal", &KillParams::signal)};
  }
};

class ExecApiProvider final : public ServiceProvider {
 public:
  // `executor` is the runtime's: exec sessions run on it as plain tasks.
  // Children are started, and the process table read, on `blocking`.
  ExecApiProvider(Executor executor, BlockingPool* blocking) : executor_(std::move(executor)), blocking_(blocking) {}

  Result<MethodBody> dispatch(const CallData& call) override;

  // "exec": the child's pid once it has started.
  Task<Result<std::int32_t>> exec(ExecParams params) const;

 private:
  Executor executor_;
  BlockingPool* blocking_;
};

}  // namespace mox
