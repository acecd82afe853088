// Black-box tests of the built daemon: exit statuses, signals, standard
// input, the listener and logs on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/daemon.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Options for a daemon that logs when it sees a termination signal.
Daemon::Options serving_with_signal_log(std::uint16_t port) {
  auto options = Daemon::serving(port);
  options.env["MOX_LOG"] = "warn,server::util::termination=trace";
  return options;
}

// Sends SIGINT until the daemon has logged seeing it. Under ThreadSanitizer
// a signal can be taken by the sanitizer's own thread and never reach the
// daemon, so an unseen signal is sent again.
bool sigint_until_seen(Daemon& daemon) {
  const std::string first = "Received termination signal for the first time";
  for (int attempt = 0; attempt < 5; ++attempt) {
    daemon.signal(SIGINT);
    if (eventually([&] { return daemon.out().find(first) != std::string::npos; }, std::chrono::seconds(2))) return true;
  }
  return false;
}

TEST(Lifecycle, VersionAndHelpExitZero) {
  auto version = run_to_end({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "mox 0.1.0\n");
  auto help = run_to_end({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--instance <instance-uid>    How mox will introduce himself"), std::string::npos);
}

TEST(Lifecycle, BadCommandLinesExitOneWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::string long_uid(37, 'a');
  const std::vector<Case> cases = {
      {{"--port", "65536", "--instance", "a"},
       "error: Invalid value for '--port <port>': number too large to fit in target type"},
      {{"--port", "80a", "--instance", "a"}, "error: Invalid value for '--port <port>': invalid digit found in string"},
      {{"--port=", "--instance", "a"},
       "error: Invalid value for '--port <port>': cannot parse integer from empty string"},
      {{"--port", "1", "--instance", long_uid},
       "error: Invalid value for '--instance <instance-uid>': Invalid UID format \"" + long_uid +
           "\": UID should be at most 36 characters long"},
      {{"--port", "1"}, "error: The following required arguments were not provided:"},
  };
  for (const auto& c : cases) {
    auto result = run_to_end(c.args);
    EXPECT_EQ(result.status, 1) << c.first_line;
    EXPECT_EQ(first_line(result.err), c.first_line);
    EXPECT_NE(result.err.find("For more information try --help"), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
}

TEST(Lifecycle, InvalidLogFilterIsFatal) {
  auto result = run_to_end({"--port", "0", "--instance", "a"}, {{"MOX_LOG", "verbose"}});
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("thread 'main' panicked at 'Failed to configure logger: InvalidLogLevel(\"verbose\")'"),
            std::string::npos)
      << result.err;
}

TEST(Lifecycle, StdinAtEndOfFileStopsGracefully) {
  auto result = run_to_end({"--port", "0", "--instance", "a"}, {{"MOX_LOG", "trace"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Process stdin is closed, signal daemon to exit"), std::string::npos);
  EXPECT_NE(result.out.find("moxhaven-server is shut down"), std::string::npos);
}

TEST(Lifecycle, PortInUseIsFatal) {
  auto port = free_port();
  Daemon first(Daemon::serving(port));
  ASSERT_TRUE(wait_for_port(port));
  auto second = run_to_end({"--port", std::to_string(port), "--instance", "b"}, {{"MOX_LOG", "info"}});
  EXPECT_EQ(second.status, 101);
  // The start-up line is written before binding fails.
  EXPECT_NE(second.out.find("moxhaven-server started with Opts { port: " + std::to_string(port)), std::string::npos);
  EXPECT_NE(second.out.find("ERROR server::logs] thread 'main' panicked at 'failed to start server: "
                            "failed to bind tcp listener"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Address already in use (os error 98)"), std::string::npos);
}

TEST(Lifecycle, ListenerIsOnLoopbackOnly) {
  auto port = free_port();
  Daemon daemon(Daemon::serving(port));
  ASSERT_TRUE(wait_for_port(port));
  // Another local address of this machine must not reach the listener.
  int fd = connect_tcp("127.0.0.2", port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(Lifecycle, ClosingStdinOrOneSigintStopsWithStatusZeroEvenWithOpenConnections) {
  for (bool by_signal : {false, true}) {
    auto port = free_port();
    Daemon daemon(serving_with_signal_log(port));
    ASSERT_TRUE(wait_for_port(port));
    int client = connect_tcp("127.0.0.1", port);
    ASSERT_GE(client, 0);
    if (by_signal)
      ASSERT_TRUE(sigint_until_seen(daemon)) << daemon.out() << daemon.err();
    else
      daemon.close_stdin();
    EXPECT_EQ(daemon.wait(), 0) << (by_signal ? "SIGINT" : "stdin closed") << "\n" << daemon.err();
    // The held connection was closed by the shutdown (with a reset when it
    // was still waiting in the backlog).
    char byte;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
}

TEST(Lifecycle, SecondSigintExitsAtOnceWithStatusOne) {
  auto port = free_port();
  Daemon daemon(serving_with_signal_log(port));
  ASSERT_TRUE(wait_for_port(port));
  // The first SIGINT must have been seen before the second is sent.
  ASSERT_TRUE(sigint_until_seen(daemon)) << daemon.out() << daemon.err();
  daemon.signal(SIGINT);
  auto status = daemon.wait();
  ASSERT_TRUE(status.has_value()) << daemon.out() << daemon.err();
  // The second signal ends the daemon with status 1, unless the graceful
  // shutdown had already finished (status 0); never anything else.
  EXPECT_TRUE(*status == 1 || *status == 0) << *status << "\n" << daemon.out() << daemon.err();
}

TEST(Lifecycle, LogFileKeepsExistingContentAndRotatesIntoTenFiles) {
  TempDir dir;
  auto logs = dir.path() / "nested" / "logs";
  fs::create_directories(logs);
  // A full active file and ten rotated ones already present.
  {
    std::ofstream active(logs / "moxhaven.log");
    active << std::string(1048576, 'x') << '\n';
  }
  for (int i = 0; i <= 9; ++i) std::ofstream(logs / ("moxhaven." + std::to_string(i) + ".log")) << "old " << i << '\n';

  auto result = run_to_end({"--port", "0", "--instance", "a", "--logs-path", logs.string()}, {{"MOX_LOG", "info"}});
  ASSERT_EQ(result.status, 0);
  // The start-up record went into the full file, which was rotated to .0;
  // the oldest rotated file was dropped and the others moved up by one.
  std::ifstream rotated(logs / "moxhaven.0.log");
  std::string content((std::istreambuf_iterator<char>(rotated)), {});
  EXPECT_NE(content.find("moxhaven-server started with"), std::string::npos);
  std::ifstream nine(logs / "moxhaven.9.log");
  std::string oldest((std::istreambuf_iterator<char>(nine)), {});
  EXPECT_EQ(oldest, "old 8\n");
  int files = 0;
  for (auto& entry : fs::directory_iterator(logs)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 11);
  // With a log file, the console shows Error records only.
  EXPECT_EQ(result.out.find("moxhaven-server started with"), std::string::npos);
}

}  // namespace
}  // namespace mox::testing
