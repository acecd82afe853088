#include "exec/spawn.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "exec/pty.hpp"
#include "exec_test_util.hpp"
#include "support/daemon.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using testing::ChildEnd;
using testing::finish;
using testing::read_to_end;
using testing::write_text;

// The temporary stream is closed at the end of its statement, before the permissions change. A
// read-only mode set earlier could block the write, and Linux refuses to execute a file still open
// for writing.
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

class SpawnProcess : public ::testing::Test {
 protected:
  ChildEnd run(Command command) {
    return testing::run_on(rt, [command]() -> Task<ChildEnd> {
      auto child = co_await spawn_process(command);
      if (!child) throw std::runtime_error(child.error().text());
      EXPECT_GT(child->pid, 0);
      EXPECT_FALSE(child->pty.has_value());
      co_return co_await finish(*child);
    });
  }

  // A start that unexpectedly succeeds yields "started", which matches none of the expected error
  // texts, so the comparison in the test fails.
  std::string spawn_error(Command command) {
    return testing::run_on(rt, [command]() -> Task<std::string> {
      auto child = co_await spawn_process(command);
      co_return child ? std::string("started") : child.error().text();
    });
  }

  testing::TempDir tmp;
  // Symbolic links are resolved so that the path equals the one /bin/pwd prints. It reads tmp,
  // which must therefore be declared first.
  fs::path dir = fs::canonical(tmp.path());
  Runtime rt{2};
};

TEST_F(SpawnProcess, RelaysOutputErrorOutputAndExitCode) {
  struct Case {
    const char* name;
    Command command;
    ChildEnd expected;
  };
  const Case cases[] = {
      {"echo", {"/bin/echo", {"hi"}}, {"hi\n", "", 0}},
      {"exit code", {"/bin/sh", {"-c", "exit 3"}}, {"", "", 3}},
      {"both streams", {"/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}}, {"out\n", "err\n", 4}},
      // A bare name is found through PATH; argv[0] is the program text.
      {"bare name", {"sh", {"-c", "echo \"$0\""}}, {"sh\n", "", 0}},
      {"working directory", {"/bin/pwd", {}, dir.string()}, {dir.string() + "\n", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnd finished = run(c.command);
    EXPECT_EQ(finished.out, c.expected.out);
    EXPECT_EQ(finished.err, c.expected.err);
    EXPECT_EQ(finished.exit, c.expected.exit);
  }
}

TEST_F(SpawnProcess, ChildInheritsEnvironmentWithGivenVariablesOnTop) {
  ::setenv("MOX_EXEC_INHERITED", "yes", 1);
  ::setenv("MOX_EXEC_REPLACED", "old", 1);
  ChildEnd finished =
      run({"/usr/bin/env", {}, std::nullopt, {{"MOX_EXEC_REPLACED", "new"}, {"MOX_EXEC_ADDED", "a b"}}});
  ::unsetenv("MOX_EXEC_INHERITED");
  ::unsetenv("MOX_EXEC_REPLACED");

  std::vector<std::string> lines;
  std::istringstream in(finished.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto has = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(has("MOX_EXEC_INHERITED=yes"), 1);
  EXPECT_EQ(has("MOX_EXEC_REPLACED=new"), 1);
  EXPECT_EQ(has("MOX_EXEC_REPLACED=old"), 0);
  EXPECT_EQ(has("MOX_EXEC_ADDED=a b"), 1);
  EXPECT_EQ(finished.exit, 0);
}

// The variables of the command decide the lookup: with dir in PATH the script runs, and the same
// name without that PATH is not found.
TEST_F(SpawnProcess, BareNameIsSearchedInThePathGivenToTheChild) {
  write_script(dir / "mox-exec-probe", "echo found", fs::perms::owner_all);
  write_script(dir / "mox-exec-plain", "echo never", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir / "empty");
  const std::string empty = (dir / "empty").string();
  const std::string missing = (dir / "missing").string();

  // Directories without the program are skipped, in order.
  ChildEnd found = run({"mox-exec-probe", {}, std::nullopt, {{"PATH", missing + ":" + empty + ":" + dir.string()}}});
  EXPECT_EQ(found.out, "found\n");
  EXPECT_EQ(found.exit, 0);

  // Only a file without execute permission: permission denied, not "not found".
  EXPECT_EQ(spawn_error({"mox-exec-plain", {}, std::nullopt, {{"PATH", empty + ":" + dir.string()}}}),
            "Permission denied (os error 13)");
  // The daemon's own PATH does not know the program.
  EXPECT_EQ(spawn_error({"mox-exec-probe", {}}), "No such file or directory (os error 2)");
}

TEST_F(SpawnProcess, StartFailuresAreErrorValues) {
  const std::string not_found = "No such file or directory (os error 2)";
  const std::string nul = "nul byte found in provided data";
  write_script(dir / "plain", "echo never", fs::perms::owner_read);
  struct Case {
    const char* name;
    Command command;
    std::string expected;
  };
  // Strings with a NUL are given an explicit length, since construction from a plain literal would
  // stop at the NUL: "/bin/ech\0o" is 8 characters, the NUL and one more, hence 10.
  const Case cases[] = {
      {"missing path", {"/nonexistent/mox-program", {}}, not_found},
      {"missing bare name", {"mox-no-such-program", {}}, not_found},
      {"empty program", {"", {}}, not_found},
      {"missing working directory", {"/bin/echo", {"hi"}, "/nonexistent/dir"}, not_found},
      {"not executable", {(dir / "plain").string(), {}}, "Permission denied (os error 13)"},
      {"directory", {dir.string(), {}}, "Permission denied (os error 13)"},
      {"nul in program", {std::string("/bin/ech\0o", 10), {}}, nul},
      {"nul in argument", {"/bin/echo", {std::string("a\0b", 3)}}, nul},
      {"nul in directory", {"/bin/echo", {}, std::string("/tmp\0x", 6)}, nul},
      {"nul in variable name", {"/bin/echo", {}, std::nullopt, {{std::string("A\0B", 3), "1"}}}, nul},
      {"nul in variable value", {"/bin/echo", {}, std::nullopt, {{"A", std::string("1\0", 2)}}}, nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawn_error(c.command), c.expected);
  }
}

TEST_F(SpawnProcess, InputReachesTheChildAndClosingItEndsTheInput) {
  ChildEnd finished = testing::run_on(rt, []() -> Task<ChildEnd> {
    const Command cat{"/bin/cat", {}};
    auto child = co_await spawn_process(cat);
    if (!child) throw std::runtime_error(child.error().text());
    co_await write_text(child->stdin_writer, "hello\nworld\n");
    // cat runs until its input ends; with this end left open, finish() would wait forever for the
    // output to end.
    child->stdin_writer.close();
    co_return co_await finish(*child);
  });
  EXPECT_EQ(finished.out, "hello\nworld\n");
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(finished.exit, 0);
}

TEST_F(SpawnProcess, InputAndOutputLargerThanThePipeBufferFlowWithoutBlocking) {
  // 1 MiB through cat: writes and reads must both wait for readiness on
  // the reactor instead of failing or blocking a worker.
  std::string data(1 << 20, '\0');
  // The pattern repeats every 23 bytes, so neighbouring blocks of 4096 bytes are shifted by 4096 %
  // 23 = 2 letters, and swapped or repeated blocks break the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::string echoed = testing::run_on(rt, [&data]() -> Task<std::string> {
    const Command cat{"/bin/cat", {}};
    auto child = co_await spawn_process(cat);
    if (!child) throw std::runtime_error(child.error().text());
    // Takes references, which stay valid because the joined wait below ends before child and data
    // go away. Closing after the write lets cat, and with it the reader, finish.
    auto feed = [](SpawnedProcess& c, const std::string& text) -> Task<void> {
      co_await write_text(c.stdin_writer, text);
      c.stdin_writer.close();
    };
    // Both sides must run together. Writing everything first would stall: cat blocks once its
    // output pipe is full, stops reading, and the input pipe then fills too.
    std::string out = co_await (feed(*child, data) && read_to_end(child->stdout_reader));
    EXPECT_EQ(testing::exit_of(co_await child->process->wait()), 0);
    co_return out;
  });
  // Compared as a bool so that a failure prints the two sizes and not a megabyte of text.
  EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " of " << data.size() << " bytes";
}

// The signal state a child starts with, from its /proc status.
struct SignalState {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
};

SignalState parse_signal_state(const std::string& status) {
  SignalState state;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix, and substr(7) drops "SigBlk:". stoull skips the
    // tab and reads hexadecimal: 0000000000001000 becomes 0x1000, bit 12, which is signal 13,
    // SIGPIPE. A missing line leaves the mask at 0.
    if (line.rfind("SigBlk:", 0) == 0) state.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) state.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return state;
}

const PtyOptions kNoEcho{24, 80, false};

// Signal 1 is bit 0. The 64-bit one keeps shifts up to signal 64 valid.
constexpr std::uint64_t signal_bit(int signo) { return std::uint64_t{1} << (signo - 1); }

class ChildSignalState : public ::testing::Test {
 protected:
  // Like the daemon, ignore SIGPIPE; block SIGUSR1 in the threads that spawn
  // (the runtime's workers inherit this thread's mask).
  struct Setup {
    Setup() {
      old_pipe = ::signal(SIGPIPE, SIG_IGN);
      sigset_t usr1;
      ::sigemptyset(&usr1);
      ::sigaddset(&usr1, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    }
    ~Setup() {
      ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
      ::signal(SIGPIPE, old_pipe);
    }
    sighandler_t old_pipe;
    sigset_t old_mask;
  };
  // Must stand before rt: members are built in this order, so the workers start with the mask in
  // place, and rt is destroyed before the old state returns.
  Setup setup;
  Runtime rt{2};
};

TEST_F(ChildSignalState, OrdinaryChildStartsCleanWhilePtyChildKeepsTheDaemonsState) {
  struct Case {
    const char* name;
    bool pty;
    bool pipe_ignored;
    bool usr1_blocked;
  };
  const Case cases[] = {
      {"ordinary", false, false, false},
      {"pty", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /proc/self names the process that opens it, so cat reports its own state after exec.
    std::string status = testing::run_on(rt, [pty = c.pty]() -> Task<std::string> {
      Command command{"/bin/cat", {"/proc/self/status"}};
      Result<SpawnedProcess> child = Error("not started");
      if (pty) {
        child = co_await spawn_pty(command, kNoEcho);
      } else {
        child = co_await spawn_process(command);
      }
      if (!child) throw std::runtime_error(child.error().text());
      co_return (co_await finish(*child)).out;
    });
    SignalState state = parse_signal_state(status);
    EXPECT_EQ((state.ignored & signal_bit(SIGPIPE)) != 0, c.pipe_ignored);
    EXPECT_EQ((state.blocked & signal_bit(SIGUSR1)) != 0, c.usr1_blocked);
    if (!c.pty) {
      EXPECT_EQ(state.blocked, 0u);
    }
  }
}

// Descriptor numbers this process lets every child inherit (not close-on-exec).
std::set<int> inheritable_fds() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

TEST_F(SpawnProcess, NoDescriptorOfTheDaemonLeaksIntoChildren) {
  // Taken before this test starts a child. What the test runner itself handed down without
  // close-on-exec reaches children too and must not count as a leak.
  const std::set<int> inherited = inheritable_fds();
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty probe" : "ordinary probe");
    std::string listing = testing::run_on(rt, [pty]() -> Task<std::string> {
      // Children holding pipes, pidfds and a terminal master in this process.
      const Command cat{"/bin/cat", {}};
      const PtyOptions options{24, 80, false};
      // cat waits for input, so both holders and the descriptors to them stay open while the probe
      // runs.
      auto piped = co_await spawn_process(cat);
      auto terminal = co_await spawn_pty(cat, options);
      if (!piped || !terminal) throw std::runtime_error("the holders did not start");
      // find prints each descriptor number with the target of its link, such as "0 pipe:[123]";
      // -mindepth 1 leaves out the directory itself.
      Command probe{"/usr/bin/find", {"/proc/self/fd", "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %l\n"}};
      Result<SpawnedProcess> child = Error("not started");
      if (pty) {
        child = co_await spawn_pty(probe, options);
      } else {
        child = co_await spawn_process(probe);
      }
      if (!child) throw std::runtime_error(child.error().text());
      ChildEnd finished = co_await finish(*child);
      EXPECT_EQ(finished.exit, 0) << finished.err;
      // The holders still wait for input, so they are killed. A child ended by a signal has no
      // exit code, hence std::nullopt.
      for (auto* holder : {&*piped, &*terminal}) {
        EXPECT_TRUE((co_await holder->process->kill()).ok());
        EXPECT_EQ(testing::exit_of(co_await holder->process->wait()), std::nullopt);
      }
      co_return finished.out;
    });
    std::istringstream in(listing);
    std::set<int> seen;
    for (std::string line; std::getline(in, line);) {
      // Lines that came through the terminal end in \r\n, and getline removes only the line feed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      const int fd = std::stoi(line.substr(0, space));
      const std::string target = line.substr(space + 1);
      seen.insert(fd);
      // 0 to 2 are the child's own pipes or terminal and would match the kinds below.
      if (fd <= 2 || inherited.contains(fd)) continue;
      for (const char* kind : {"pipe:", "socket:", "anon_inode:", "/dev/pts", "/dev/ptmx"})
        EXPECT_NE(target.rfind(kind, 0), 0u) << "descriptor " << fd << " leaked: " << target;
    }
    // An empty listing would pass the loop above without checking anything; the three standard
    // descriptors prove that the probe worked.
    EXPECT_TRUE(seen.contains(0) && seen.contains(1) && seen.contains(2)) << listing;
  }
}

}  // namespace
}  // namespace mox
