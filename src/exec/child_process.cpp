#include "exec/child_process.hpp"

#include <signal.h>

#include <fmt/format.h>

#include "logs/log.hpp"

namespace mox {

namespace {

constexpr const char* kUnixTarget = "server::exec::unix";

// The operations below are coroutines over the shared watch only (taken by
// value), never over the handle, which may be dropped while they run.

Task<Result<void>> send(std::shared_ptr<ChildWatch> watch, int signo) { co_return watch->signal(signo); }

Task<Result<void>> kill_and_collect(std::shared_ptr<ChildWatch> watch) {
  // A child that has exited but is not yet collected still accepts the signal, so kill succeeds
  // for it.
  auto sent = watch->signal_unless_collected(SIGKILL);
  if (!sent) co_return std::move(sent).error();
  if (!*sent) co_return Error("invalid argument: can't kill an exited process");
  auto status = co_await ChildWatch::wait(std::move(watch));
  if (!status) co_return std::move(status).error();
  co_return Result<void>();
}

std::string debug(const ExitCode& code) { return code ? fmt::format("Some({})", *code) : "None"; }

Task<Result<ExitCode>> wait_for_child_process(std::shared_ptr<ChildWatch> watch) {
  // Read before the wait, which moves the watch away while the later log lines still need the pid.
  const pid_t pid = watch->pid();
  LOG_TRACE(kUnixTarget, "wait_for_child_process({})", pid);
  auto status = co_await ChildWatch::wait(std::move(watch));
  if (status) {
    LOG_TRACE(kUnixTarget, "wait_for_child_process({}) returns {}", pid, debug(*status));
  } else {
    LOG_TRACE(kUnixTarget, "wait_for_child_process({}) failed: {}", pid, status.error().text());
  }
  co_return status;
}

}  // namespace

WatchedChild::~WatchedChild() {
  if (watch_) ChildWatch::collect_in_background(std::move(watch_));
}

Task<Result<void>> WatchedChild::interrupt() { return send(watch_, SIGTERM); }

Task<Result<void>> PipedChild::kill() { return kill_and_collect(watch_); }

Task<Result<ExitCode>> PipedChild::wait() { return ChildWatch::wait(watch_); }

Task<Result<void>> PtyChild::kill() { return send(watch_, SIGKILL); }

Task<Result<ExitCode>> PtyChild::wait() { return wait_for_child_process(watch_); }

}  // namespace mox
