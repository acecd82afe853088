#include "exec/exec_api.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "exec/exec_records.hpp"
#include "exec/exec_session.hpp"
#include "exec/process_list.hpp"
#include "exec/pty.hpp"
#include "exec/spawn.hpp"
#include "logs/log.hpp"
#include "rpc/stream_ends.hpp"
#include "util/debug_text.hpp"
#include "util/path_util.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable and not a new one in mox.
extern char** environ;

namespace mox {

namespace {

constexpr const char* kTarget = "server::api::exec_api";

#if defined(__x86_64__)
// Chosen by the preprocessor, so it reports the architecture the daemon was built for.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

// Method bodies: "exec" is a coroutine taking everything by value.

MethodTask exec_body(Executor executor, BlockingPool* pool, std::string program, std::vector<std::string> arguments,
                     std::string working_dir, std::map<std::string, std::string> environment, ExecStreams streams,
                     std::optional<Pty> pty) {
  LOG_TRACE(kTarget, "ExecApi#exec {} {}", program, debug_list(arguments));
  Command command{std::move(program), std::move(arguments),
                  working_dir.empty() ? std::nullopt : std::optional<std::string>(std::move(working_dir)),
                  std::move(environment)};
  // Started on the pool: looking the program up in PATH and starting it
  // read the file system.
  std::optional<Result<SpawnedProcess>> spawned;
  if (!pty) {
    LOG_TRACE(kTarget, "Spawn ordinal process {}", debug(command));
    auto start = [command = std::move(command), executor] { return start_process(command, executor); };
    auto started = co_await pool->run(std::move(start));
    spawned.emplace(std::move(started));
  } else {
    LOG_TRACE(kTarget, "Spawn PTY command {}", debug(command));
    auto start = [command = std::move(command), options = pty->options(), executor] {
      return start_pty(command, options, executor);
    };
    auto started = co_await pool->run(std::move(start));
    spawned.emplace(std::move(started));
  }
  // On failure the stream ends are dropped with this frame, which closes
  // each of the client's streams.
  if (!*spawned) co_return std::move(*spawned).error();
  SpawnedProcess child = std::move(*spawned).value();
  const std::int32_t pid = child.pid;
  start_exec_session(executor, std::move(child), std::move(streams));
  co_return std::to_string(pid);
}

MethodResult platform_result() {
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_object();
  writer.key("arch");
  writer.string(kArch);
  writer.key("os");
  writer.string("linux");
  writer.end_object();
  return out;
}

MethodResult environment_result() {
  // The daemon never changes its environment after start, so reading it
  // while other threads run is safe. A name seen twice keeps its last value;
  // names and values that are not UTF-8 get U+FFFD replacements.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is skipped.
    if (eq == std::string_view::npos) continue;
    // Two names that differ only in invalid bytes can become equal after replacement; the later
    // entry then wins.
    variables.insert_or_assign(utf8_lossy(text.substr(0, eq)), utf8_lossy(text.substr(eq + 1)));
  }
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_object();
  for (const auto& [name, value] : variables) {
    writer.key(name);
    writer.string(value);
  }
  writer.end_object();
  return out;
}

MethodResult process_list_result(LifetimeRef alive) {
  auto processes = process_snapshot(alive);
  if (alive.is_terminated()) return stopped_error();
  return process_list_json(processes);
}

MethodResult kill_process(std::int32_t pid, std::uint32_t signal) {
  // Only a process of the table can be signalled: this also keeps pids 0
  // and below (process groups, every process) out of reach.
  const auto pids = process_ids();
  if (std::find(pids.begin(), pids.end(), pid) == pids.end())
    return Error(fmt::format("No process with pid {} found", pid));
  // A refusal by the kernel, such as missing permission or a signal number out of range, is an
  // ordinary "false" and not an error; only a pid absent from the table gives an error. Signal 0
  // sends nothing and just tests whether the process could be signalled.
  const bool sent = ::kill(pid, static_cast<int>(signal)) == 0;
  return std::string(sent ? "true" : "false");
}

}  // namespace

Result<MethodBody> ExecApiProvider::dispatch(const CallData& call) {
  const auto& m = call.method;
  if (m == "exec") {
    return with_args<std::string, std::vector<std::string>, std::string, std::map<std::string, std::string>,
                     Receiver<Base64>, Receiver<ProcessCommand>, Sender<Base64>, Sender<Base64>, Sender<ExitStatus>,
                     std::optional<Pty>>(
        call,
        [this](std::string program, std::vector<std::string> arguments, std::string working_dir,
               std::map<std::string, std::string> environment, Receiver<Base64> input, Receiver<ProcessCommand> control,
               Sender<Base64> output, Sender<Base64> error_output, Sender<ExitStatus> termination,
               std::optional<Pty> pty) {
          ExecStreams streams{std::move(input), std::move(control), std::move(output), std::move(error_output),
                              std::move(termination)};
          return exec_body(executor_, blocking_, std::move(program), std::move(arguments), std::move(working_dir),
                           std::move(environment), std::move(streams), std::move(pty));
        },
        "executablePath", "arguments", "workingDirectoryPath", "environment", "stdin", "control", "stdout", "stderr",
        "termination", "pty");
  }
  if (m == "getPlatform") return inline_body(platform_result);
  if (m == "getEnvironment") return inline_body(environment_result);
  if (m == "getProcessList") return blocking_body(process_list_result);
  // Blocking: finding the pid reads the process table.
  if (m == "kill") return with_args_blocking<std::int32_t, std::uint32_t>(call, kill_process, "pid", "signal");
  return unknown_method(call);
}

}  // namespace mox
