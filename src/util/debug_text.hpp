// The quoted debug form of a text used in log lines and debug listings:
// double quotes; backslash escapes for quote, backslash, \0, \t, \r and \n;
// other control characters (C0, DEL and C1) as \u{hex}; everything else as
// it is.
#pragma once

#include <string>
#include <string_view>

namespace mox {

void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace mox
