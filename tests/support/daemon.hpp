// Runs the real daemon binary as a child process for black-box tests: its
// command line, environment and standard input, its output captured to
// files, signals, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mox::testing {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

// A connected TCP socket to ip:port, or -1 (errno tells why).
int connect_tcp(const char* ip, std::uint16_t port);

// True once a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A fresh directory under the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Daemon {
 public:
  enum class Stdin { Open, Empty };

  struct Options {
    std::vector<std::string> args;                          // after argv[0]
    std::map<std::string, std::optional<std::string>> env;  // set (or unset with nullopt)
    Stdin stdin_mode = Stdin::Open;
    // Run as this user and group instead of the test's own (through
    // setpriv; the test must be root).
    std::optional<std::pair<uid_t, gid_t>> run_as;
    // The daemon binary to run (a copy the other user can reach, say).
    std::string binary = MOX_BINARY;
  };

  explicit Daemon(Options options);
  ~Daemon();  // kills the child if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Convenience: --port P --instance test-instance plus `extra`.
  static Options serving(std::uint16_t port, std::vector<std::string> extra = {});

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  void close_stdin();

  // The exit status (128 + signal when killed by one), or nullopt on timeout.
  // Generous: sanitizer builds on a loaded two-core machine start and stop slowly.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  std::string out() const;  // everything written to standard output so far
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  TempDir capture_;
  std::optional<int> status_;
};

// Runs the binary to its end (standard input empty) and returns it for inspection.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run_to_end(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {});

}  // namespace mox::testing
