/*
 * Turns SIGINT and the end of standard input into messages on a termination channel, and forces
 * the exit when a graceful one is not possible or not awaited. The signal watcher is set up
 * synchronously and then waits twice on one signal set: the first signal sends the message, the
 * second ends the process. The stdin watcher loops over blocking reads on the pool and sends once
 * at end of input.
 */
#include "util/termination.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/signal_set.hpp>

#include "logs/config.hpp"
#include "logs/fatal.hpp"
#include "logs/log.hpp"

namespace mox {

namespace {

constexpr std::string_view kTarget = "server::util::termination";

[[noreturn]] void exit_now() {
  // _exit runs no destructors or atexit handlers, so the logs are flushed explicitly first.
  logs::flush();
  ::_exit(1);
}

// The signal set installs its handler without SA_RESTART; add it so that a
// SIGINT does not make blocking system calls on other threads fail with EINTR.
void restart_interrupted_calls(int signal_number) {
  struct sigaction action {};
  if (::sigaction(signal_number, nullptr, &action) == 0) {
    action.sa_flags |= SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

Task<void> wait_for_sigint(asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // Rethrown as the cancellation error so that report_job_error sees an abort, not a failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) fatal(fmt::format("Failed to listen to event: {}", ec.message()));
  (void)number;
}

Task<void> wait_for_termination(std::unique_ptr<asio::signal_set> signals_owner, TerminationSender sender) {
  auto& signals = *signals_owner;
  co_await wait_for_sigint(signals);
  Unit message;
  if (sender.try_send(message) == TrySend::Closed) {
    LOG_ERROR(kTarget, "Termination channel is closed, will exit immediately");
    exit_now();
  }
  LOG_TRACE(kTarget, "Received termination signal for the first time, will exit gracefully");

  // The set queues a SIGINT that arrives between the two waits, so a quick second press still
  // counts.
  co_await wait_for_sigint(signals);
  LOG_TRACE(kTarget, "Received second termination signal, will exit immediately");
  exit_now();
}

}  // namespace

Task<void> watch_termination_signal(Executor executor, TerminationSender sender) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  error_code ec;
  signals->add(SIGINT, ec);
  if (ec) fatal(fmt::format("Failed to listen to event: {}", ec.message()));
  // Must follow add(), which installs the handler whose flags are amended.
  restart_interrupted_calls(SIGINT);
  return wait_for_termination(std::move(signals), std::move(sender));
}

Task<void> watch_stdin(TerminationSender sender, BlockingPool& pool) {
  for (;;) {
    ssize_t n = co_await pool.run([] {
      char buffer[1024];
      ssize_t r;
      do {
        r = ::read(STDIN_FILENO, buffer, sizeof buffer);
      } while (r < 0 && errno == EINTR);
      // errno belongs to the pool thread, so it travels back as a negative result: EIO, 5 on
      // Linux, returns as -5.
      return r < 0 ? -static_cast<ssize_t>(errno) : r;
    });
    if (n < 0) fatal(fmt::format("Failed to read from stdin: {}", os_error_text(static_cast<int>(-n))));
    if (n == 0) break;
  }
  LOG_TRACE(kTarget, "Process stdin is closed, signal daemon to exit");
  Unit message;
  (void)sender.try_send(message);  // a closed channel is fine: shutdown has begun
}

void exit_on_sigint() {
  struct sigaction action {};
  // The handler calls only _exit, which is async-signal-safe; flushing logs here would not be.
  action.sa_handler = [](int) { ::_exit(1); };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace mox
