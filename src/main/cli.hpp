// The command line: Opts, its debug form for the start-up log line, and the
// parser with its help, version and usage-error texts. Runs on the main
// thread at start-up; pure (prints nothing itself).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rpc/uid.hpp"

namespace mox {

inline constexpr std::string_view kProgramName = "mox";

// The parsed command line.
struct Opts {
  std::uint16_t port = 0;                // --port: loopback listener port (0: any)
  std::optional<std::string> logs_path;  // --logs-path: directory of the log file
  UID instance_uid;                      // --instance: how the daemon introduces itself

  friend bool operator==(const Opts&, const Opts&) = default;
};

// Opts { port: 8080, logs_path: Some("/x"), instance_uid: abc }, or with
// logs_path: None. The path is quoted with `"`, `\` and control characters
// escaped.
std::string debug(const Opts& opts);

// The parser's request to end the process: print `out` on standard output and
// `err` on standard error, then exit with `code` (0 for --help and --version,
// 1 for a usage error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;

  friend bool operator==(const CliExit&, const CliExit&) = default;
};

using CliOutcome = std::variant<Opts, CliExit>;

// Parses the argument vector, argv[0] (the program path, ignored) included.
// Arguments are read in order and the first problem wins; --help and
// --version end the parse as soon as they are met; missing required options
// are reported once every argument has been read.
CliOutcome parse_command_line(std::span<const std::string_view> args);
CliOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace mox
