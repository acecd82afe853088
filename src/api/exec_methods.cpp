#include "api/exec_methods.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec/exec_session.hpp"
#include "exec/pty.hpp"
#include "exec/spawn.hpp"
#include "logs/log.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "util/debug_text.hpp"
#include "util/path_util.hpp"

extern char** environ;

namespace mox::exec_api {

namespace {

constexpr const char* kTarget = "server::api::exec_api";

#if defined(__x86_64__)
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

}  // namespace

void Platform::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("arch");
  writer.string(kArch);
  writer.key("os");
  writer.string("linux");
  writer.end_object();
}

Platform platform() { return {}; }

std::map<std::string, std::string> environment() {
  // The daemon never changes its environment after start, so reading it
  // while other threads run is safe. A name seen twice keeps its last value;
  // names and values that are not UTF-8 get U+FFFD replacements.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    variables.insert_or_assign(utf8_lossy(text.substr(0, eq)), utf8_lossy(text.substr(eq + 1)));
  }
  return variables;
}

Result<bool> kill_process(const KillParams& params) {
  // Only a process of the table can be signalled: this also keeps pids 0
  // and below (process groups, every process) out of reach.
  const auto pids = process_ids();
  if (std::find(pids.begin(), pids.end(), params.pid) == pids.end())
    return Error(fmt::format("No process with pid {} found", params.pid));
  return ::kill(params.pid, static_cast<int>(params.signal)) == 0;
}

Task<Result<std::int32_t>> exec(ExecContext context, ExecParams params) {
  const Executor executor = context.executor;
  BlockingPool* pool = context.blocking;
  LOG_TRACE(kTarget, "ExecApi#exec {} {}", params.executable_path, debug_list(params.arguments));
  Command command{std::move(params.executable_path), std::move(params.arguments),
                  params.working_directory_path.empty()
                      ? std::nullopt
                      : std::optional<std::string>(std::move(params.working_directory_path)),
                  std::move(params.environment)};
  ExecStreams streams{std::move(params.input), std::move(params.control), std::move(params.output),
                      std::move(params.error_output), std::move(params.termination)};
  std::optional<Result<SpawnedProcess>> spawned;
  if (!params.pty) {
    LOG_TRACE(kTarget, "Spawn ordinal process {}", debug(command));
    auto start = [command = std::move(command), executor] { return start_process(command, executor); };
    auto started = co_await pool->run(std::move(start));
    spawned.emplace(std::move(started));
  } else {
    LOG_TRACE(kTarget, "Spawn PTY command {}", debug(command));
    auto start = [command = std::move(command), options = params.pty->options(), executor] {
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
  co_return pid;
}

}  // namespace mox::exec_api
