#include "client/options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "rpc/uid.hpp"

namespace mox::client {

namespace {

constexpr std::string_view kUsage =
    "Usage: mox-client [--port P] [--instance I] [--origin O] [--pty] SERVICE METHOD [ARGS_JSON]\n";

constexpr std::string_view kHelp =
    "Calls one method of a running mox daemon and prints its result as JSON.\n"
    "\n"
    "  SERVICE      tolva.api.FsApi, tolva.api.ExecApi or tolva.api.WatchApi\n"
    "  METHOD       the method's name, for example listDirectory\n"
    "  ARGS_JSON    the call's arguments as a JSON object (default {}); the path,\n"
    "               source and target of FsApi and WatchApi may be given as plain\n"
    "               absolute paths (\"/tmp\"); stream arguments are filled in\n"
    "\n"
    "Streams: readFile writes the file's bytes to standard output; writeFile and\n"
    "createFile read the new contents from standard input; exec relays standard\n"
    "input, output and error and exits with the command's exit status; watch and\n"
    "watchRecursively print one event per line until the daemon stops.\n"
    "\n"
    "Options:\n"
    "  --port P       the daemon's port on 127.0.0.1 (default 8765)\n"
    "  --instance I   the daemon's instance identifier (default moxhaven-local)\n"
    "  --origin O     send O as the handshake's Origin header (default: none)\n"
    "  --pty          exec under a pseudo-terminal sized like this terminal, with\n"
    "                 this terminal in raw mode while the command runs\n"
    "  -h, --help     print this help\n"
    "\n"
    "Exit status: 0 on success, 1 when the call, a stream or the connection\n"
    "failed (the daemon's text on standard error), 2 on a usage error; exec\n"
    "exits with the command's status (1 when it ended by a signal).\n";

ClientExit usage_error(std::string_view message) {
  return ClientExit{kUsageExitCode,
                    {},
                    fmt::format("mox-client: {}\n{}Try 'mox-client --help' for more information.\n", message, kUsage)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::variant<ClientOptions, ClientExit> parse_client_options(std::span<const std::string_view> args) {
  ClientOptions options;
  std::size_t i = 1;
  // The value of the option at args[i]: "--name value" or "--name=value".
  auto take_value = [&](std::string_view name, std::string_view arg) -> std::optional<std::string_view> {
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto is = [&](std::string_view name) { return arg == name || (arg.starts_with(name) && arg[name.size()] == '='); };
    if (arg == "-h" || arg == "--help") return ClientExit{0, fmt::format("{}\n{}", kUsage, kHelp), {}};
    if (arg == "--") {
      ++i;
      break;
    }
    if (is("--port")) {
      auto value = take_value("--port", arg);
      if (!value) return usage_error("--port needs a value");
      auto port = parse_port(*value);
      if (!port) return usage_error(fmt::format("invalid port '{}': a number from 0 to 65535 is expected", *value));
      options.port = *port;
    } else if (is("--instance")) {
      auto value = take_value("--instance", arg);
      if (!value) return usage_error("--instance needs a value");
      if (auto uid = UID::parse(*value); !uid) return usage_error(uid.error().text());
      options.instance = std::string(*value);
    } else if (is("--origin")) {
      auto value = take_value("--origin", arg);
      if (!value) return usage_error("--origin needs a value");
      options.origin = std::string(*value);
    } else if (arg == "--pty") {
      options.pty = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return usage_error(fmt::format("unknown option '{}'", arg));
    } else {
      break;
    }
  }
  const auto positional = args.subspan(std::min(i, args.size()));
  if (positional.size() < 2) return usage_error("SERVICE and METHOD are required");
  if (positional.size() > 3) return usage_error(fmt::format("unexpected argument '{}'", positional[3]));
  options.service = std::string(positional[0]);
  options.method = std::string(positional[1]);
  if (positional.size() == 3) options.args_json = std::string(positional[2]);
  if (options.pty && !(options.service == "tolva.api.ExecApi" && options.method == "exec"))
    return usage_error("--pty applies to tolva.api.ExecApi exec only");
  return options;
}

}  // namespace mox::client
