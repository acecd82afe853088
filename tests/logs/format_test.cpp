// The date of a log line: RFC 3339 local time with the shortest exact
// fraction and the UTC offset.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "logs/appender.hpp"

namespace mox::logs {
namespace {

// Takes the numbers as a person writes them and shifts them to what std::tm holds: years since
// 1900 and months from 0. The offset is in seconds east of UTC. Nothing is normalised, so a second
// of 60 stays 60.
std::tm local_time(int year, int month, int day, int hour, int minute, int second, long offset) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_gmtoff = offset;
  return tm;
}

TEST(FormatRfc3339, FractionHasTheFewestExactDigits) {
  const std::tm tm = local_time(2021, 3, 4, 12, 34, 56, 3600);
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. So
  // 100000000 gives ".100" and not ".1", and 789010000 gives ".789010", because three digits would
  // drop the 10 microseconds.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "2021-03-04T12:34:56+01:00"},
      {789000000, "2021-03-04T12:34:56.789+01:00"},
      {100000000, "2021-03-04T12:34:56.100+01:00"},
      {1000000, "2021-03-04T12:34:56.001+01:00"},
      {789012000, "2021-03-04T12:34:56.789012+01:00"},
      {1000, "2021-03-04T12:34:56.000001+01:00"},
      {789012345, "2021-03-04T12:34:56.789012345+01:00"},
      {1, "2021-03-04T12:34:56.000000001+01:00"},
      {999999999, "2021-03-04T12:34:56.999999999+01:00"},
      {789010000, "2021-03-04T12:34:56.789010+01:00"},
      {789000001, "2021-03-04T12:34:56.789000001+01:00"},
  };
  for (const auto& [nanos, expected] : cases) {
    EXPECT_EQ(format_rfc3339(tm, nanos).view(), expected) << nanos;
  }
}

TEST(FormatRfc3339, PadsFieldsAndSignsTheOffset) {
  // The offset is split into hours and minutes by its size, with the sign in front: -19800 seconds
  // become "-05:30". For -1800 the hours are zero, so the minus sign can't come from the hour
  // number. The year is padded to four digits.
  const std::pair<std::tm, std::string> cases[] = {
      {local_time(2021, 3, 4, 12, 34, 56, 0), "2021-03-04T12:34:56+00:00"},
      {local_time(2021, 3, 4, 12, 34, 56, -5 * 3600 - 30 * 60), "2021-03-04T12:34:56-05:30"},
      {local_time(2021, 3, 4, 12, 34, 56, 5 * 3600 + 45 * 60), "2021-03-04T12:34:56+05:45"},
      {local_time(2021, 3, 4, 12, 34, 56, -30 * 60), "2021-03-04T12:34:56-00:30"},
      {local_time(2021, 3, 4, 12, 34, 56, 14 * 3600), "2021-03-04T12:34:56+14:00"},
      {local_time(987, 1, 2, 3, 4, 5, 0), "0987-01-02T03:04:05+00:00"},
      {local_time(1999, 12, 31, 23, 59, 60, 0), "1999-12-31T23:59:60+00:00"},  // leap second
  };
  // With zero nanoseconds there is no fraction, so the offset follows the seconds directly.
  for (const auto& [tm, expected] : cases) EXPECT_EQ(format_rfc3339(tm, 0).view(), expected);
}

TEST(AppendLine, PlainAndColouredLevels) {
  // The whole plain line is compared, including the newline that append_line() adds itself.
  fmt::memory_buffer plain;
  append_line(plain, "2021-03-04T12:34:56+01:00", Level::Warn, "server::rpc", "slow call", false);
  EXPECT_EQ(fmt::to_string(plain), "[2021-03-04T12:34:56+01:00 WARN server::rpc] slow call\n");

  // Every level has its name and, on a terminal, is wrapped in a colour that
  // is reset before the target.
  const std::pair<Level, std::string> names[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : names) {
    fmt::memory_buffer coloured;
    append_line(coloured, "D", level, "t", "m", true);
    const std::string line = fmt::to_string(coloured);
    // Checks that an escape sequence starts directly before the level but leaves the colour open,
    // so colours can change without touching this test.
    ASSERT_TRUE(line.starts_with("[D \x1b[")) << line;
    // For Warn the line must end in the name, the reset and then the target and message, so
    // neither of those is coloured.
    EXPECT_TRUE(line.ends_with(name + "\x1b[0m t] m\n")) << line;
  }
}

}  // namespace
}  // namespace mox::logs
