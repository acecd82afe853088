// ChildProcess: the uniform handle on a started child (kill, interrupt,
// wait), and its two kinds: PipedChild for a child started with three pipes,
// PtyChild for a child started under a pseudo-terminal. Dropping a handle
// never signals the child; a child nobody has waited for is collected in the
// background when it exits, so no zombie stays behind.
#pragma once

#include <memory>

#include "exec/child_watch.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox {

// The operations may be called several times and from several tasks; `kill`
// and `interrupt` may run while a `wait` is in progress. A cancelled `wait`
// loses nothing: a later one still finds the child's status.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Ends the child with SIGKILL.
  virtual Task<Result<void>> kill() = 0;
  // Sends SIGTERM.
  virtual Task<Result<void>> interrupt() = 0;
  // Waits for the child's end: its exit code, or nullopt when a signal ended it.
  virtual Task<Result<ExitCode>> wait() = 0;

  virtual pid_t pid() const = 0;
};

// What both kinds of child share: the watch on the child, its pid, SIGTERM
// for `interrupt`, and the collection in the background when the handle is
// dropped before anyone waited for the child.
class WatchedChild : public ChildProcess {
 public:
  explicit WatchedChild(std::shared_ptr<ChildWatch> watch) : watch_(std::move(watch)) {}
  ~WatchedChild() override;
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  Task<Result<void>> interrupt() override;
  pid_t pid() const override { return watch_->pid(); }

 protected:
  std::shared_ptr<ChildWatch> watch_;
};

// A child started with pipes. `kill` also waits for the child's end (the
// status stays available to `wait`) and fails with "invalid argument: can't
// kill an exited process" once the child has been collected.
class PipedChild final : public WatchedChild {
 public:
  using WatchedChild::WatchedChild;

  Task<Result<void>> kill() override;
  Task<Result<ExitCode>> wait() override;
};

// A child started under a pseudo-terminal. `kill` sends SIGKILL and returns
// without waiting; signalling a collected child fails with the OS error ESRCH.
// Log target: server::exec::unix.
class PtyChild final : public WatchedChild {
 public:
  using WatchedChild::WatchedChild;

  Task<Result<void>> kill() override;
  Task<Result<ExitCode>> wait() override;
};

}  // namespace mox
