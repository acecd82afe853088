// Fatal errors: the report on standard error before the hook is installed,
// the logged report with a stack trace after, and thread names.
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logs/config.hpp"
#include "logs/fatal.hpp"
#include "logs_test_support.hpp"

namespace mox::logs {
namespace {

using testing::FdCapture;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;

using FatalTest = testing::LogsTest;

std::string location_text(const std::source_location& loc) {
  // Builds the place as the reports print it, with the path shortened and then line and column,
  // such as "src/main/main.cpp:12:5".
  return fmt::format("{}:{}:{}", short_source_path(loc.file_name()), loc.line(), loc.column());
}

TEST(ShortSourcePath, StartsAtTheLastSrcDirectory) {
  // Only a complete path component named "src" counts, so "srcx" and "my-src" do not match. With
  // several the last one wins, and a path without any comes back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/work/main/src/logs/fatal.cpp", "src/logs/fatal.cpp"},
      {"/home/dev/src/moxhaven/src/rpc/executor.cpp", "src/rpc/executor.cpp"},
      {"src/main/main.cpp", "src/main/main.cpp"},
      {"/work/main/tests/logs/fatal_test.cpp", "/work/main/tests/logs/fatal_test.cpp"},
      {"/work/srcx/a.cpp", "/work/srcx/a.cpp"},
      {"/work/my-src/a.cpp", "/work/my-src/a.cpp"},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(short_source_path(file), expected) << file;
}

TEST_F(FatalTest, BeforeTheHookReportsOnStandardError) {
  struct Case {
    std::string name;  // empty: the thread never names itself
    std::string shown;
  };
  const Case cases[] = {{"", "<unnamed>"}, {"worker-3", "worker-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::source_location where;
    std::string caught;
    FdCapture err(STDERR_FILENO);
    // A new thread for each case starts without a name, whatever the test's own thread was called
    // before. The join makes it safe to read `where` and `caught` afterwards.
    std::thread([&] {
      if (!c.name.empty()) set_thread_name(c.name);
      where = std::source_location::current();
      try {
        fatal("invariant broken: 3 > 2", where);
      } catch (const FatalError& e) {
        // The exception has to be caught inside the thread, because one that leaves a thread
        // function ends the process through std::terminate.
        caught = e.message();
      }
    }).join();
    const std::string text = err.stop();
    EXPECT_EQ(caught, "invariant broken: 3 > 2");
    EXPECT_EQ(text,
              fmt::format("thread '{}' panicked at 'invariant broken: 3 > 2', {}\n", c.shown, location_text(where)));
  }
}

TEST_F(FatalTest, HookLogsReportWithStackTraceAndNothingOnStandardError) {
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), std::nullopt), std::nullopt);  // root Error
  install_fatal_hook();

  set_thread_name("fatal-test");
  // The location is stored and passed on explicitly, so the expected text names exactly the line
  // and column that the report receives.
  const std::source_location where = std::source_location::current();
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  // With the hook installed fatal still throws; the hook changes where the report goes, not how
  // control leaves the call.
  EXPECT_THROW(fatal("lock poisoned", where), FatalError);
  const std::string console = out.stop();
  const std::string stderr_text = err.stop();
  // The name was set on the thread that runs the tests and would otherwise carry over into later
  // ones.
  set_thread_name("");

  EXPECT_EQ(stderr_text, "");
  const std::string text = read_file(dir.path() / "moxhaven.log");
  const std::vector<std::string> lines = split_lines(text);
  // The head line plus at least two frames of the trace.
  ASSERT_GE(lines.size(), 3u) << text;
  const std::string head =
      fmt::format(" ERROR server::logs] thread 'fatal-test' panicked at 'lock poisoned', {}", location_text(where));
  EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(head)) << lines[0];

  // The rest of the record is the trace: one numbered frame per line, the
  // first after a single space, and the frames reach back to this test.
  const std::regex frame_re(R"(^ +\d+: .+)");
  bool reaches_test = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], frame_re)) << lines[i];
    // TestBody is the method that TEST_F generates for the test's code, so finding it shows that
    // the trace reaches the caller and that its frames carry function names.
    reaches_test = reaches_test || lines[i].find("TestBody") != std::string::npos;
  }
  EXPECT_TRUE(lines[1].starts_with(" ")) << lines[1];
  EXPECT_TRUE(reaches_test) << text;
  // With a log file the console carries errors too.
  EXPECT_NE(console.find(head), std::string::npos) << console;
}

TEST_F(FatalTest, ReportFatalLogsWithoutThrowing) {
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  install_fatal_hook();
  const std::source_location where = std::source_location::current();
  FdCapture out(STDOUT_FILENO);
  // An exception escaping this thread would end the process, so getting past the join shows that
  // report_fatal returned normally. The fresh thread also accounts for the "<unnamed>" in the
  // report.
  std::thread([&] { report_fatal("task ended by an unexpected exception", where); }).join();
  out.stop();
  const std::string text = read_file(dir.path() / "moxhaven.log");
  // The newline and space at the end of the expected text require a stack trace to follow the head
  // line here as well.
  EXPECT_NE(text.find(fmt::format(
                "ERROR server::logs] thread '<unnamed>' panicked at 'task ended by an unexpected exception', {}\n ",
                location_text(where))),
            std::string::npos)
      << text;
}

TEST_F(FatalTest, HookReportFollowsTheLogFilter) {
  TempDir dir;
  // Root Off: server::logs is not among the logged modules.
  ASSERT_EQ(configure(dir.path().string(), "server::rpc=trace"), std::nullopt);
  install_fatal_hook();
  FdCapture err(STDERR_FILENO);
  report_fatal("dropped", std::source_location::current());
  // A report that the filter drops does not fall back to standard error: once the hook is
  // installed, the log filter alone decides whether it is seen.
  EXPECT_EQ(err.stop(), "");
  EXPECT_EQ(read_file(dir.path() / "moxhaven.log"), "");
}

}  // namespace
}  // namespace mox::logs
