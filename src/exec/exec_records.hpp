// The wire records of an exec session: Pty (the `pty` argument of "exec"),
// ProcessCommand (items of the `control` stream) and ExitStatus (the one item
// of the `termination` stream), with their JSON forms and log forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exec/child_watch.hpp"
#include "exec/command.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

// Pseudo-terminal settings as a client sends them: {"rows":R,"cols":C,
// "echo":B} (all three required) or [R, C, B].
struct Pty {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool echo = true;

  static Result<Pty> read_json(json::Element value);
  PtyOptions options() const { return PtyOptions{rows, cols, echo}; }
};

// {"type":"Kill"}, {"type":"Interrupt"} or {"type":"Resize","rows":R,"cols":C}.
struct ProcessCommand {
  enum class Kind { Kill, Interrupt, Resize };
  Kind kind = Kind::Kill;
  std::uint16_t rows = 0;  // Resize only
  std::uint16_t cols = 0;

  static Result<ProcessCommand> read_json(json::Element value);
};

// {"exitCode":N} or {"exitCode":null}: the child's exit code, absent when a
// signal ended it or its end could not be observed.
struct ExitStatus {
  ExitCode exit_code;

  void write_json(json::JsonWriter& writer) const;
  // ExitStatus { exit_code: Some(0) } / ExitStatus { exit_code: None }
  std::string debug() const;
};

// Some(3) / None
std::string debug(const ExitCode& code);

}  // namespace mox
