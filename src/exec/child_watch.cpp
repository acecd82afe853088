#include "exec/child_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include "logs/log.hpp"

namespace mox {

namespace {

constexpr const char* kTarget = "server::exec::unix";

const char* signal_name(int signo) {
  // Gives "KILL" for 9, and null for a number that is no known signal.
  const char* abbrev = ::sigabbrev_np(signo);
  return abbrev != nullptr ? abbrev : "unknown";
}

}  // namespace

Result<std::shared_ptr<ChildWatch>> ChildWatch::open(pid_t pid, Executor executor) {
  // The pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) return Error::last_os();
  return std::make_shared<ChildWatch>(pid, UniqueFd(static_cast<int>(fd)), std::move(executor));
}

ChildWatch::ChildWatch(pid_t pid, UniqueFd pidfd, Executor executor)
    : pid_(pid), pidfd_(std::move(pidfd)), executor_(std::move(executor)) {}

bool ChildWatch::collected() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

Result<void> ChildWatch::signal(int signo) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0u) != 0) return Error::last_os();
  return {};
}

Result<bool> ChildWatch::signal_unless_collected(int signo) const {
  // Held across the send, so that try_collect cannot reap the child between the check and the
  // signal.
  std::lock_guard lock(mutex_);
  if (status_) return false;
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0u) != 0) return Error::last_os();
  return true;
}

Result<std::optional<ExitCode>> ChildWatch::try_collect() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when the child is still running. Zeroing the record first
  // makes si_pid == 0 a dependable mark of that case.
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) return Error::last_os();
  if (info.si_pid == 0) return std::optional<ExitCode>();  // still running
  // Exit code 3 is stored as ExitCode(3). An end by signal stores an empty ExitCode inside a
  // filled status_, so collected() is true in both cases.
  if (info.si_code == CLD_EXITED) {
    LOG_TRACE(kTarget, "Child {} exited with code {}", pid_, info.si_status);
    status_ = ExitCode(info.si_status);
  } else {
    LOG_TRACE(kTarget, "Child {} was ended by signal {}", pid_, signal_name(info.si_status));
    status_ = ExitCode();
  }
  return status_;
}

Task<Result<ExitCode>> ChildWatch::wait(std::shared_ptr<ChildWatch> self) {
  {
    auto now = self->try_collect();
    if (!now) co_return std::move(now).error();
    if (*now) co_return **now;
  }
  // Each wait registers its own duplicate of the pidfd on the reactor, so
  // that concurrent waits share no I/O object.
  UniqueFd dup(::fcntl(self->pidfd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!dup) co_return Error::last_os();
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor);
  error_code ec;
  readable.assign(dup.get(), ec);
  if (ec) co_return Error::os(ec.value());
  (void)dup.release();

  for (;;) {
    // The pidfd turns readable when the child has exited.
    auto [wait_ec] =
        co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
    if (wait_ec) co_return Error::os(wait_ec.value());
    auto now = self->try_collect();
    if (!now) co_return std::move(now).error();
    if (*now) co_return **now;
  }
}

void ChildWatch::collect_in_background(std::shared_ptr<ChildWatch> self) {
  if (self->collected()) return;
  // Copied first, because the call below moves self away and the order in which arguments are
  // evaluated is unspecified.
  auto executor = self->executor_;
  // The watch is a parameter and not a capture: parameters live in the coroutine frame, while
  // captures would die with the lambda object.
  auto collect = [](std::shared_ptr<ChildWatch> child) -> Task<void> {
    const pid_t pid = child->pid();
    auto status = co_await ChildWatch::wait(std::move(child));
    if (!status) LOG_DEBUG(kTarget, "Failed to collect child {}: {}", pid, status.error().text());
  };
  asio::co_spawn(executor, collect(std::move(self)), asio::detached);
}

}  // namespace mox
