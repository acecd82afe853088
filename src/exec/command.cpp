/*
 * Builds one-line log texts for launch settings, appending piece by piece and passing each string
 * through append_debug_quoted. Environment entries come out in name order because the map is
 * sorted, so equal commands give equal texts.
 */
#include "exec/command.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace mox {

std::string debug(const Command& command) {
  std::string out = "Command { program: ";
  append_debug_quoted(out, command.program);
  out += ", arguments: [";
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, command.arguments[i]);
  }
  out += "], current_dir: ";
  if (command.current_dir) {
    out += "Some(";
    append_debug_quoted(out, *command.current_dir);
    out += ')';
  } else {
    out += "None";
  }
  out += ", env: {";
  bool first = true;
  for (const auto& [name, value] : command.env) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, name);
    out += ": ";
    append_debug_quoted(out, value);
  }
  out += "} }";
  return out;
}

std::string debug(const PtyOptions& options) {
  // Doubled braces in a fmt format string print as single ones.
  return fmt::format("PtyOptions {{ rows: {}, cols: {}, echo: {} }}", options.rows, options.cols, options.echo);
}

}  // namespace mox
