// Control characters in the arguments of a record: escaped, so that outside
// text can never end a log line or start a forged one; the format string's
// own text, numbers and format options are unchanged. Every record is read back
// from a real log file.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logs/config.hpp"
#include "logs/log.hpp"
#include "logs_test_support.hpp"

namespace mox::logs::escape_test {
// A type with its own formatter, which may produce any text.
struct Shown {
  std::string text;
};
}  // namespace mox::logs::escape_test

template <>
struct fmt::formatter<mox::logs::escape_test::Shown> : fmt::formatter<std::string_view> {
  auto format(const mox::logs::escape_test::Shown& shown, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(shown.text, ctx);
  }
};

namespace mox::logs {
namespace {

using escape_test::Shown;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;

using LogEscaping = testing::LogsTest;

// The message part of a line: everything after the first "] " (the date,
// level and target hold none).
std::string message_of(const std::string& line) {
  const std::size_t end = line.find("] ");
  return end == std::string::npos ? "<no message in: " + line + ">" : line.substr(end + 2);
}

TEST_F(LogEscaping, ArgumentsAreEscapedAndEachRecordIsOneLine) {
  struct Case {
    std::string name;
    std::function<void()> log;
    std::vector<std::string> messages;  // the lines of the record, message part only
  };
  const char c_string[] = "c\nstring";
  const char* const pointer = "p\rq";
  const char* const null_pointer = nullptr;
  char array[16] = "ar\tray";  // a NUL ends the text, not the array
  const Case cases[] = {
      {"newline forging a record",
       [] { LOG_INFO("server", "got {}", std::string("a\n[2026-01-02T03:04:05+00:00 ERROR server] forged")); },
       {R"(got a\n[2026-01-02T03:04:05+00:00 ERROR server] forged)"}},
      {"carriage return", [] { LOG_INFO("server", "{}", std::string("a\rb")); }, {R"(a\rb)"}},
      {"tab", [] { LOG_INFO("server", "{}", std::string("a\tb")); }, {R"(a\tb)"}},
      {"escape", [] { LOG_INFO("server", "{}", std::string("\x1b[31mred")); }, {R"(\x1b[31mred)"}},
      {"NUL", [] { LOG_INFO("server", "{}", std::string("a\0b", 3)); }, {R"(a\x00b)"}},
      {"DEL and the ends of the range",
       [] { LOG_INFO("server", "{}", std::string("\x7f\x01\x1f")); },
       {R"(\x7f\x01\x1f)"}},
      {"plain text untouched",
       [] { LOG_INFO("server", "{}", std::string("plain text: /home/u/\xC3\xA9t\xC3\xA9 {braces} ~\x7e \xff")); },
       {"plain text: /home/u/\xC3\xA9t\xC3\xA9 {braces} ~~ \xff"}},
      {"string_view", [] { LOG_INFO("server", "[{}]", std::string_view("x\ny").substr(0, 3)); }, {R"([x\ny])"}},
      {"char array", [&] { LOG_INFO("server", "{}", c_string); }, {R"(c\nstring)"}},
      {"C string", [&] { LOG_INFO("server", "{}", pointer); }, {R"(p\rq)"}},
      {"mutable char array", [&] { LOG_INFO("server", "{}", array); }, {R"(ar\tray)"}},
      {"null C string", [&] { LOG_INFO("server", "{}", null_pointer); }, {"(null)"}},
      {"string literal", [] { LOG_INFO("server", "{}", "lit\neral"); }, {R"(lit\neral)"}},
      {"numbers and their format options",
       [] { LOG_INFO("server", "{} {:04} {:x} {:.1f} {} {:>3}", 42, 7, 255u, 2.5, true, -1L); },
       {"42 0007 ff 2.5 true  -1"}},
      {"char", [] { LOG_INFO("server", "{}{}", 'x', '\n'); }, {R"(x\n)"}},
      {"char as a number", [] { LOG_INFO("server", "{:d}", '\n'); }, {"10"}},
      {"formatted type", [] { LOG_INFO("server", "{}", Shown{"(1, 2)"}); }, {"(1, 2)"}},
      {"formatted type with a newline", [] { LOG_INFO("server", "{}", Shown{"x\ny"}); }, {R"(x\ny)"}},
      {"formatted type with a width", [] { LOG_INFO("server", "<{:>5}>", Shown{"a\tb"}); }, {R"(<  a\tb>)"}},
      {"text with a width", [] { LOG_INFO("server", "<{:>6}>", std::string("a\tb")); }, {R"(<   a\tb>)"}},
      // The precision cuts the text, never an escape sequence.
      {"text with a precision", [] { LOG_INFO("server", "<{:.3}>", std::string("ab\ncd")); }, {R"(<ab\n>)"}},
      {"dynamic width", [] { LOG_INFO("server", "<{:>{}}>", std::string("\t"), 4); }, {R"(<   \t>)"}},
      // The format string is the system's own: its line breaks stay.
      {"line breaks of the format string",
       [] { LOG_INFO("server", "head:\n response: {},\n error: {}", std::string("x\ny"), 5); },
       {"head:", R"( response: x\ny,)", " error: 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
    c.log();
    const std::string text = read_file(dir.path() / "moxhaven.log");
    reset_for_tests();
    ASSERT_TRUE(text.ends_with("\n")) << text;
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), c.messages.size()) << text;
    EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
    EXPECT_EQ(message_of(lines[0]), c.messages[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.messages[i]);
  }
}

// Every control byte, and its neighbours that are not control bytes, at every
// offset of a 40-byte text: the scan reads sixteen bytes at a time, then the
// rest one by one.
TEST_F(LogEscaping, EveryControlByteAtEveryOffset) {
  const auto expected_form = [](unsigned char c) -> std::string {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", c);
    return std::string(1, static_cast<char>(c));
  };
  std::vector<unsigned char> bytes;
  for (unsigned c = 0; c < 0x20; ++c) bytes.push_back(static_cast<unsigned char>(c));
  for (unsigned c : {0x20u, 0x21u, 0x5fu, 0x7eu, 0x7fu, 0x80u, 0x9fu, 0xa0u, 0xffu}) {
    bytes.push_back(static_cast<unsigned char>(c));
  }

  constexpr std::size_t kLength = 40;
  TempDir dir;
  ASSERT_EQ(configure(dir.path().string(), "info"), std::nullopt);
  std::vector<std::string> expected;
  for (const unsigned char c : bytes) {
    for (std::size_t offset = 0; offset < kLength; ++offset) {
      std::string text(offset, 'a');
      text += static_cast<char>(c);
      text += std::string(kLength - 1 - offset, 'b');
      LOG_INFO("server", "{}", text);
      expected.push_back(std::string(offset, 'a') + expected_form(c) + std::string(kLength - 1 - offset, 'b'));
    }
  }
  const std::vector<std::string> lines = split_lines(read_file(dir.path() / "moxhaven.log"));
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(message_of(lines[i]), expected[i])
        << "byte " << static_cast<int>(bytes[i / kLength]) << " at " << i % kLength;
  }
}

}  // namespace
}  // namespace mox::logs
