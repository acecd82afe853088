// Logging configuration: reading the MOX_LOG filter, validating module paths
// and assembling the appenders into the process-wide logger.
//
// Writer choice: the appenders (logs/appender.cpp) are a small writer of our
// own on fmt, not spdlog sinks. What the daemon needs from a logging library
// is only a locked sink; everything else would have been customised away:
// the RFC 3339 date with 0/3/6/9 fraction digits (a custom pattern flag that
// must call localtime_r itself), the upper-case level names (a second flag),
// per-target filtering (our own lookup), and the fixed-window roller (a custom
// base_sink over a file helper that reports failures by throwing, where this
// code keeps errors as values). The own writer formats a line into a reused
// buffer and hands it to the file with a single write(2), so a record is
// complete in the file as soon as write() returns, and it needs no pattern
// interpretation per record.

#include "logs/config.hpp"

#include "util/debug_text.hpp"

#include <wctype.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "logs/appender.hpp"
#include "logs/state.hpp"

namespace mox::logs {

namespace {

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`. Rejects overlong
// forms, surrogates and values above U+10FFFF; nullopt leaves `i` unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!decode_utf8(text, i)) return false;
  }
  return true;
}

void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower-cases text for the InvalidLogLevel message. Non-ASCII letters are
// lowered through the C.UTF-8 locale (one-to-one mappings), except U+0130
// (capital I with dot above), whose lower case is "i" followed by a combining
// dot; bytes that are not valid UTF-8 are kept as they are.
std::string lower_case(std::string_view text) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    const std::optional<char32_t> cp = decode_utf8(text, i);
    if (!cp) {
      out += c;
      ++i;
      continue;
    }
    char32_t lowered = *cp;
    if (*cp == 0x130) {
      out += 'i';
      lowered = 0x307;
    } else if (utf8_locale != locale_t{}) {
      lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*cp), utf8_locale));
    }
    encode_utf8(out, lowered);
  }
  return out;
}

ConfigError invalid_level(std::string_view text) {
  return ConfigError{ConfigError::Kind::InvalidLogLevel, lower_case(text)};
}

// Calls `each` with every piece of `text` between `separator`s; an empty
// text is one empty piece.
template <class F>
void split(std::string_view text, char separator, F&& each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

// Why a module path cannot name a logger, or nullopt when it can. Paths are
// segments separated by "::".
std::optional<std::string_view> module_path_problem(std::string_view path) {
  if (path.empty()) return "the path is empty";
  if (path.back() == ':') return "the path ends with a colon";
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != ':') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < path.size() && path[i] == ':') ++run, ++i;
    if (run == 1) return "a single colon is not a segment separator, '::' is";
    if (run >= 3) return "three or more colons in a row";
  }
  return std::nullopt;
}

}  // namespace

std::string ConfigError::debug() const {
  std::string_view name;
  switch (kind) {
    case Kind::InvalidLogLevel:
      name = "InvalidLogLevel";
      break;
    case Kind::InvalidDirective:
      name = "InvalidDirective";
      break;
    case Kind::ConfigError:
      name = "ConfigError";
      break;
  }
  return fmt::format("{}({})", name, debug_quoted(value));
}

std::optional<Level> parse_level(std::string_view text) {
  // The names are ASCII, and no non-ASCII character lower-cases to one of
  // their letters (only the Kelvin sign lowers to ASCII, to "k"), so an ASCII
  // case-insensitive comparison decides.
  const auto equals = [text](std::string_view name) {
    return text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (equals("error")) return Level::Error;
  if (equals("warn")) return Level::Warn;
  if (equals("info")) return Level::Info;
  if (equals("debug")) return Level::Debug;
  if (equals("trace")) return Level::Trace;
  return std::nullopt;
}

FilterOrError parse_filter(std::optional<std::string_view> value) {
  if (!value) return {LogFilter{Level::Error, {}}, std::nullopt};

  LogFilter filter{Level::Off, {}};
  std::optional<ConfigError> error;
  split(*value, ',', [&](std::string_view directive) {
    if (error) return;
    std::string_view parts[2];
    std::size_t count = 0;
    split(directive, '=', [&](std::string_view part) {
      if (count < 2) parts[count] = part;
      ++count;
    });
    if (count > 2) {
      error = ConfigError{ConfigError::Kind::InvalidDirective, std::string(directive)};
      return;
    }
    const std::string_view level_text = count == 1 ? parts[0] : parts[1];
    const std::optional<Level> level = parse_level(level_text);
    if (!level) {
      error = invalid_level(level_text);
      return;
    }
    if (count == 1) {
      filter.default_level = *level;
    } else {
      filter.module_levels.insert_or_assign(std::string(parts[0]), *level);
    }
  });
  if (error) return {std::nullopt, std::move(error)};
  return {std::move(filter), std::nullopt};
}

std::optional<std::string> read_filter_variable() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string expand_env_references(std::string_view path) {
  constexpr std::string_view kOpen = "$ENV{";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = path.find(kOpen, pos);
    const std::size_t end = start == std::string_view::npos ? start : path.find('}', start + kOpen.size());
    if (end == std::string_view::npos) {
      out += path.substr(pos);
      return out;
    }
    out += path.substr(pos, start - pos);
    const std::string name(path.substr(start + kOpen.size(), end - start - kOpen.size()));
    if (const char* value = std::getenv(name.c_str())) {
      out += value;
    } else {
      out += path.substr(start, end + 1 - start);
    }
    pos = end + 1;
  }
}

std::optional<ConfigError> configure(const std::optional<std::string>& logs_path,
                                     const std::optional<std::string>& filter_value) {
  FilterOrError parsed = parse_filter(filter_value ? std::optional<std::string_view>(*filter_value) : std::nullopt);
  if (parsed.error) return parsed.error;
  LogFilter& filter = *parsed.filter;

  auto state = std::make_unique<LoggerState>();
  if (logs_path) {
    Result<std::unique_ptr<FileAppender>> file = FileAppender::open(expand_env_references(*logs_path));
    if (file) {
      state->file = std::move(file).value();
    } else {
      fmt::print(stdout, "Failed to create file appender: {}\n", file.error().text());
      std::fflush(stdout);
    }
  }
  // With a log file the console carries only errors; without one it shows
  // everything the loggers accept.
  state->console = std::make_unique<ConsoleAppender>(stdout, state->file ? Level::Error : Level::Trace);

  state->root_level = filter.default_level;
  for (auto& [path, level] : filter.module_levels) {
    if (const auto problem = module_path_problem(path)) {
      return ConfigError{ConfigError::Kind::ConfigError, fmt::format("invalid module path '{}': {}", path, *problem)};
    }
    state->modules.push_back(ModuleLevel{path, level});
  }
  std::stable_sort(state->modules.begin(), state->modules.end(),
                   [](const ModuleLevel& a, const ModuleLevel& b) { return a.path.size() > b.path.size(); });

  install_state(std::move(state));
  return std::nullopt;
}

void reset_for_tests() { install_state(nullptr); }

}  // namespace mox::logs
