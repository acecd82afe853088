/*
 * Finds loopback ports, makes temporary directories, and starts a child process whose output goes
 * to files. The constructor builds the argument and environment arrays, wires up the three
 * standard streams and spawns the child; after that, wait polls for its end and stores the status.
 * That stored status is shared state: the destructor kills and reaps the child only while it is
 * unset. Output is read back from files in the capture directory, so it must be fetched while the
 * Daemon object exists.
 */
#include "support/daemon.hpp"
#include "support/files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mox::testing {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port field is still zero here, so the kernel picks an unused port and getsockname reads it
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_tcp(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(ip);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  // close may overwrite errno, and callers read it to learn why connect failed.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connect_tcp("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("mox-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false without an error when the directory already exists, so a name
    // clash draws another number, while a real error throws.
    if (std::filesystem::create_directory(path_, ec)) return;
    if (ec) throw std::runtime_error("cannot create a temp directory: " + ec.message());
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Daemon::Options Daemon::serving(std::uint16_t port, std::vector<std::string> extra) {
  Options options;
  options.args = {"--port", std::to_string(port), "--instance", "test-instance"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  return options;
}

Daemon::Daemon(Options options) {
  std::vector<std::string> argv_storage;
  // With run_as {1000, 1000} the command becomes setpriv --reuid=1000 --regid=1000 --clear-groups
  // -- binary args. setpriv then execs the binary in the same process, so pid_ is still the
  // daemon's.
  if (options.run_as) {
    argv_storage = {kSetpriv, "--reuid=" + std::to_string(options.run_as->first),
                    "--regid=" + std::to_string(options.run_as->second), "--clear-groups", "--"};
  }
  argv_storage.emplace_back(options.binary);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  // These pointers refer to the strings in argv_storage, which must not change until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Going through a map makes an override replace the inherited variable instead of adding a
  // second entry with the same name.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) {
    if (v)
      env_map[k] = *v;
    else
      env_map.erase(k);
  }
  std::vector<std::string> env_storage;
  for (auto& [k, v] : env_map) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (options.stdin_mode == Stdin::Open) {
    // Close-on-exec keeps the write end out of the child, which would otherwise never see end of
    // input after close_stdin. The dup2 copy on standard input does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  auto out_path = (capture_.path() / "stdout").string();
  auto err_path = (capture_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so the child gets an empty mask and default handling
  // of SIGINT and SIGPIPE whatever the test process has set.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = ::posix_spawn(&pid_, argv_storage.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  // Stays -1 in Empty mode, which makes close_stdin do nothing.
  stdin_fd_ = pipe_fds[1];
  if (rc != 0) throw std::runtime_error("cannot start the daemon");
}

Daemon::~Daemon() {
  // A set status means the child was already reaped, and its pid may by now belong to another
  // process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  close_stdin();
}

void Daemon::signal(int number) const { ::kill(pid_, number); }

void Daemon::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> Daemon::wait(std::chrono::milliseconds deadline) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Daemon::out() const { return read_file(capture_.path() / "stdout"); }
std::string Daemon::err() const { return read_file(capture_.path() / "stderr"); }

Finished run_to_end(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  Daemon daemon(Daemon::Options{std::move(args), std::move(env), Daemon::Stdin::Empty});
  auto status = daemon.wait();
  if (!status) throw std::runtime_error("the daemon did not exit");
  // The files are read after the exit, so the output is complete, and before the daemon's
  // destructor removes them.
  return Finished{*status, daemon.out(), daemon.err()};
}

}  // namespace mox::testing
