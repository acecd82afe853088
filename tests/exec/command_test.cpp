/*
 * Pins the exact debug() text of Command and PtyOptions, including quoting, escapes and the None
 * and Some forms of an optional directory.
 */
#include "exec/command.hpp"

#include <gtest/gtest.h>

namespace mox {
namespace {

TEST(CommandDebug, ShowsEveryFieldWithQuotedTexts) {
  struct Case {
    Command command;
    std::string expected;
  };
  // Quotes, newlines and tabs must come out as escapes, so a command stays on one line.
  const Case cases[] = {
      {{"/bin/echo", {"hi"}, std::nullopt, {}},
       R"(Command { program: "/bin/echo", arguments: ["hi"], current_dir: None, env: {} })"},
      {{"sh", {}, std::nullopt, {}}, R"(Command { program: "sh", arguments: [], current_dir: None, env: {} })"},
      {{"sh", {"-c", "echo \"x\"\n"}, "/tmp/a b", {{"A", "1"}, {"B", "tab\there"}}},
       R"(Command { program: "sh", arguments: ["-c", "echo \"x\"\n"], current_dir: Some("/tmp/a b"), )"
       R"(env: {"A": "1", "B": "tab\there"} })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.command), c.expected);
}

TEST(PtyOptionsDebug, ShowsNumbersAndFlag) {
  EXPECT_EQ(debug(PtyOptions{24, 80, true}), "PtyOptions { rows: 24, cols: 80, echo: true }");
  // 65535 is the largest 16-bit value and must print unsigned.
  EXPECT_EQ(debug(PtyOptions{0, 65535, false}), "PtyOptions { rows: 0, cols: 65535, echo: false }");
}

}  // namespace
}  // namespace mox
