#include "exec/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "exec/descriptors.hpp"
#include "logs/fatal.hpp"
#include "logs/log.hpp"

namespace mox {

namespace {

using exec_detail::contains_nul;
using exec_detail::CStringList;

constexpr const char* kExecutorTarget = "server::exec::executor";
constexpr const char* kUnixTarget = "server::exec::unix";

// How a child ends when it cannot run the program.
constexpr int kChildFailureStatus = 127;

// Everything the child needs, prepared before the fork: between fork and
// execve the child of a multi-threaded process may only make
// async-signal-safe calls, so it allocates, formats and locks nothing.
struct ChildPlan {
  bool change_dir = false;
  bool dir_fits = false;         // shorter than the buffer, no NUL byte
  std::array<char, 4096> dir{};  // zero-filled: always NUL-terminated when it fits
  std::string dir_failure;       // "Failed to change current dir to [...]\n"
  bool has_nul = false;          // in the program, an argument or a variable
  std::string program;
  CStringList argv;
  CStringList envp;
  std::string exec_failure_prefix;  // "Failed to execute execve for {}: Sys("
};

ChildPlan plan_child(const Command& command) {
  ChildPlan plan;
  if (command.current_dir) {
    const std::string& dir = *command.current_dir;
    plan.change_dir = true;
    plan.dir_fits = dir.size() < plan.dir.size() && !contains_nul(dir);
    if (plan.dir_fits) dir.copy(plan.dir.data(), dir.size());
    plan.dir_failure = fmt::format("Failed to change current dir to [{}]\n", dir);
  }
  plan.program = command.program;
  plan.has_nul = contains_nul(command.program);
  plan.argv.push_back(command.program);
  for (const auto& argument : command.arguments) {
    plan.has_nul = plan.has_nul || contains_nul(argument);
    plan.argv.push_back(argument);
  }
  for (const auto& [name, value] : command.env) {
    plan.has_nul = plan.has_nul || contains_nul(name) || contains_nul(value);
    plan.envp.push_back(name + "=" + value);
  }
  plan.exec_failure_prefix = fmt::format("Failed to execute execve for {}: Sys(", command.program);
  return plan;
}

// --- In the child: async-signal-safe calls only. ---

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, ::strlen(text)); }

[[noreturn]] void fail_child(const char* message, std::size_t size) {
  write_all(STDERR_FILENO, message, size);
  ::_exit(kChildFailureStatus);
}

// Makes the terminal the child's controlling terminal and its standard
// streams, then runs the program; never returns.
[[noreturn]] void run_child(ChildPlan& plan, int master, int slave, char* const* argv, char* const* envp) {
  ::close(master);
  if (::setsid() == -1 || ::ioctl(slave, TIOCSCTTY, 0) == -1) ::_exit(1);
  // `slave` is above 2, so each dup2 makes a descriptor without close-on-exec.
  if (::dup2(slave, STDIN_FILENO) == -1 || ::dup2(slave, STDOUT_FILENO) == -1 || ::dup2(slave, STDERR_FILENO) == -1)
    ::_exit(1);
  ::close(slave);

  if (plan.change_dir && (!plan.dir_fits || ::chdir(plan.dir.data()) == -1))
    fail_child(plan.dir_failure.data(), plan.dir_failure.size());
  if (plan.has_nul) {
    static constexpr char kNulFailure[] = "String cannot contain 0 byte\n";
    fail_child(kNulFailure, sizeof kNulFailure - 1);
  }
  ::execve(plan.program.c_str(), argv, envp);
  const int error = errno;
  // strerrorname_np only looks the name up in a static table.
  const char* name = ::strerrorname_np(error);
  write_all(STDERR_FILENO, plan.exec_failure_prefix.data(), plan.exec_failure_prefix.size());
  write_text(STDERR_FILENO, name != nullptr ? name : "UnknownErrno");
  write_text(STDERR_FILENO, ")\n");
  ::_exit(kChildFailureStatus);
}

// --- In the daemon. ---

// A new pseudo-terminal pair. Both ends are close-on-exec from the start, so
// no other child started meanwhile by another thread inherits them.
struct Terminal {
  UniqueFd master;
  UniqueFd slave;
};

Result<Terminal> open_terminal(const PtyOptions& options) {
  Terminal terminal;
  terminal.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.master) return Error::last_os();
  if (::grantpt(terminal.master.get()) == -1 || ::unlockpt(terminal.master.get()) == -1) return Error::last_os();
  terminal.slave.reset(::ioctl(terminal.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.slave) return Error::last_os();
  if (auto moved = exec_detail::move_above_standard(terminal.slave); !moved) return std::move(moved).error();

  struct winsize size {};
  size.ws_row = options.rows;
  size.ws_col = options.cols;
  if (::ioctl(terminal.slave.get(), TIOCSWINSZ, &size) == -1) return Error::last_os();

  if (!options.echo) {
    // Done before the child exists, so that it can neither see the echo on
    // nor have its own settings overwritten.
    struct termios attributes {};
    if (::tcgetattr(terminal.slave.get(), &attributes) == -1) return Error::last_os();
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(terminal.slave.get(), TCSANOW, &attributes) == -1) return Error::last_os();
  }
  return terminal;
}

Result<SpawnedProcess> spawn_now(const Command& command, const PtyOptions& options, const Executor& executor) {
  if (command.current_dir) {
    struct stat info {};
    const std::string& dir = *command.current_dir;
    if (contains_nul(dir) || ::stat(dir.c_str(), &info) == -1)
      return Error(fmt::format("Path does not exist [{}]", dir));
  }

  ChildPlan plan = plan_child(command);
  char* const* argv = plan.argv.pointers();
  char* const* envp = plan.envp.pointers();

  auto terminal = open_terminal(options);
  if (!terminal) return std::move(terminal).error();

  const pid_t pid = ::fork();
  if (pid == -1) return Error::last_os();
  if (pid == 0) run_child(plan, terminal->master.get(), terminal->slave.get(), argv, envp);

  // The child holds the terminal now; the daemon keeps only the master.
  terminal->slave.reset();
  if (pid <= 0) fatal("assertion failed: pid > 0");
  LOG_TRACE(kUnixTarget, "Forked successfully, child pid is {}", pid);

  auto watch = ChildWatch::open(pid, executor);
  if (!watch) {
    // Without a pidfd the child can be neither awaited nor signalled safely:
    // end it rather than leave it untracked.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return std::move(watch).error();
  }
  auto process = std::make_unique<PtyChild>(std::move(*watch));

  // From here on the child is tracked: on failure, dropping `process` leaves
  // it running and collects it when it ends.
  UniqueFd copy(::fcntl(terminal->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return Error::last_os();
  const int master_fd = terminal->master.get();
  auto reader = exec_detail::make_stream(executor, std::move(terminal->master));
  if (!reader) return std::move(reader).error();
  auto writer = exec_detail::make_stream(executor, std::move(copy));
  if (!writer) return std::move(writer).error();

  return SpawnedProcess{
      .pid = pid,
      .process = std::move(process),
      .stdin_writer = std::move(writer).value(),
      .stdout_reader = std::move(reader).value(),
      .stderr_reader = std::nullopt,
      .pty = PtyResizer(master_fd),
  };
}

}  // namespace

Task<Result<SpawnedProcess>> spawn_pty(Command command, PtyOptions options) {
  LOG_TRACE(kExecutorTarget, "spawn_pty command={}, pty={}", debug(command), debug(options));
  auto executor = co_await asio::this_coro::executor;
  co_return spawn_now(command, options, executor);
}

Result<SpawnedProcess> start_pty(const Command& command, const PtyOptions& options, const Executor& executor) {
  LOG_TRACE(kExecutorTarget, "spawn_pty command={}, pty={}", debug(command), debug(options));
  return spawn_now(command, options, executor);
}

}  // namespace mox
