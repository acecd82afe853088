// The console and file appenders with real files: line format, console
// threshold, rotation, and a log directory that cannot be created.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logs/appender.hpp"
#include "logs/config.hpp"
#include "logs/log.hpp"
#include "logs_test_support.hpp"

namespace mox::logs {
namespace {

namespace fs = std::filesystem;
using testing::FdCapture;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;

using FileAppenderTest = testing::LogsTest;

// The local date and time of `when`, to the second, and its UTC offset, both
// made with strftime as an independent reference.
std::pair<std::string, std::string> strftime_parts(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // The date takes 19 characters and the offset 5, each plus a NUL, so both fit their buffers.
  char date[32];
  char offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(offset, sizeof offset, "%z", &tm);  // +hhmm
  std::string z(offset);
  // `%z` yields an offset without a colon while a log line has one: "+0530" is cut into "+05" and
  // "30" and joined as "+05:30".
  return {date, z.substr(0, 3) + ":" + z.substr(3, 2)};
}

TEST_F(FileAppenderTest, WritesLinesInTheLineFormat) {
  TempDir dir;
  FdCapture out(STDOUT_FILENO);
  // The system clock, as the log lines use it: time() reads a coarser clock
  // that can lag behind by a tick.
  const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Standard output is already captured here, because the ERROR record below also goes to the
  // console.
  const std::optional<ConfigError> error = configure(dir.path().string(), "info");
  LOG_INFO("server::rpc::executor", "call {} done in {} ms", 7, 12);
  LOG_ERROR("server", "bind failed");
  LOG_DEBUG("server", "not written");
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The capture ends before the first assertion, so a failure message reaches the real standard
  // output.
  out.stop();
  ASSERT_EQ(error, std::nullopt);

  const std::string text = read_file(dir.path() / "moxhaven.log");
  ASSERT_TRUE(text.ends_with("\n")) << text;
  const std::vector<std::string> lines = split_lines(text);
  // The filter "info" lets INFO and ERROR through and drops the DEBUG record, hence two lines out
  // of three calls.
  ASSERT_EQ(lines.size(), 2u) << text;

  // Groups: 1 the date to the second, 2 an optional fraction of 3, 6 or 9 digits, 3 the UTC
  // offset, 4 the level, 5 the target, 6 the message. The fraction has its own group so that group
  // 1 compares directly with the strftime text.
  const std::regex line_re(
      R"(^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d{3}|\.\d{6}|\.\d{9})?([+-]\d{2}:\d{2}) (\w+) ([^\]]+)\] (.*)$)");
  const std::pair<std::string, std::string> expected[] = {
      {"INFO server::rpc::executor", "call 7 done in 12 ms"},
      {"ERROR server", "bind failed"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
    EXPECT_EQ(m[4].str() + " " + m[5].str(), expected[i].first);
    EXPECT_EQ(m[6].str(), expected[i].second);
    // The date is local time between the two reference readings.
    const auto [date_before, offset_before] = strftime_parts(before);
    const auto [date_after, offset_after] = strftime_parts(after);
    // Dates of this fixed-width form sort as text in time order. Both bounds are inclusive, since
    // the whole test usually runs within one second.
    EXPECT_TRUE(m[1].str() >= date_before && m[1].str() <= date_after) << m[1].str();
    EXPECT_TRUE(m[3].str() == offset_before || m[3].str() == offset_after) << m[3].str();
  }
}

TEST_F(FileAppenderTest, ConsoleThresholdDependsOnTheFileAppender) {
  struct Case {
    bool with_file;
    std::optional<std::string> filter;
    std::string console_levels;  // levels seen on standard output, in order
    std::string file_levels;
  };
  // With a file the console stays at ERROR whatever the filter says; without one it shows all that
  // the filter accepts. An unset filter means ERROR in both places.
  const Case cases[] = {
      {true, std::nullopt, "ERROR", "ERROR"},
      {true, "info", "ERROR", "ERROR WARN INFO"},
      {true, "trace", "ERROR", "ERROR WARN INFO DEBUG TRACE"},
      {false, std::nullopt, "ERROR", ""},
      {false, "info", "ERROR WARN INFO", ""},
      {false, "trace", "ERROR WARN INFO DEBUG TRACE", ""},
  };
  // Collects the word between the first and second space of each log line: "[<date> WARN server]
  // w" gives "WARN". Lines that do not start with "[" are skipped, so other console output does
  // not count as a level.
  const auto levels_in = [](const std::string& text) {
    std::string out;
    for (const std::string& line : split_lines(text)) {
      const std::size_t space = line.find(' ');
      const std::size_t end = line.find(' ', space + 1);
      if (line.starts_with("[") && space != std::string::npos && end != std::string::npos) {
        out += (out.empty() ? "" : " ") + line.substr(space + 1, end - space - 1);
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.with_file ? "file, " : "no file, ") + c.filter.value_or("unset"));
    TempDir dir;
    const std::optional<std::string> logs_path =
        c.with_file ? std::optional<std::string>(dir.path().string()) : std::nullopt;
    FdCapture out(STDOUT_FILENO);
    const std::optional<ConfigError> error = configure(logs_path, c.filter);
    LOG_ERROR("server", "e");
    LOG_WARN("server", "w");
    LOG_INFO("server", "i");
    LOG_DEBUG("server", "d");
    LOG_TRACE("server", "t");
    const std::string console = out.stop();
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(levels_in(console), c.console_levels) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << "no colour when not a terminal";
    // In the cases without a file nothing creates this path, and the expected list of levels is
    // empty.
    EXPECT_EQ(levels_in(read_file(dir.path() / "moxhaven.log")), c.file_levels);
    // The next case calls configure again in the same process, so the logging state is put back
    // first, while this case's directory still exists.
    reset_for_tests();
  }
}

TEST_F(FileAppenderTest, ColoursTheConsoleOnATerminalButNeverTheFile) {
  TempDir dir;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

  // Text still in the stdio buffer must go to the real output; flushed after the dup2 it would
  // land in the pseudo-terminal.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  // The terminal is in place before configure runs, so the appender finds one whether it looks
  // during setup or at each record.
  const std::optional<ConfigError> error = configure(dir.path().string(), std::nullopt);
  LOG_ERROR("server", "disk full");
  // Flushed before the descriptor is restored, otherwise buffered record text would miss the
  // terminal.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_EQ(error, std::nullopt);

  std::string terminal;
  pollfd pfd{master, POLLIN, 0};
  // A terminal may deliver the line in pieces, so reading goes on until the message text shows up.
  // The colour codes come before it and have then arrived too. If nothing comes for two seconds
  // the loop ends and the expectations below fail instead of the test hanging. The slave stays
  // open until the loop is over, because on Linux reading the master fails once no slave is open.
  while (terminal.find("disk full") == std::string::npos && ::poll(&pfd, 1, 2000) > 0) {
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    terminal.append(buf, static_cast<std::size_t>(n));
  }
  ::close(slave);
  ::close(master);

  EXPECT_NE(terminal.find("\x1b["), std::string::npos) << terminal;
  // The reset code directly follows the level, so target and message carry no colour. The match
  // stops short of the line end, which a terminal by default turns into "\r\n".
  EXPECT_NE(terminal.find("ERROR\x1b[0m server] disk full"), std::string::npos) << terminal;
  const std::string file = read_file(dir.path() / "moxhaven.log");
  EXPECT_NE(file.find(" ERROR server] disk full\n"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

TEST_F(FileAppenderTest, ExpandsEnvReferencesAndCreatesMissingParents) {
  TempDir dir;
  ::setenv("MOX_TEST_LOGS_BASE", dir.path().c_str(), 1);
  FdCapture out(STDOUT_FILENO);
  // The variable has to be set while configure runs; it is removed only afterwards. None of a, b
  // and c exists yet.
  const std::optional<ConfigError> error = configure("$ENV{MOX_TEST_LOGS_BASE}/a/b/c", "info");
  LOG_INFO("server", "nested");
  out.stop();
  ::unsetenv("MOX_TEST_LOGS_BASE");
  ASSERT_EQ(error, std::nullopt);
  const std::string text = read_file(dir.path() / "a/b/c/moxhaven.log");
  EXPECT_TRUE(text.ends_with(" INFO server] nested\n")) << text;
}

TEST_F(FileAppenderTest, AppendsToExistingFileWhoseSizeCountsTowardRotation) {
  TempDir dir;
  // Leaves 576 bytes below 1 MiB (1048576). The two records together add about 900, so rotation
  // happens only if the size of the existing content is counted.
  const std::string old_content(1048000, 'o');
  { std::ofstream(dir.path() / "moxhaven.log", std::ios::binary) << old_content; }
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  LOG_INFO("server", "{}", std::string(400, 'a'));  // 1048000 + ~450 bytes: still below 1 MiB
  EXPECT_FALSE(fs::exists(dir.path() / "moxhaven.0.log"));
  LOG_INFO("server", "{}", std::string(400, 'b'));  // past 1 MiB

  // The record that passes the limit is still written to the old file, so both new records are
  // found behind the old content and the active file starts empty.
  const std::string rotated = read_file(dir.path() / "moxhaven.0.log");
  ASSERT_TRUE(rotated.starts_with(old_content));
  const std::vector<std::string> added = split_lines(rotated.substr(old_content.size()));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(added[0].ends_with(std::string(400, 'a')));
  EXPECT_TRUE(added[1].ends_with(std::string(400, 'b')));
  EXPECT_EQ(fs::file_size(dir.path() / "moxhaven.log"), 0u);
}

TEST_F(FileAppenderTest, RotatesAfterTheRecordThatPassesOneMebibyte) {
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  const fs::path active = dir.path() / "moxhaven.log";
  const fs::path rotated = dir.path() / "moxhaven.0.log";
  const std::string filler(1000, 'x');

  int last = -1;
  // Each record takes a little over 1000 bytes, so the limit is passed somewhat before record
  // 1000; the bound of 2000 only ends the loop if rotation never happens. The check after every
  // record makes `last` the number of the one that triggered it.
  for (int i = 0; i < 2000 && !fs::exists(rotated); ++i) {
    LOG_INFO("server", "record {:04} {}", i, filler);
    last = i;
  }
  ASSERT_TRUE(fs::exists(rotated)) << "no rotation after 2000 records";

  // Every record up to the one that passed the limit is in the rotated file,
  // that one last and in full; the file went over the limit only with it.
  const std::string text = read_file(rotated);
  const std::vector<std::string> lines = split_lines(text);
  // Numbering starts at 0, so records 0 to `last` make `last + 1` lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(last + 1));
  EXPECT_TRUE(lines.back().ends_with(fmt::format("record {:04} {}", last, filler))) << lines.back();
  EXPECT_GT(text.size(), kRotateSize);
  // Taking off the last line and its newline gives the file size before that record, which must
  // not have been over the limit yet.
  EXPECT_LE(text.size() - lines.back().size() - 1, kRotateSize);
  EXPECT_EQ(fs::file_size(active), 0u);

  LOG_INFO("server", "record {:04} next", last + 1);
  const std::vector<std::string> fresh = split_lines(read_file(active));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with(fmt::format("record {:04} next", last + 1))) << fresh[0];
  EXPECT_EQ(split_lines(read_file(rotated)).size(), lines.size()) << "rotated file unchanged";
}

TEST_F(FileAppenderTest, KeepsExactlyTenRotatedFiles) {
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  // Each record alone exceeds the limit, so each one causes a rotation.
  const std::string big(kRotateSize, 'z');
  for (int n = 1; n <= 11; ++n) LOG_INFO("server", "record {} {}", n, big);

  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  std::set<std::string> expected = {"moxhaven.log"};
  for (int i = 0; i < 10; ++i) expected.insert(fmt::format("moxhaven.{}.log", i));
  // Comparing the whole set also catches an eleventh rotated file or a leftover temporary one.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(fs::file_size(dir.path() / "moxhaven.log"), 0u);

  // moxhaven.0.log holds the newest record (11), moxhaven.9.log record 2;
  // record 1 was rotated out.
  for (int i = 0; i < 10; ++i) {
    const std::string text = read_file(dir.path() / fmt::format("moxhaven.{}.log", i));
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u) << "moxhaven." << i << ".log";
    EXPECT_NE(lines[0].find(fmt::format("] record {} z", 11 - i)), std::string::npos) << "moxhaven." << i << ".log";
  }
}

TEST_F(FileAppenderTest, RecordsFromManyThreadsStayWholeLines) {
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  constexpr int kThreads = 8;
  // The 3200 records come to roughly 0.8 MB, below the rotation size, so all of them stay in
  // moxhaven.log. Raising the counts or lengths much further would trigger a rotation and break
  // the line count below.
  constexpr int kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while earlier threads are running.
    threads.emplace_back([t] {
      // Different lengths per thread make a torn line visible.
      const std::string body(static_cast<std::size_t>(50 + 37 * t), static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) LOG_INFO("server::worker", "{} {} {}", t, i, body);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = split_lines(read_file(dir.path() / "moxhaven.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The single `\d` for the thread number holds only while there are at most ten threads.
  const std::regex line_re(R"(^\[\S+ INFO server::worker\] (\d) (\d+) ([a-z]+)$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    const int t = std::stoi(m[1].str());
    // Lines of different threads may interleave freely, but each thread's own numbers must appear
    // as 0, 1, 2 and so on. The counter per thread checks this and also reveals lost or repeated
    // records.
    EXPECT_EQ(std::stoi(m[2].str()), next[static_cast<std::size_t>(t)]++) << "records of one thread keep their order";
    EXPECT_EQ(m[3].str(), std::string(static_cast<std::size_t>(50 + 37 * t), static_cast<char>('a' + t)));
  }
}

TEST_F(FileAppenderTest, UnwritableLogsPathFallsBackToTheConsole) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain-file") << "not a directory"; }
  // A directory cannot be made below a regular file, so creation fails with ENOTDIR, which is
  // error 20 on Linux. This works for root too, unlike a directory without write permission.
  const std::string logs_path = (dir.path() / "plain-file" / "logs").string();

  FdCapture out(STDOUT_FILENO);
  const std::optional<ConfigError> error = configure(logs_path, "info");
  LOG_INFO("server", "still logging");
  LOG_DEBUG("server", "filtered");
  const std::string console = out.stop();

  // A log directory that cannot be created is not a configuration error: configure succeeds and
  // the problem appears as a console line.
  ASSERT_EQ(error, std::nullopt);
  const std::vector<std::string> lines = split_lines(console);
  ASSERT_EQ(lines.size(), 2u) << console;
  EXPECT_TRUE(lines[0].starts_with("Failed to create file appender: ")) << lines[0];
  EXPECT_NE(lines[0].find("Not a directory (os error 20)"), std::string::npos) << lines[0];
  // Without a file the console shows every level the loggers accept.
  EXPECT_TRUE(lines[1].ends_with(" INFO server] still logging")) << lines[1];
}

}  // namespace
}  // namespace mox::logs
