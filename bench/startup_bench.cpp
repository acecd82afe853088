// Start-up: time from exec to the port accepting connections, and the
// resident memory once idle, for the daemon and for a bare listener (the
// anchor) in the same run. Prints one table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Runs two programs in alternation and compares the medians of what each run yields. A run picks a
// port, spawns the program with its standard input on a pipe, polls the port until a connection
// succeeds, samples the process's memory, then closes the pipe and reaps it. The pipe is thus the
// stop signal, and the memory must be read before it closes.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Binding with port 0, left so by the zeroed address, makes the kernel pick an unused port, which
// getsockname then reads back.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool try_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connection once the port is listening, so success does not
  // depend on the program having called accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops at the
  // unit, giving 5120.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Sample {
  double startup_ms;
  long rss_kib;
};

Sample run_once(const std::vector<std::string>& args_template) {
  uint16_t port = free_port();
  std::vector<std::string> args;
  for (auto& a : args_template) args.push_back(a == "{port}" ? std::to_string(port) : a);
  std::vector<char*> argv;
  // These pointers refer into args, so they are taken only after it has stopped growing.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the child from holding its own write end, which would prevent end of
  // input; dup2 clears the flag on the child's standard input.
  int pipe_fds[2];
  ::pipe2(pipe_fds, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto start = Clock::now();
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  // The pause between attempts bounds the resolution to roughly 0.1 ms.
  while (!try_connect(port)) {
    if (Clock::now() - start > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle to idle
  long rss = rss_kib(pid);
  ::close(pipe_fds[1]);  // end of input: both stop
  int status;
  ::waitpid(pid, &status, 0);
  return {ms, rss};
}

// Sorts its own copy; 15 values give index 7, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  std::vector<double> mox_ms, anchor_ms, mox_rss, anchor_rss;
  for (int i = 0; i < kRuns; ++i) {  // interleaved so both see the same machine load
    auto m = run_once({MOX_BINARY, "--port", "{port}", "--instance", "bench"});
    auto a = run_once({ANCHOR_BINARY, "{port}"});
    mox_ms.push_back(m.startup_ms);
    anchor_ms.push_back(a.startup_ms);
    mox_rss.push_back(static_cast<double>(m.rss_kib));
    anchor_rss.push_back(static_cast<double>(a.rss_kib));
  }
  std::printf("start-up (median of %d runs)\n", kRuns);
  std::printf("%-34s %12s %12s %8s\n", "metric", "mox", "anchor", "ratio");
  // The ratio is between the two medians, not a median of per-run ratios.
  std::printf("%-34s %12.2f %12.2f %8.2f\n", "exec to port accepting (ms)", median(mox_ms), median(anchor_ms),
              median(mox_ms) / median(anchor_ms));
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "idle resident memory (KiB)", median(mox_rss), median(anchor_rss),
              median(mox_rss) / median(anchor_rss));
  std::printf("anchor: a bare program that binds a loopback listener and waits on stdin\n");
  return 0;
}
