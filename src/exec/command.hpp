// The launch description of a child process (Command) and the settings of a
// pseudo-terminal child (PtyOptions), with their debug forms for log lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mox {

struct Command {
  std::string program;                     // a path, or a bare name (ordinary children only)
  std::vector<std::string> arguments;      // after the program name, in order
  std::optional<std::string> current_dir;  // absent: the daemon's own working directory
  std::map<std::string, std::string> env;  // variables to set in the child

  friend bool operator==(const Command&, const Command&) = default;
};

struct PtyOptions {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool echo = true;  // false: input echo is switched off for the child

  friend bool operator==(const PtyOptions&, const PtyOptions&) = default;
};

// Command { program: "/bin/echo", arguments: ["hi"], current_dir: None,
// env: {"A": "1"} }; texts in the quoted debug form, the directory as
// Some("...") when present.
std::string debug(const Command& command);

// PtyOptions { rows: 24, cols: 80, echo: true }
std::string debug(const PtyOptions& options);

}  // namespace mox
