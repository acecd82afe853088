// The bodies of the ExecApi methods: "exec" starts a child (ordinary, or
// under a pseudo-terminal when a `pty` argument is given) and hands it to an
// exec session (exec/exec_session.hpp) that relays its streams after the
// call has returned the pid; "getPlatform", "getEnvironment",
// "getProcessList" (exec/process_list.hpp) and "kill" answer questions
// about the machine. Log target: server::api::exec_api.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "api/exec_params.hpp"
#include "exec/process_list.hpp"
#include "rpc/json_write.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace mox::exec_api {

// What "getPlatform" answers: {"arch":A,"os":"linux"}, A the architecture
// the daemon was built for ("x86_64", "aarch64", else "unknown").
struct Platform {
  void write_json(json::JsonWriter& writer) const;
};
Platform platform();

// The daemon's environment: a name seen twice keeps its last value; names
// and values that are not UTF-8 get U+FFFD replacements.
std::map<std::string, std::string> environment();

// Sends `signal` to the process, which must be in the process table (else
// "No process with pid {} found"); whether the signal was sent.
Result<bool> kill_process(const KillParams& params);

// Starts the child on the context's pool (looking the program up in PATH
// and starting it read the file system), then hands it to an exec session
// on the context's executor; answers its pid. A child that cannot start fails the call, and its stream
// ends are dropped, which closes each of the client's streams.
Task<Result<std::int32_t>> exec(ExecContext context, ExecParams params);

}  // namespace mox::exec_api
