#include "exec/pty.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exec_test_util.hpp"
#include "support/daemon.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using testing::ChildEnd;
using testing::finish;
using testing::read_to_end;
using testing::read_until_seen;
using testing::write_text;

// 24 rows, 80 columns and no echo, so written input does not mix with the output under test.
const PtyOptions kNoEcho{24, 80, false};
// sh needs a PATH to find stty, as these children get no variables but the given ones.
const std::map<std::string, std::string> kSearchPath{{"PATH", "/usr/bin:/bin"}};

class SpawnPty : public ::testing::Test {
 protected:
  ChildEnd run(Command command, PtyOptions options = kNoEcho) {
    return testing::run_on(rt, [command, options]() -> Task<ChildEnd> {
      auto child = co_await spawn_pty(command, options);
      if (!child) throw std::runtime_error(child.error().text());
      EXPECT_GT(child->pid, 0);
      EXPECT_FALSE(child->stderr_reader.has_value());
      EXPECT_TRUE(child->pty.has_value());
      co_return co_await finish(*child);
    });
  }

  testing::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  Runtime rt{2};
};

TEST_F(SpawnPty, OutputGoesThroughTheTerminal) {
  std::ofstream(dir / "probe") << "#!/bin/sh\n/bin/pwd\necho err >&2\nexit 6\n";
  fs::permissions(dir / "probe", fs::perms::owner_all);
  struct Case {
    const char* name;
    Command command;
    ChildEnd expected;
  };
  const Case cases[] = {
      // The terminal turns each line feed into carriage return and line feed.
      {"echo", {"/bin/echo", {"hi"}}, {"hi\r\n", "", 0}},
      // A relative program is taken from the working directory; error
      // output shares the terminal.
      {"relative program", {"./probe", {}, dir.string()}, {dir.string() + "\r\nerr\r\n", "", 6}},
      // The environment is exactly the one given.
      {"given environment",
       {"/usr/bin/env", {}, std::nullopt, {{"A", "1"}, {"B", "two words"}}},
       {"A=1\r\nB=two words\r\n", "", 0}},
      {"empty environment", {"/usr/bin/env", {}}, {"", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnd finished = run(c.command);
    EXPECT_EQ(finished.out, c.expected.out);
    EXPECT_EQ(finished.exit, c.expected.exit);
  }
}

TEST_F(SpawnPty, ProblemsInTheChildAreReportedOnTheTerminal) {
  struct Case {
    const char* name;
    Command command;
    std::string expected;
  };
  const Case cases[] = {
      // No search path: a bare name is a path relative to the working directory.
      {"bare name", {"sh", {"-c", "true"}, "/", kSearchPath}, "Failed to execute execve for sh: Sys(ENOENT)\r\n"},
      {"missing program", {"/nonexistent/prog", {}}, "Failed to execute execve for /nonexistent/prog: Sys(ENOENT)\r\n"},
      {"directory as program", {"/", {}}, "Failed to execute execve for /: Sys(EACCES)\r\n"},
      {"nul in argument", {"/bin/echo", {std::string("a\0b", 3)}}, "String cannot contain 0 byte\r\n"},
      {"nul in variable",
       {"/bin/echo", {}, std::nullopt, {{"A", std::string("1\0", 2)}}},
       "String cannot contain 0 byte\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnd finished = run(c.command);
    EXPECT_EQ(finished.out, c.expected);
    EXPECT_EQ(finished.exit, 127);
  }
}

TEST_F(SpawnPty, MissingWorkingDirectoryFailsBeforeStarting) {
  std::string error = testing::run_on(rt, []() -> Task<std::string> {
    const Command command{"/bin/echo", {"hi"}, "/nonexistent/dir"};
    auto child = co_await spawn_pty(command, kNoEcho);
    co_return child ? std::string("started") : child.error().text();
  });
  EXPECT_EQ(error, "Path does not exist [/nonexistent/dir]");
}

TEST_F(SpawnPty, EchoOfInputFollowsTheOption) {
  struct Case {
    bool echo;
    std::string expected;
  };
  // The terminal echoes "secret\n" as "secret\r\n" at the moment it is written, before sh can
  // answer, so the order of the two lines is fixed.
  const Case cases[] = {
      {true, "secret\r\ngot:secret\r\n"},
      {false, "got:secret\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echo ? "echo on" : "echo off");
    std::string out = testing::run_on(rt, [echo = c.echo]() -> Task<std::string> {
      const Command command{"/bin/sh", {"-c", "read x; echo got:$x"}};
      const PtyOptions options{24, 80, echo};
      auto child = co_await spawn_pty(command, options);
      if (!child) throw std::runtime_error(child.error().text());
      // One line is all the shell reads before it ends, so the input need not be closed.
      co_await write_text(child->stdin_writer, "secret\n");
      co_return (co_await finish(*child)).out;
    });
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(SpawnPty, ResizeIsSeenByTheChild) {
  auto [before, after] = testing::run_on(rt, []() -> Task<std::pair<std::string, std::string>> {
    const Command command{"/bin/sh", {"-c", "stty size; read x; stty size"}, std::nullopt, kSearchPath};
    auto child = co_await spawn_pty(command, kNoEcho);
    if (!child) throw std::runtime_error(child.error().text());
    // Waits for the first size before resizing; otherwise the first stty could already see the new
    // one.
    std::string first = co_await read_until_seen(child->stdout_reader, "\n");
    auto resized = child->pty->resize(40, 120);
    EXPECT_TRUE(resized.ok()) << resized.error().text();
    // read x holds the shell until this newline, so the second stty runs after the resize.
    co_await write_text(child->stdin_writer, "\n");
    ChildEnd rest = co_await finish(*child);
    EXPECT_EQ(rest.exit, 0);
    co_return std::make_pair(first, rest.out);
  });
  EXPECT_EQ(before, "24 80\r\n");
  EXPECT_EQ(after, "40 120\r\n");
}

}  // namespace
}  // namespace mox
