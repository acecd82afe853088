// The process-wide logger: levels, per-target filtering and the LOG_* macros.
// Configured once at start-up (logs/config.hpp); safe to use from any thread.
// A disabled record costs one relaxed atomic load and a comparison: the
// arguments are neither evaluated nor formatted.
//
// The arguments of a record carry text from outside the daemon (client
// frames, paths, file names, child output), so the LOG_* macros escape their
// control characters (bytes 0x00-0x1f and 0x7f): "\n", "\r" and "\t" as those
// two characters, any other as "\x" and two lower-case hex digits. Otherwise
// a client could end a line inside an argument and forge a record of its own
// after it, or send terminal control sequences to whoever reads the console.
// The format string is the system's own text and is copied as it is, line
// breaks included. Per argument:
//   - text (std::string, std::string_view, C strings, char arrays) is escaped
//     straight into the record, without a copy; a text without control
//     characters is appended in one piece;
//   - numbers, bool and non-text pointers are formatted as fmt formats them
//     (they cannot hold a control character);
//   - any other value whose type has its own fmt formatter (char included)
//     is formatted into a small stack buffer, and that is escaped.
// Format options (width, fill, precision...) apply as fmt applies them; with
// options, a text is formatted first and the result escaped, so padding
// counts the text's own characters and a precision never cuts an escape
// sequence apart. Format strings are checked at compile time against the
// arguments, as fmt::format checks them. Records are formatted into a stack
// buffer: a record of up to 512 bytes costs no allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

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
// `message` is written as it is: escaping is the LOG_* macros' work.
void write(Level level, std::string_view target, std::string_view message);

// Bounds how often one log statement writes: the first kBurst records of
// every kWindow, then nothing until the next window, whose first record is
// preceded by a line saying how many were left out. For the records that a
// client's messages cause, so that no client can fill the disk through the
// log. Thread-safe.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kBurst = 20;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);

  // Whether a record may be written at `now`; `left_out` is set to the
  // records refused since the last one admitted.
  bool admit(Clock::time_point now, std::uint64_t& left_out);

 private:
  std::mutex mutex_;
  Clock::time_point window_start_{};
  unsigned in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

namespace detail {

// Text argument of a record, escaped when formatted.
struct EscapedText {
  std::string_view text;
};

// Any other argument whose type has its own fmt formatter: formatted by that
// formatter, then escaped.
template <typename T>
struct Escaped {
  const T& value;
};

// Appends `text` to the context's output with its control characters
// escaped; a text without any is appended in one piece.
fmt::appender write_escaped(std::string_view text, fmt::format_context& ctx);

// Formats the record into a stack buffer (the heap only for long records)
// and writes it.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <typename D>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<D>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>;

template <typename D>
inline constexpr bool kIsCharArray =
    std::is_array_v<D>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>;

template <typename D>
inline constexpr bool kIsStringType =
    std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> || std::is_same_v<D, fmt::string_view>;

// Values that cannot carry a control character as fmt formats them: numbers,
// bool, pointers other than C strings, nullptr.
template <typename D>
inline constexpr bool kIsPassedThrough = (std::is_arithmetic_v<D> && !std::is_same_v<D, char>) ||
                                         (std::is_pointer_v<D> && !kIsCharPointer<D>) || std::is_null_pointer_v<D>;

// What a record's argument becomes: EscapedText for text, the value itself
// for what is passed through, Escaped<D> for a type with its own formatter.
// Anything else (an unscoped enumeration formatted as its number, a type fmt
// cannot format at all) is handed to fmt unchanged, as fmt::format would
// take it.
template <typename T>
decltype(auto) escape(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (kIsCharArray<D>) {
    // Up to the first NUL, never past the array.
    const std::string_view whole(value, std::extent_v<D>);
    return EscapedText{whole.substr(0, whole.find('\0'))};
  } else if constexpr (kIsCharPointer<D>) {
    // A null pointer shows as "(null)" where fmt would throw.
    return EscapedText{value != nullptr ? std::string_view(value) : std::string_view("(null)")};
  } else if constexpr (kIsStringType<D>) {
    return EscapedText{std::string_view(value.data(), value.size())};
  } else if constexpr (kIsPassedThrough<D>) {
    return D(value);
  } else if constexpr (fmt::has_formatter<D, fmt::format_context>::value) {
    return Escaped<D>{value};
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return EscapedText{std::string_view(value)};
  } else {
    return (value);
  }
}

template <typename T>
using escaped_t = std::remove_cvref_t<decltype(escape(std::declval<const std::remove_reference_t<T>&>()))>;

template <typename... Wrapped>
void write_wrapped(Level level, std::string_view target, fmt::string_view format, const Wrapped&... wrapped) {
  vwrite(level, target, format, fmt::make_format_args(wrapped...));
}

}  // namespace detail

// Formats a record with every argument escaped and writes it. Called by the
// LOG_* macros once the record is known to be enabled.
template <typename... Args>
void log_record(Level level, std::string_view target, fmt::format_string<detail::escaped_t<Args>...> format,
                Args&&... args) {
  detail::write_wrapped(level, target, fmt::string_view(format), detail::escape(args)...);
}

}  // namespace mox::logs

// Text: without format options ("{}") escaped straight into the record;
// with options (width, precision, alignment) formatted as text first and the
// result escaped, so that a precision never cuts an escape sequence apart.
template <>
struct fmt::formatter<mox::logs::detail::EscapedText> {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it == ctx.end() || *it == '}') return it;
    plain_ = false;
    return inner_.parse(ctx);
  }

  auto format(const mox::logs::detail::EscapedText& arg, fmt::format_context& ctx) const -> fmt::appender {
    if (plain_) return mox::logs::detail::write_escaped(arg.text, ctx);
    fmt::basic_memory_buffer<char, 256> buf;
    fmt::format_context inner(fmt::appender(buf), ctx.args(), ctx.locale());
    inner_.format(fmt::string_view(arg.text.data(), arg.text.size()), inner);
    return mox::logs::detail::write_escaped(std::string_view(buf.data(), buf.size()), ctx);
  }

 private:
  fmt::formatter<fmt::string_view> inner_;
  bool plain_ = true;
};

// A value with its own formatter: formatted by it (format options included) into a
// small stack buffer, then escaped.
template <typename T>
struct fmt::formatter<mox::logs::detail::Escaped<T>> {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
    return inner_.parse(ctx);
  }

  auto format(const mox::logs::detail::Escaped<T>& arg, fmt::format_context& ctx) const -> fmt::appender {
    fmt::basic_memory_buffer<char, 256> buf;
    fmt::format_context inner(fmt::appender(buf), ctx.args(), ctx.locale());
    // A copy of the parsed formatter: some formatters' format() is not const.
    fmt::formatter<T> parsed = inner_;
    inner.advance_to(parsed.format(arg.value, inner));
    return mox::logs::detail::write_escaped(std::string_view(buf.data(), buf.size()), ctx);
  }

 private:
  fmt::formatter<T> inner_;
};

#define MOX_LOG(level, target, ...)                                               \
  do {                                                                            \
    if (::mox::logs::maybe_enabled(level) && ::mox::logs::enabled(level, target)) \
      ::mox::logs::log_record(level, target, __VA_ARGS__);                        \
  } while (0)

// MOX_LOG bounded by a Limiter of its own (one per statement).
#define MOX_LOG_LIMITED(level, target, ...)                                                                  \
  do {                                                                                                       \
    if (::mox::logs::maybe_enabled(level) && ::mox::logs::enabled(level, target)) {                          \
      static ::mox::logs::Limiter mox_limiter;                                                               \
      std::uint64_t mox_left_out = 0;                                                                        \
      if (mox_limiter.admit(::mox::logs::Limiter::Clock::now(), mox_left_out)) {                             \
        if (mox_left_out > 0)                                                                                \
          ::mox::logs::log_record(level, target, "{} more lines like the next were left out", mox_left_out); \
        ::mox::logs::log_record(level, target, __VA_ARGS__);                                                 \
      }                                                                                                      \
    }                                                                                                        \
  } while (0)

#define LOG_ERROR(target, ...) MOX_LOG(::mox::logs::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) MOX_LOG(::mox::logs::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) MOX_LOG(::mox::logs::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) MOX_LOG(::mox::logs::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) MOX_LOG(::mox::logs::Level::Trace, target, __VA_ARGS__)
// For records a client's messages cause (see Limiter).
#define LOG_ERROR_LIMITED(target, ...) MOX_LOG_LIMITED(::mox::logs::Level::Error, target, __VA_ARGS__)
#define LOG_WARN_LIMITED(target, ...) MOX_LOG_LIMITED(::mox::logs::Level::Warn, target, __VA_ARGS__)
