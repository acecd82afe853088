#include "exec/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/descriptors.hpp"
#include "logs/fatal.hpp"
#include "logs/log.hpp"

extern char** environ;

namespace mox {

namespace {

using exec_detail::contains_nul;
using exec_detail::CStringList;

constexpr const char* kTarget = "server::exec::executor";

// The search path when neither the daemon's nor the command's environment
// sets PATH.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

bool any_nul(const Command& command) {
  if (contains_nul(command.program)) return true;
  if (command.current_dir && contains_nul(*command.current_dir)) return true;
  for (const auto& argument : command.arguments)
    if (contains_nul(argument)) return true;
  for (const auto& [name, value] : command.env)
    if (contains_nul(name) || contains_nul(value)) return true;
  return false;
}

// The daemon's environment with the command's variables set on top, and the
// PATH that results.
struct ChildEnvironment {
  CStringList entries;
  std::string search_path{kDefaultSearchPath};
};

ChildEnvironment child_environment(const Command& command) {
  ChildEnvironment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    const std::string name(text.substr(0, eq));
    if (command.env.contains(name)) continue;
    if (name == "PATH" && eq != std::string_view::npos) out.search_path = std::string(text.substr(eq + 1));
    out.entries.push_back(std::string(text));
  }
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") out.search_path = value;
    out.entries.push_back(name + "=" + value);
  }
  return out;
}

// One pipe: the daemon's end and the child's end, both close-on-exec.
struct Pipe {
  UniqueFd parent;
  UniqueFd child;
};

Result<Pipe> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) return Error::last_os();
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // A child's output waits in a larger pipe than the default 64 KiB, so a
  // busy writer blocks less often on the relay's pace (best effort: the
  // per-user limit on pipe memory may refuse it).
  if (!child_reads) (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kOutputPipeBytes));
  Pipe pipe =
      child_reads ? Pipe{std::move(write_end), std::move(read_end)} : Pipe{std::move(read_end), std::move(write_end)};
  if (auto moved = exec_detail::move_above_standard(pipe.child); !moved) return std::move(moved).error();
  return pipe;
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each returns 0 or an error number.
  int configure(const std::optional<std::string>& current_dir, int stdin_fd, int stdout_fd, int stderr_fd) {
    sigset_t empty;
    sigset_t pipe_only;
    ::sigemptyset(&empty);
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &pipe_only)) return rc;
    if (int rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return rc;
    if (current_dir) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, current_dir->c_str())) return rc;
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO)) return rc;
    return ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
  }

  int spawn(pid_t& pid, const std::string& path, char* const* argv, char* const* envp) const {
    return ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts the program, searching `search_path` (directories separated by
// ":", an empty one meaning the child's working directory) for a program text
// without "/": candidates that do not exist are skipped, a candidate without
// permission is remembered and skipped, any other failure ends the search.
// Returns 0 or an error number (EACCES when a candidate was refused and none
// started, else ENOENT).
int start(const SpawnSetup& setup, pid_t& pid, const Command& command, std::string_view search_path, char* const* argv,
          char* const* envp) {
  const std::string& program = command.program;
  if (program.find('/') != std::string::npos) return setup.spawn(pid, program, argv, envp);
  if (program.empty()) return ENOENT;

  bool denied = false;
  std::size_t begin = 0;
  for (;;) {
    const auto end = search_path.find(':', begin);
    const auto dir = search_path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // An empty entry means the (child's) working directory.
    const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    // A cheap look first, to spare a start for each directory without the
    // program. Relative candidates depend on the child's directory: no look.
    bool skip = false;
    if (candidate.front() == '/' && ::access(candidate.c_str(), X_OK) == -1) {
      if (errno == EACCES) denied = true;
      skip = errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    if (!skip) {
      const int rc = setup.spawn(pid, candidate, argv, envp);
      switch (rc) {
        case 0:
          return 0;
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return rc;
      }
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

Result<SpawnedProcess> spawn_now(const Command& command, const Executor& executor) {
  if (any_nul(command)) return Error("nul byte found in provided data");

  CStringList argv;
  argv.push_back(command.program);
  for (const auto& argument : command.arguments) argv.push_back(argument);
  ChildEnvironment environment = child_environment(command);

  auto in = make_pipe(true);
  if (!in) return std::move(in).error();
  auto out = make_pipe(false);
  if (!out) return std::move(out).error();
  auto err = make_pipe(false);
  if (!err) return std::move(err).error();

  SpawnSetup setup;
  if (int rc = setup.configure(command.current_dir, in->child.get(), out->child.get(), err->child.get()))
    return Error::os(rc);
  pid_t pid = -1;
  if (int rc = start(setup, pid, command, environment.search_path, argv.pointers(), environment.entries.pointers()))
    return Error::os(rc);
  LOG_TRACE(kTarget, "Spawned");

  in->child.reset();
  out->child.reset();
  err->child.reset();

  auto watch = ChildWatch::open(pid, executor);
  if (!watch) {
    // Without a pidfd the child can be neither awaited nor signalled safely:
    // end it rather than leave it untracked.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return std::move(watch).error();
  }
  auto process = std::make_unique<PipedChild>(std::move(*watch));

  // From here on the child is tracked: on failure, dropping `process` leaves
  // it running and collects it when it ends.
  auto stdin_writer = exec_detail::make_stream(executor, std::move(in->parent));
  if (!stdin_writer) return std::move(stdin_writer).error();
  auto stdout_reader = exec_detail::make_stream(executor, std::move(out->parent));
  if (!stdout_reader) return std::move(stdout_reader).error();
  auto stderr_reader = exec_detail::make_stream(executor, std::move(err->parent));
  if (!stderr_reader) return std::move(stderr_reader).error();

  return SpawnedProcess{
      .pid = pid,
      .process = std::move(process),
      .stdin_writer = std::move(stdin_writer).value(),
      .stdout_reader = std::move(stdout_reader).value(),
      .stderr_reader = std::move(stderr_reader).value(),
      .pty = std::nullopt,
  };
}

}  // namespace

Task<Result<SpawnedProcess>> spawn_process(Command command) {
  LOG_TRACE(kTarget, "Spawn {}", debug(command));
  auto executor = co_await asio::this_coro::executor;
  co_return spawn_now(command, executor);
}

Result<SpawnedProcess> start_process(const Command& command, const Executor& executor) {
  LOG_TRACE(kTarget, "Spawn {}", debug(command));
  return spawn_now(command, executor);
}

}  // namespace mox
