// Logging configuration: the log filter read from the MOX_LOG environment
// variable, and the console and rolling-file appenders. The daemon configures
// once, on the main thread, before any other thread exists; a replacement
// configuration (tests) is safe while other threads log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log.hpp"
#include "util/error.hpp"

namespace mox::logs {

inline constexpr const char* kFilterVariable = "MOX_LOG";

// What the filter variable says: the root level and one level per module path.
struct LogFilter {
  Level default_level = Level::Error;
  std::map<std::string, Level> module_levels;
};

// A configuration error; `debug()` gives the form shown in the fatal error,
// for example InvalidLogLevel("verbose").
struct ConfigError {
  enum class Kind { InvalidLogLevel, InvalidDirective, ConfigError };
  Kind kind;
  std::string value;
  std::string debug() const;
  bool operator==(const ConfigError&) const = default;
};

// "error".."trace" in any case; anything else (including "off" and "") is
// InvalidLogLevel with the lower-cased text.
std::optional<Level> parse_level(std::string_view text);

// Reads the filter variable's value (nullopt when absent or not UTF-8).
// Returns the filter, or the error as a value.
struct FilterOrError {
  std::optional<LogFilter> filter;
  std::optional<ConfigError> error;
};
FilterOrError parse_filter(std::optional<std::string_view> value);

// The value of the filter variable; nullopt when it is unset or not valid
// UTF-8 (both count as absent).
std::optional<std::string> read_filter_variable();

// Replaces every $ENV{NAME} in `path` with the value of environment variable
// NAME. A reference to an unset variable is left as it is, so that a missing
// variable shows in the path instead of silently moving the log elsewhere.
std::string expand_env_references(std::string_view path);

// Configures the process-wide logger: console appender on standard output
// and, when `logs_path` is given, the rolling file appender in that
// directory. If the file appender cannot be created, "Failed to create file
// appender: {}" is printed on standard output and logging goes on without
// it. On a configuration error nothing is installed and the error is
// returned. A later call replaces the previous configuration (the daemon
// configures once; tests configure many times).
std::optional<ConfigError> configure(const std::optional<std::string>& logs_path,
                                     const std::optional<std::string>& filter_value);

// Removes the configuration: every record is dropped again, as before the
// first configure(). For tests that must leave no logger behind.
void reset_for_tests();

// Flushes the appenders (called before exit).
void flush();

}  // namespace mox::logs
