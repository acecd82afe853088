// What the ExecApi methods are given: the provider's context, and the
// parameters of each method, each struct naming the argument keys beside the
// fields that hold them (see rpc/method_table.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "exec/exec_records.hpp"
#include "rpc/base64.hpp"
#include "rpc/method_table.hpp"
#include "rpc/streams/channels.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace mox::exec_api {

// The state the provider hands its methods. Exec sessions run on
// `executor` (the runtime's) as plain tasks; children are started, and the
// process table read, on `blocking`.
struct ExecContext {
  Executor executor;
  BlockingPool* blocking = nullptr;
};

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

}  // namespace mox::exec_api
