/*
 * Turns the argument vector into either a filled Opts or a CliExit holding the texts and exit code
 * to end with. One table of options drives the parser, the usage line, the help sections and the
 * error texts, so an option's spelling and required mark are defined in one place. The parser
 * finds an option's index in that table by name, takes its value inline or from the next argument,
 * and passes both to a per-option check that writes into Opts. Required options are checked after
 * the loop. Nothing here prints or exits; each problem comes back as a value.
 */
#include "main/cli.hpp"

#include "util/debug_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifndef MOX_VERSION
#error "MOX_VERSION must be defined by the build"
#endif

namespace mox {

namespace {

constexpr std::string_view kVersion = MOX_VERSION;

// The options that take a value, in the order the help and usage texts list
// them (alphabetical by name).
struct OptionSpec {
  std::string_view name;  // shown as the value's name: --long <name>
  std::string_view long_name;
  bool required;
  std::string_view help;
};

// These values index kOptions and the parser's `seen` array, so their order must match the table's
// rows. kOptionCount is both the array size and the "no such option" mark.
enum OptionIndex : std::size_t { kInstance, kLogsPath, kPort, kOptionCount };

constexpr std::array<OptionSpec, kOptionCount> kOptions{{
    {"instance-uid", "instance", true, "How mox will introduce himself"},
    {"logs-path", "logs-path", false, ""},
    {"port", "port", true, ""},
}};

struct FlagSpec {
  char short_name;
  std::string_view long_name;
  std::string_view help;
};

constexpr std::array<FlagSpec, 2> kFlags{{
    {'h', "help", "Prints help information"},
    {'V', "version", "Prints version information"},
}};

// Spaces between the longest entry of a help section and its help texts.
constexpr std::size_t kHelpGap = 4;

std::string display(const OptionSpec& def) { return fmt::format("--{} <{}>", def.long_name, def.name); }

// Optional options collapse into one "[OPTIONS]" and required ones are spelled out: "mox [OPTIONS]
// --instance <instance-uid> --port <port>".
std::string usage_line() {
  std::string line(kProgramName);
  bool has_optional = false;
  for (const auto& def : kOptions) has_optional = has_optional || !def.required;
  if (has_optional) line += " [OPTIONS]";
  for (const auto& def : kOptions) {
    if (def.required) {
      line += ' ';
      line += display(def);
    }
  }
  return line;
}

std::string version_text() { return fmt::format("{} {}\n", kProgramName, kVersion); }

// One help section: entries padded to a common column, then their help text.
void append_section(std::string& out, std::string_view title,
                    const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  out += title;
  out += ":\n";
  for (const auto& [entry, help] : rows) {
    out += "    ";
    out += entry;
    // `width` is the longest entry, so the subtraction cannot wrap below zero. In FLAGS the
    // longest is "-V, --version" (13), so "-h, --help" (10) gets 13 + 4 - 10 = 7 spaces.
    out.append(width + kHelpGap - entry.size(), ' ');
    out += help;
    out += '\n';
  }
}

std::string help_text() {
  std::string out = fmt::format("{} {}\n\nUSAGE:\n    {}\n\n", kProgramName, kVersion, usage_line());
  std::vector<std::pair<std::string, std::string_view>> flags;
  for (const auto& flag : kFlags) {
    flags.emplace_back(fmt::format("-{}, --{}", flag.short_name, flag.long_name), flag.help);
  }
  append_section(out, "FLAGS", flags);
  out += '\n';
  std::vector<std::pair<std::string, std::string_view>> options;
  for (const auto& def : kOptions) {
    // Four spaces stand where a short form would be.
    options.emplace_back("    " + display(def), def.help);
  }
  append_section(out, "OPTIONS", options);
  return out;
}

CliExit usage_error(std::string_view message) {
  return CliExit{
      1, "", fmt::format("error: {}\n\nUSAGE:\n    {}\n\nFor more information try --help\n", message, usage_line())};
}

CliExit unexpected_argument(std::string_view arg) {
  return usage_error(fmt::format("Found argument '{}' which wasn't expected, or isn't valid in this context", arg));
}

// A u16 in decimal with an optional leading '+', checked digit by digit in
// order, so the first fault met decides the reason.
std::variant<std::uint16_t, std::string_view> parse_port(std::string_view text) {
  // Just one '+' is dropped: "+80" gives 80, "+" alone counts as empty, and "++80" or "-1" fails
  // as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string_view("cannot parse integer from empty string");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` at 65535 or less before the next multiplication, so
    // the 32-bit arithmetic cannot overflow. It also sets the reason: "99999x" is too large at its
    // fifth digit, before the 'x' is seen.
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return std::string_view("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

// Stores a value for `option` after its check; returns the reason when the
// value is rejected.
std::optional<std::string> store_value(Opts& opts, std::size_t option, std::string_view value) {
  switch (option) {
    case kInstance: {
      UidParseResult uid = UID::parse(value);
      if (!uid) return uid.error().text();
      opts.instance_uid = *uid;
      return std::nullopt;
    }
    case kLogsPath:
      // Copied because `value` is only a view into the caller's arguments, while Opts outlives the
      // parse.
      opts.logs_path = std::string(value);
      return std::nullopt;
    case kPort: {
      auto port = parse_port(value);
      if (auto* reason = std::get_if<std::string_view>(&port)) return std::string(*reason);
      opts.port = std::get<std::uint16_t>(port);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string debug(const Opts& opts) {
  std::string out = fmt::format("Opts {{ port: {}, logs_path: ", opts.port);
  if (opts.logs_path) {
    out += "Some(";
    append_debug_quoted(out, *opts.logs_path);
    out += ')';
  } else {
    out += "None";
  }
  out += fmt::format(", instance_uid: {} }}", opts.instance_uid);
  return out;
}

CliOutcome parse_command_line(std::span<const std::string_view> args) {
  Opts opts;
  std::array<bool, kOptionCount> seen{};
  bool only_positionals = false;  // after "--"

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    // No positional arguments exist, so anything after "--" is refused, as are an empty argument
    // and a lone "-". A trailing "--" with nothing after it is accepted.
    if (only_positionals || arg.size() < 2 || arg.front() != '-') return unexpected_argument(arg);

    if (arg[1] != '-') {
      // Short flags, possibly clustered (-hV): the first one decides.
      if (arg[1] == 'h') return CliExit{0, help_text(), ""};
      if (arg[1] == 'V') return CliExit{0, version_text(), ""};
      return unexpected_argument(std::string{'-', arg[1]});
    }

    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only, so "--logs-path=/a=b" yields "/a=b". "--logs-path=" yields a
    // present but empty value, which differs from no inline value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // "--help=x" skips this shortcut, matches no table row and is reported as the unexpected
    // argument "--help".
    if (!inline_value) {
      if (name == "help") return CliExit{0, help_text(), ""};
      if (name == "version") return CliExit{0, version_text(), ""};
    }

    std::size_t option = kOptionCount;
    for (std::size_t k = 0; k < kOptionCount; ++k) {
      if (kOptions[k].long_name == name) option = k;
    }
    if (option == kOptionCount) return unexpected_argument(arg.substr(0, 2 + name.size()));
    const OptionSpec& def = kOptions[option];
    // Tested before the value is read, so a repeated option is reported as such even if its second
    // value is missing or invalid.
    if (seen[option]) {
      return usage_error(fmt::format("The argument '{}' was provided more than once, but cannot be used multiple times",
                                     display(def)));
    }
    seen[option] = true;

    std::string_view value;
    // An inline value may start with '-', a separate one may not, except "-" itself. So
    // "--port=-5" reaches parse_port and fails on the digit, while "--port -5" is reported as
    // lacking a value.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && (args[i + 1] == "-" || !args[i + 1].starts_with('-'))) {
      // Advancing `i` consumes the value, so the loop does not read it again as an argument.
      value = args[++i];
    } else {
      return usage_error(fmt::format("The argument '{}' requires a value but none was supplied", display(def)));
    }
    if (auto reason = store_value(opts, option, value)) {
      return usage_error(fmt::format("Invalid value for '{}': {}", display(def), *reason));
    }
  }

  std::string missing;
  for (std::size_t k = 0; k < kOptionCount; ++k) {
    if (kOptions[k].required && !seen[k]) missing += "\n    " + display(kOptions[k]);
  }
  if (!missing.empty()) {
    return usage_error("The following required arguments were not provided:" + missing);
  }
  return opts;
}

CliOutcome parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return parse_command_line(std::span<const std::string_view>(args));
}

}  // namespace mox
