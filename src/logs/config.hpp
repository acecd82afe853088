// Logging configuration: the log filter read from the MOX_LOG environment
// variable, and the console and rolling-file appenders. Runs once, on the
// main thread, before any other thread exists.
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

// Configures the process-wide logger. On a configuration error nothing is
// installed and the error is returned.
std::optional<ConfigError> configure(const std::optional<std::string>& logs_path,
                                     const std::optional<std::string>& filter_value);

// Flushes the appenders (called before exit).
void flush();

}  // namespace mox::logs
