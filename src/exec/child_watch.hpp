// ChildWatch: the daemon's hold on one child process it started, through a
// pidfd. It signals the child without any risk of hitting a recycled pid,
// waits for the child's exit on the reactor (no process-wide SIGCHLD handler,
// nothing that could interrupt other threads or reap another's child), and
// collects the child exactly once, remembering its status for later waits.
// Shared by the child's handle and any wait in progress; thread-safe.
// Log target: server::exec::unix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace mox {

// How a child ended: its exit code (0 to 255), or nullopt when a signal
// ended it.
using ExitCode = std::optional<std::int32_t>;

class ChildWatch {
 public:
  // Opens a pidfd for `pid`, which must be a child of this process that
  // nobody has collected yet (then the pidfd cannot refer to anything else).
  // `executor` runs the background collection of collect_in_background().
  static Result<std::shared_ptr<ChildWatch>> open(pid_t pid, Executor executor);

  ChildWatch(pid_t pid, UniqueFd pidfd, Executor executor);
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  pid_t pid() const { return pid_; }
  bool collected() const;

  // Sends `signo` to the child. Once it has been collected this fails with
  // the OS error ESRCH.
  Result<void> signal(int signo) const;

  // Sends `signo` unless the child has been collected; false when it has
  // (and nothing was sent).
  Result<bool> signal_unless_collected(int signo) const;

  // Waits until the child has exited, collects it unless that was done
  // already, and returns how it ended. Any number of waits may run at once;
  // all see the same status. A cancelled wait collects nothing and throws
  // operation_aborted like any cancelled operation.
  static Task<Result<ExitCode>> wait(std::shared_ptr<ChildWatch> self);

  // Collects the child once it exits, without anyone waiting for the result,
  // so that a child whose handle was dropped leaves no zombie behind. Runs on
  // the executor given at open(), which must outlive the child.
  static void collect_in_background(std::shared_ptr<ChildWatch> self);

 private:
  // Collects the child if it has exited; nullopt while it still runs.
  Result<std::optional<ExitCode>> try_collect();

  const pid_t pid_;
  const UniqueFd pidfd_;
  const Executor executor_;
  mutable std::mutex mutex_;
  std::optional<ExitCode> status_;  // set once collected
};

}  // namespace mox
