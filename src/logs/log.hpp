// The process-wide logger: levels, per-target filtering and the LOG_* macros.
// Configured once at start-up (logs/config.hpp); safe to use from any thread.
// A disabled record costs one relaxed atomic load and a comparison: the
// arguments are neither evaluated nor formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace mox::logs {

// Level filters in increasing verbosity; a record's level is never Off.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
// The most verbose level any logger accepts; Off before configuration.
extern std::atomic<std::uint8_t> g_max_level;
}  // namespace detail

inline bool maybe_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Full check: the level of the most specific logger covering `target`.
bool enabled(Level level, std::string_view target);

// Writes one record to the configured appenders. Call only after `enabled`.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace mox::logs

#define MOX_LOG(level, target, ...)                                                     \
  do {                                                                                  \
    if (::mox::logs::maybe_enabled(level) && ::mox::logs::enabled(level, target))       \
      ::mox::logs::write(level, target, ::fmt::format(__VA_ARGS__));                    \
  } while (0)

#define LOG_ERROR(target, ...) MOX_LOG(::mox::logs::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) MOX_LOG(::mox::logs::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) MOX_LOG(::mox::logs::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) MOX_LOG(::mox::logs::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) MOX_LOG(::mox::logs::Level::Trace, target, __VA_ARGS__)
