// Processes through one connection to the real daemon, each beside anchors
// measured in the same run:
//   output relay: "exec" of cat on a large file, stdout drained (every chunk
//     decoded, Pause/Resume kept) against cat | cat > /dev/null (the pipe
//     ceiling) and the daemon's own readFile of the same file, with the
//     daemon's and the bench client's CPU seconds per GB;
//   spawn latency: sequential "exec" of /bin/true from the call to its
//     termination item, against posix_spawn + waitpid of the same program;
//   pty throughput: "exec" of cat under a pseudo-terminal against forkpty +
//     cat read straight from the master in this process;
//   getProcessList against ps -e -o pid,ppid,stat,comm,args.
// Sizes: MOX_BENCH_FILE_MB (default 1024), MOX_BENCH_PTY_MB (64),
// MOX_BENCH_SPAWNS (300), MOX_BENCH_LIST_CALLS (30).
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lean_client.hpp"
#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using mox::bench::env_size;
using mox::bench::make_file;
using mox::bench::shell;
using mox::bench::timed_together;

using mox::bench::about;
using mox::bench::drain_bytes;

class Bench : public mox::bench::StreamConnections {
 public:
  using StreamConnections::StreamConnections;

  // "exec" of `program` with `arguments` (JSON list); drains stdout, every
  // chunk decoded, and returns the bytes received once the termination item
  // has arrived too.
  std::size_t exec_output(const std::string& program, const std::string& arguments, const std::string& pty) {
    const auto ids = start(program, arguments, pty);
    bool ended = false;  // the termination item may come before stdout closes
    const std::string term = ids + "-term";
    const std::size_t bytes = drain_bytes(client_, ids + "-out", R"(\"data\":\")", [&](std::string_view frame) {
      ended = ended || (about(frame, term) && frame.find("stream_data") != std::string_view::npos);
    });
    if (!ended) wait_for_item(ids + "-term");
    close_inputs(ids);
    return bytes;
  }

  // "exec" of `program` from the call to its termination item.
  void exec_to_end(const std::string& program) {
    const auto ids = start(program, "[]", "null");
    wait_for_item(ids + "-term");
    close_inputs(ids);
  }

  std::string call(const std::string& method) {
    return control_.call_and_wait("tolva.api.ExecApi", method, "{}").value;
  }

 private:
  std::string start(const std::string& program, const std::string& arguments, const std::string& pty) {
    const std::string ids = "s" + std::to_string(++streams_);
    client_.call("tolva.api.ExecApi", "exec",
                 "{\"executablePath\":" + mox::testing::json_string(program) + ",\"arguments\":" + arguments +
                     ",\"workingDirectoryPath\":\"\",\"environment\":{},\"stdin\":\"" + ids + "-in\",\"control\":\"" +
                     ids + "-control\",\"stdout\":\"" + ids + "-out\",\"stderr\":\"" + ids +
                     "-err\",\"termination\":\"" + ids + "-term\",\"pty\":" + pty + "}");
    return ids;
  }

  void close_inputs(const std::string& ids) {
    client_.send_stream_closed(ids + "-in");
    client_.send_stream_closed(ids + "-control");
  }

  void wait_for_item(const std::string& stream) {
    for (;;) {
      client_.read_text(frame_);
      if (about(frame_, stream) && frame_.find("stream_data") != std::string::npos) return;
      if (frame_.find("call_failure") != std::string::npos) {
        std::fprintf(stderr, "exec failed: %s\n", frame_.c_str());
        std::exit(2);
      }
    }
  }
};

// posix_spawn + waitpid of `program`, as bare as it gets.
void spawn_and_wait(const char* program) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::exit(6);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) std::exit(6);
}

// Runs `argv` (found through PATH) with its output to /dev/null and waits.
void run_quiet(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || status != 0) std::exit(6);
}

// cat of `path` under a new pseudo-terminal (echo off, as the daemon's
// sessions run it), read straight from the master; returns the bytes read.
std::size_t pty_cat(const fs::path& path) {
  int master = -1;
  winsize size{24, 80, 0, 0};
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) std::exit(7);
  if (pid == 0) {
    execl("/bin/cat", "/bin/cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  termios attributes{};
  tcgetattr(master, &attributes);
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  tcsetattr(master, TCSANOW, &attributes);
  std::vector<char> buffer(8192);
  std::size_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n <= 0) break;  // EIO once the child side is closed
    bytes += static_cast<std::size_t>(n);
  }
  ::close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return bytes;
}

void header() {
  std::printf("%-30s %10s %-9s %-30s %10s %6s  %s\n", "measure", "value", "unit", "anchor (same run)", "anchor",
              "ratio", "goal");
}

void row(const char* what, double value, const char* unit, const char* anchor_name, double anchor, const char* goal) {
  std::printf("%-30s %10.2f %-9s %-30s %10.2f %6.2f  %s\n", what, value, unit, anchor_name, anchor, value / anchor,
              goal);
}

}  // namespace

int main() {
  const std::size_t file_mb = env_size("MOX_BENCH_FILE_MB", 1024);
  const std::size_t pty_mb = env_size("MOX_BENCH_PTY_MB", 64);
  const int spawns = static_cast<int>(env_size("MOX_BENCH_SPAWNS", 300));
  const int list_calls = static_cast<int>(env_size("MOX_BENCH_LIST_CALLS", 30));

  mox::testing::TempDir dir;
  const fs::path big = dir.path() / "big";
  const fs::path small = dir.path() / "small";
  make_file(big, file_mb << 20);
  make_file(small, pty_mb << 20);
  shell("cat " + big.string() + " " + small.string() + " > /dev/null");  // warm the page cache

  mox::bench::Served served = mox::bench::serve("warn");
  if (!served.daemon) return 1;
  const std::uint16_t port = served.port;
  mox::testing::Daemon& daemon = *served.daemon;
  Bench bench(port);
  header();

  // Output relay.
  const double mb = static_cast<double>(file_mb << 20) / 1e6;
  const std::string cat_big = "[" + mox::testing::json_string(big.string()) + "]";
  const pid_t pid = daemon.pid();
  auto daemon_cpu = [pid](const std::function<void()>& step) { return mox::bench::cpu_seconds_during(pid, step); };
  const auto relay = mox::bench::costed_together({
      [&] {
        return daemon_cpu([&] {
          if (bench.exec_output("/bin/cat", cat_big, "null") != (file_mb << 20)) std::exit(3);
        });
      },
      [&] {
        return daemon_cpu([&] {
          if (bench.read_file(big) != (file_mb << 20)) std::exit(3);
        });
      },
      [&] {
        shell("cat " + big.string() + " | cat > /dev/null");
        return 0.0;
      },
  });
  const double gb = static_cast<double>(file_mb << 20) / 1e9;
  row("exec cat: stdout relay", mb / relay[0].wall, "MB/s", "readFile (daemon)", mb / relay[1].wall, ">= 0.9");
  row("exec cat: stdout relay", mb / relay[0].wall, "MB/s", "cat | cat > /dev/null", mb / relay[2].wall, ">= 0.6");
  row("exec relay daemon CPU (s/GB)", relay[0].server_cpu / gb, "s/GB", "readFile daemon CPU", relay[1].server_cpu / gb,
      "");
  row("exec relay bench client CPU", relay[0].client_cpu / gb, "s/GB", "exec relay daemon CPU",
      relay[0].server_cpu / gb, "");

  // Spawn latency, per process.
  const auto spawn_times = timed_together({
      [&] {
        for (int i = 0; i < spawns; ++i) bench.exec_to_end("/bin/true");
      },
      [&] {
        for (int i = 0; i < spawns; ++i) spawn_and_wait("/bin/true");
      },
  });
  const double exec_us = spawn_times[0] * 1e6 / spawns, bare_us = spawn_times[1] * 1e6 / spawns;
  row("exec /bin/true to termination", exec_us, "us", "posix_spawn + waitpid", bare_us, "<= 1.5");

  // Pty throughput, in megabytes of the file per second (the terminal adds
  // a carriage return before each line feed on the way).
  const double pty_file_mb = static_cast<double>(pty_mb << 20) / 1e6;
  const std::string cat_small = "[" + mox::testing::json_string(small.string()) + "]";
  const std::string pty = R"({"rows":24,"cols":80,"echo":false})";
  const auto pty_times = timed_together({
      [&] {
        if (bench.exec_output("/bin/cat", cat_small, pty) < (pty_mb << 20)) std::exit(3);
      },
      [&] {
        if (pty_cat(small) < (pty_mb << 20)) std::exit(3);
      },
  });
  const double exec_pty_s = pty_times[0], bare_pty_s = pty_times[1];
  row("exec cat under pty", pty_file_mb / exec_pty_s, "MB/s", "forkpty + cat, master read", pty_file_mb / bare_pty_s,
      "");

  // Process list, calls per second.
  const auto list_times = timed_together({
      [&] {
        for (int i = 0; i < list_calls; ++i) {
          if (bench.call("getProcessList").find("\"pid\"") == std::string::npos) std::exit(4);
        }
      },
      [&] {
        for (int i = 0; i < list_calls; ++i) run_quiet({"ps", "-e", "-o", "pid,ppid,stat,comm,args"});
      },
  });
  const double list_s = list_times[0], ps_s = list_times[1];
  row("getProcessList", list_calls / list_s, "calls/s", "ps -e -o pid,ppid,stat,comm,args", list_calls / ps_s,
      ">= 1.0");
  return 0;
}
