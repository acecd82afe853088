// mox-client: calls one method of a running mox daemon from a shell and
// prints the result as JSON, relaying the call's streams through standard
// input, output and error. See `mox-client --help`.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/call_plan.hpp"
#include "client/connection.hpp"
#include "client/options.hpp"
#include "client/output.hpp"
#include "client/session.hpp"
#include "client/terminal.hpp"

namespace {

using namespace mox;
using namespace mox::client;

int report(std::string_view text, int code) {
  (void)write_all(STDERR_FILENO, fmt::format("mox-client: {}\n", text));
  return code;
}

int run(const ClientOptions& options) {
  std::optional<PtySize> pty;
  if (options.pty) {
    // The remote terminal echoes what is typed when this one is in raw mode.
    pty = terminal_size(STDIN_FILENO).value_or(PtySize{});
    pty->echo = ::isatty(STDIN_FILENO) == 1;
  }
  auto plan = plan_call(options.service, options.method, options.args_json, pty);
  if (!plan) return report(plan.error().text(), kUsageExitCode);

  asio::io_context io(1);
  Connection connection(io.get_executor());
  Session session(io.get_executor(), connection, options, std::move(plan).value());
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> Task<int> {
        if (auto opened = co_await connection.open(options.port, options.origin); !opened)
          co_return report(opened.error().text(), 1);
        std::optional<RawMode> raw;
        if (options.pty) raw.emplace(STDIN_FILENO);
        auto end = co_await session.run();
        raw.reset();  // the terminal as it was before the message below
        if (end.message) report(*end.message, end.status);
        co_return end.status;
      },
      [&](std::exception_ptr failure, int code) {
        if (failure) std::rethrow_exception(failure);
        status = code;
        // The call is over, its connection closed. After a refused
        // handshake the WebSocket layer still runs its handshake timer;
        // nothing is left to wait for.
        io.stop();
      });
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is reported as a write error, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  auto parsed = parse_client_options(args);
  if (auto* exit = std::get_if<ClientExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->code;
  }
  return run(std::get<ClientOptions>(parsed));
}
