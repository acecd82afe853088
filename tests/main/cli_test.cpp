#include "main/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mox {
namespace {

// ReportsUsageErrors appends this to each expected error. It begins with two newlines, so the
// texts in that table end without one.
const std::string kUsageTail =
    "\n\nUSAGE:\n    mox [OPTIONS] --instance <instance-uid> --port <port>\n\n"
    "For more information try --help\n";

// Compared byte for byte, including the spaces that end the --logs-path and --port lines. An
// editor that strips trailing spaces would break the help cases.
const std::string kHelp =
    "mox 0.1.0\n"
    "\n"
    "USAGE:\n"
    "    mox [OPTIONS] --instance <instance-uid> --port <port>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "        --instance <instance-uid>    How mox will introduce himself\n"
    "        --logs-path <logs-path>      \n"
    "        --port <port>                \n";

const std::string kVersion = "mox 0.1.0\n";

// A 36-character identifier, the longest accepted.
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// Takes args by value, so putting the program name in front leaves the caller's table unchanged.
// The tables therefore list just what a user types after the command.
CliOutcome parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "/usr/local/bin/mox");
  // The vector dies when this returns, so the outcome must not refer to it.
  return parse_command_line(std::span<const std::string_view>(args));
}

// One accepted command line and the text that debug() must give for the parsed Opts.
struct GoodCase {
  std::vector<std::string_view> args;
  std::string debug;
};

TEST(CommandLine, AcceptsValidArguments) {
  const std::vector<GoodCase> cases = {
      {{"--port", "8080", "--instance", "abc"}, "Opts { port: 8080, logs_path: None, instance_uid: abc }"},
      {{"--instance", "abc", "--port", "+8080"}, "Opts { port: 8080, logs_path: None, instance_uid: abc }"},
      {{"--port=0", "--instance=abc"}, "Opts { port: 0, logs_path: None, instance_uid: abc }"},
      {{"--port", "65535", "--instance", kUuid, "--logs-path", "/var/log/mox"},
       "Opts { port: 65535, logs_path: Some(\"/var/log/mox\"), instance_uid: " + kUuid + " }"},
      {{"--port", "00080", "--instance", "", "--logs-path="},
       "Opts { port: 80, logs_path: Some(\"\"), instance_uid:  }"},
      // A lone "-" is a value, not a flag.
      {{"--logs-path", "-", "--port", "1", "--instance", "x"},
       "Opts { port: 1, logs_path: Some(\"-\"), instance_uid: x }"},
      // After '=' anything is the value, even a leading '-' or another '='.
      {{"--logs-path=-x=y", "--port", "1", "--instance", "x"},
       "Opts { port: 1, logs_path: Some(\"-x=y\"), instance_uid: x }"},
      {{"--logs-path", "a \"quoted\" C:\\dir\n", "--port", "1", "--instance", "x"},
       "Opts { port: 1, logs_path: Some(\"a \\\"quoted\\\" C:\\\\dir\\n\"), instance_uid: x }"},
  };
  for (const GoodCase& c : cases) {
    CliOutcome outcome = parse(c.args);
    const Opts* opts = std::get_if<Opts>(&outcome);
    ASSERT_NE(opts, nullptr) << c.debug << "\n" << std::get<CliExit>(outcome).err;
    EXPECT_EQ(debug(*opts), c.debug);
  }
}

// Reads the fields themselves, so that a mistake in debug() cannot hide a wrong value from the
// table above.
TEST(CommandLine, FillsOptsFields) {
  CliOutcome outcome = parse({"--port", "+443", "--instance", "me", "--logs-path", "/l"});
  ASSERT_TRUE(std::holds_alternative<Opts>(outcome));
  const Opts& opts = std::get<Opts>(outcome);
  EXPECT_EQ(opts.port, 443);
  EXPECT_EQ(opts.logs_path, std::optional<std::string>("/l"));
  EXPECT_EQ(opts.instance_uid, *UID::parse("me"));
}

struct BadCase {
  std::vector<std::string_view> args;
  std::string error;  // the stderr text before the usage tail
};

TEST(CommandLine, ReportsUsageErrors) {
  const std::string port_invalid = "error: Invalid value for '--port <port>': ";
  const std::string too_long = kUuid + "0";
  const std::vector<BadCase> cases = {
      {{"--port", "65536", "--instance", "a"}, port_invalid + "number too large to fit in target type"},
      {{"--port", "99999999999999999999999", "--instance", "a"},
       port_invalid + "number too large to fit in target type"},
      // Overflow is met before the bad digit, as the digits are read in order.
      {{"--port", "655350x", "--instance", "a"}, port_invalid + "number too large to fit in target type"},
      {{"--port=-1", "--instance", "a"}, port_invalid + "invalid digit found in string"},
      {{"--port", "8o", "--instance", "a"}, port_invalid + "invalid digit found in string"},
      {{"--port", " 80", "--instance", "a"}, port_invalid + "invalid digit found in string"},
      {{"--port", "++1", "--instance", "a"}, port_invalid + "invalid digit found in string"},
      {{"--port", "-", "--instance", "a"}, port_invalid + "invalid digit found in string"},
      {{"--port", "", "--instance", "a"}, port_invalid + "cannot parse integer from empty string"},
      {{"--port=", "--instance", "a"}, port_invalid + "cannot parse integer from empty string"},
      {{"--port", "+", "--instance", "a"}, port_invalid + "cannot parse integer from empty string"},
      {{"--port", "1", "--instance", too_long},
       "error: Invalid value for '--instance <instance-uid>': Invalid UID format \"" + too_long +
           "\": UID should be at most 36 characters long"},
      {{"--port", "1", "--instance=\xc3\xa9t\xc3\xa9"},
       "error: Invalid value for '--instance <instance-uid>': Invalid UID format "
       "\"\xc3\xa9t\xc3\xa9\": UID should be ASCII string"},
      {{},
       "error: The following required arguments were not provided:\n"
       "    --instance <instance-uid>\n    --port <port>"},
      {{"--port", "1"},
       "error: The following required arguments were not provided:\n"
       "    --instance <instance-uid>"},
      {{"--logs-path", "/l", "--instance", "a"},
       "error: The following required arguments were not provided:\n    --port <port>"},
      {{"--port", "1", "--instance", "a", "--foo"},
       "error: Found argument '--foo' which wasn't expected, or isn't valid in this context"},
      {{"--foo=bar", "--port", "1", "--instance", "a"},
       "error: Found argument '--foo' which wasn't expected, or isn't valid in this context"},
      {{"-p", "1"}, "error: Found argument '-p' which wasn't expected, or isn't valid in this context"},
      {{"--port", "1", "--instance", "a", "extra"},
       "error: Found argument 'extra' which wasn't expected, or isn't valid in this context"},
      {{"-", "--port", "1", "--instance", "a"},
       "error: Found argument '-' which wasn't expected, or isn't valid in this context"},
      {{"--port", "1", "--instance", "a", "--", "--help"},
       "error: Found argument '--help' which wasn't expected, or isn't valid in this context"},
      {{"--port", "1", "--instance", "a", "--port", "2"},
       "error: The argument '--port <port>' was provided more than once, but cannot be used "
       "multiple times"},
      {{"--logs-path=a", "--logs-path", "a", "--port", "1", "--instance", "a"},
       "error: The argument '--logs-path <logs-path>' was provided more than once, but cannot be "
       "used multiple times"},
      {{"--instance", "a", "--port"}, "error: The argument '--port <port>' requires a value but none was supplied"},
      {{"--port", "-1", "--instance", "a"},
       "error: The argument '--port <port>' requires a value but none was supplied"},
      {{"--instance", "--port", "1"},
       "error: The argument '--instance <instance-uid>' requires a value but none was supplied"},
      // The first problem in argument order wins.
      {{"--port", "x", "--foo", "--instance", too_long}, port_invalid + "invalid digit found in string"},
      {{"--foo", "--port", "x"}, "error: Found argument '--foo' which wasn't expected, or isn't valid in this context"},
      {{"--port", "x", "--help"}, port_invalid + "invalid digit found in string"},
      {{"--port", "--help"}, "error: The argument '--port <port>' requires a value but none was supplied"},
  };
  for (const BadCase& c : cases) {
    CliOutcome outcome = parse(c.args);
    const CliExit* exit = std::get_if<CliExit>(&outcome);
    ASSERT_NE(exit, nullptr) << c.error;
    EXPECT_EQ(exit->code, 1) << c.error;
    EXPECT_EQ(exit->out, "") << c.error;
    EXPECT_EQ(exit->err, c.error + kUsageTail);
  }
}

// Arguments that end in an exit with code 0, with out as the expected text and nothing in err.
struct InfoCase {
  std::vector<std::string_view> args;
  std::string out;
};

// Parsing stops at the first help or version flag, including inside a bundle: "-hV" gives the help
// and "-Vh" the version. The repeated --instance after -V is thus not reported. The opposite order
// is in ReportsUsageErrors, where "--port x --help" fails on the port.
TEST(CommandLine, HelpAndVersionWinWhereTheyAppear) {
  const std::vector<InfoCase> cases = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--version"}, kVersion},
      {{"-V"}, kVersion},
      {{"-hV"}, kHelp},
      {{"-Vh"}, kVersion},
      // Seen before the later problems, and despite missing options.
      {{"--port", "1", "--help", "--port", "x", "--foo"}, kHelp},
      {{"--instance", "a", "-V", "--instance", "a"}, kVersion},
      {{"--version", "--help"}, kVersion},
  };
  for (const InfoCase& c : cases) {
    CliOutcome outcome = parse(c.args);
    const CliExit* exit = std::get_if<CliExit>(&outcome);
    ASSERT_NE(exit, nullptr) << c.args.size();
    // The extra parentheses keep the commas of the braced list from being taken as separators of
    // macro arguments.
    EXPECT_EQ(*exit, (CliExit{0, c.out, ""}));
  }
}

// The program name is itself "--port". Were it parsed, the second "--port" would stand where its
// value belongs and the result would be a usage error, so getting port 7 proves that argv[0] was
// skipped.
TEST(CommandLine, ArgcArgvOverloadSkipsProgramName) {
  const char* argv[] = {"--port", "--port", "7", "--instance", "i"};
  // The count includes the program name, as argc does.
  CliOutcome outcome = parse_command_line(5, argv);
  ASSERT_TRUE(std::holds_alternative<Opts>(outcome));
  EXPECT_EQ(debug(std::get<Opts>(outcome)), "Opts { port: 7, logs_path: None, instance_uid: i }");
}

}  // namespace
}  // namespace mox
