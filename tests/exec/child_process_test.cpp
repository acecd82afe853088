#include "exec/child_process.hpp"

#include <signal.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exec/pty.hpp"
#include "exec/spawn.hpp"
#include "exec_test_util.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::exit_of;
using testing::read_until_seen;
using testing::write_text;

enum class Kind { Piped, Pty };

const char* name(Kind kind) { return kind == Kind::Piped ? "piped" : "pty"; }
void PrintTo(Kind kind, std::ostream* out) { *out << name(kind); }

// Both kinds get absolute paths and an explicit PATH, so that one command
// runs the same way under either.
Task<SpawnedProcess> start(Kind kind, std::string script) {
  const Command command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}};
  const PtyOptions options{24, 80, false};
  // Result needs a value before either branch assigns one, so it starts out as an error.
  Result<SpawnedProcess> child = Error("not started");
  if (kind == Kind::Pty) {
    child = co_await spawn_pty(command, options);
  } else {
    child = co_await spawn_process(command);
  }
  // Throwing turns a failed spawn into a failed test without each caller having to check a Result.
  if (!child) throw std::runtime_error(child.error().text());
  co_return std::move(child).value();
}

// Ends the child's input: closing the pipe, or end-of-file on the terminal.
Task<void> end_input(Kind kind, SpawnedProcess& child) {
  if (kind == Kind::Pty) {
    // Byte 4 is Ctrl-D. The terminal treats it as end-of-file just when no partial line is
    // pending, so any earlier input must have ended with a newline.
    co_await write_text(child.stdin_writer, "\x04");
  } else {
    child.stdin_writer.close();
  }
}

std::string error_text(const Result<void>& result) { return result ? "ok" : result.error().text(); }

// Adapters for running operations side by side (whose results must be
// default-constructible).
Task<std::string> outcome_of(Task<Result<void>> operation) { co_return error_text(co_await std::move(operation)); }
Task<ExitCode> exit_from(Task<Result<ExitCode>> wait) { co_return exit_of(co_await std::move(wait)); }

class ChildProcessTest : public ::testing::TestWithParam<Kind> {
 protected:
  Runtime rt{2};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, ChildProcessTest, ::testing::Values(Kind::Piped, Kind::Pty),
                         [](const ::testing::TestParamInfo<Kind>& param) { return std::string(name(param.param)); });

TEST_P(ChildProcessTest, KillEndsTheChildWithoutExitCode) {
  const Kind kind = GetParam();
  struct Outcome {
    std::string first_kill;
    ExitCode exit;
    std::string second_kill;
  };
  Outcome outcome = testing::run_on(rt, [kind]() -> Task<Outcome> {
    SpawnedProcess child = co_await start(kind, "exec cat");
    Outcome out;
    out.first_kill = error_text(co_await child.process->kill());
    out.exit = exit_of(co_await child.process->wait());
    out.second_kill = error_text(co_await child.process->kill());
    co_return out;
  });
  EXPECT_EQ(outcome.first_kill, "ok");
  EXPECT_EQ(outcome.exit, std::nullopt);
  // A collected ordinary child refuses a kill; a terminal child's kill goes
  // to the process, which is gone.
  EXPECT_EQ(outcome.second_kill,
            kind == Kind::Piped ? "invalid argument: can't kill an exited process" : "No such process (os error 3)");
}

TEST_P(ChildProcessTest, KillWhileWaiting) {
  const Kind kind = GetParam();
  auto [exit, killed] = testing::run_on(rt, [kind]() -> Task<std::tuple<ExitCode, std::string>> {
    SpawnedProcess child = co_await start(kind, "exec cat");
    // Both operations run at once on the same handle, so the kill has to get through while a wait
    // may already be pending.
    co_return co_await (exit_from(child.process->wait()) && outcome_of(child.process->kill()));
  });
  EXPECT_EQ(exit, std::nullopt);
  EXPECT_EQ(killed, "ok");
}

TEST_P(ChildProcessTest, InterruptSendsTerm) {
  const Kind kind = GetParam();
  struct Case {
    const char* name;
    std::string trap;
    ExitCode expected;
  };
  // Without a trap SIGTERM ends the shell and leaves no exit code; with one, the shell handles the
  // signal and exits by itself with 7.
  const Case cases[] = {
      {"default action", "", std::nullopt},
      {"trapped", "trap 'exit 7' TERM;", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [interrupted, exit] = testing::run_on(rt, [kind, &c]() -> Task<std::pair<std::string, ExitCode>> {
      // A shell runs a trap only after its foreground command ends, but the wait builtin returns
      // as soon as a trapped signal arrives. Sleeping in the background therefore lets the trap
      // run at once.
      SpawnedProcess child = co_await start(kind, c.trap + "echo ready; while :; do sleep 1 & wait $!; done");
      // Signalling before "ready" could hit the shell before its trap is set, and the trapped case
      // would then end without a code.
      co_await read_until_seen(child.stdout_reader, "ready");
      auto sent = co_await child.process->interrupt();
      co_return std::make_pair(error_text(sent), exit_of(co_await child.process->wait()));
    });
    EXPECT_EQ(interrupted, "ok");
    EXPECT_EQ(exit, c.expected);
  }
}

TEST_P(ChildProcessTest, InterruptOfAChildIgnoringTermChangesNothing) {
  const Kind kind = GetParam();
  auto [interrupted, exit] = testing::run_on(rt, [kind]() -> Task<std::pair<std::string, ExitCode>> {
    SpawnedProcess child = co_await start(kind, "trap '' TERM; echo ready; read x; exit 5");
    co_await read_until_seen(child.stdout_reader, "ready");
    auto sent = co_await child.process->interrupt();
    // The newline completes the read, so the shell reaches exit 5 only if it outlived the signal.
    co_await write_text(child.stdin_writer, "\n");
    co_return std::make_pair(error_text(sent), exit_of(co_await child.process->wait()));
  });
  EXPECT_EQ(interrupted, "ok");
  EXPECT_EQ(exit, 5);
}

TEST_P(ChildProcessTest, CancelledWaitLosesNothingAndLaterWaitsAgree) {
  const Kind kind = GetParam();
  auto exits = testing::run_on(rt, [kind]() -> Task<std::vector<ExitCode>> {
    // There is no exec here: the shell must outlive cat to supply the 3.
    SpawnedProcess child = co_await start(kind, "cat; exit 3");
    // The child waits for input, so the timer wins and the wait is dropped.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto first = co_await (exit_from(child.process->wait()) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the right operand, the timer; index 0 would mean that the wait had finished.
    EXPECT_EQ(first.index(), 1u);
    co_await end_input(kind, child);
    std::vector<ExitCode> out;
    out.push_back(exit_of(co_await child.process->wait()));
    // The child has been collected by now, so this second wait must answer from a remembered
    // status.
    out.push_back(exit_of(co_await child.process->wait()));
    co_return out;
  });
  EXPECT_EQ(exits, (std::vector<ExitCode>{3, 3}));
}

TEST_P(ChildProcessTest, DroppedHandleNeitherSignalsNorLeavesAZombie) {
  const Kind kind = GetParam();
  auto [pid, echoed] = testing::run_on(rt, [kind]() -> Task<std::pair<pid_t, std::string>> {
    SpawnedProcess child = co_await start(kind, "read x; echo got:$x");
    // Only the handle goes away; the stream ends in child stay open and are used below.
    child.process.reset();
    // Still running: it answers.
    co_await write_text(child.stdin_writer, "ping\n");
    co_return std::make_pair(child.pid, co_await read_until_seen(child.stdout_reader, "got:ping"));
  });
  EXPECT_NE(echoed.find("got:ping"), std::string::npos) << echoed;
  // Once it has ended, nobody waiting, it is collected: the pid disappears
  // (a zombie would still accept signal 0).
  EXPECT_TRUE(testing::eventually([pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

TEST(ChildProcessMany, ConcurrentWaitsEachSeeTheirOwnChild) {
  Runtime rt{2};
  constexpr int kChildren = 16;
  auto exits = testing::run_on(rt, []() -> Task<std::vector<ExitCode>> {
    std::vector<SpawnedProcess> children;
    for (int i = 0; i < kChildren; ++i) {
      const Command command{"/bin/sh", {"-c", "exit " + std::to_string(i)}};
      auto child = co_await spawn_process(command);
      if (!child) throw std::runtime_error(child.error().text());
      children.push_back(std::move(child).value());
    }
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, exit_from(children[0].process->wait()), asio::deferred));
    std::vector<Op> waits;
    for (auto& child : children)
      waits.push_back(asio::co_spawn(executor, exit_from(child.process->wait()), asio::deferred));
    auto [order, errors, codes] = co_await asio::experimental::make_parallel_group(std::move(waits))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& error : errors) EXPECT_FALSE(error);
    co_return codes;
  });
  std::vector<ExitCode> expected;
  for (int i = 0; i < kChildren; ++i) expected.push_back(i);
  EXPECT_EQ(exits, expected);
}

}  // namespace
}  // namespace mox
