// The file names whose changes the watch service never forwards: the log
// file "tolva.json.log" and its rotated, compressed copies (a name containing
// a match of the pattern tolva\d+.json.log.gz, not anchored); the daemon's
// own log files (moxhaven*.log) are not among them. The matcher is written
// out by hand instead of using a regular-expression engine: it runs for
// every event and the pattern is fixed. Pure functions, safe on any thread.
#pragma once

#include <string_view>

namespace mox {

// True when `text` contains a match of tolva\d+.json.log.gz, where each "."
// is any one character (a whole UTF-8 sequence; not a line feed) and \d an
// ASCII decimal digit.
bool contains_rotated_log_name(std::string_view text);

// True for a last path name (as UTF-8 text) that is never forwarded.
bool is_ignored_name(std::string_view name);

}  // namespace mox
