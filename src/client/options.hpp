// mox-client's command line: where the daemon is, the call to make and how
// to run it. Pure: the parser prints nothing, the caller does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mox::client {

inline constexpr std::uint16_t kDefaultPort = 8765;                     // as `make run` starts the daemon
inline constexpr std::string_view kDefaultInstance = "moxhaven-local";  // likewise

struct ClientOptions {
  std::uint16_t port = kDefaultPort;
  std::string instance{kDefaultInstance};  // the envelopes' destination
  std::optional<std::string> origin;       // the handshake's Origin header; none by default
  bool pty = false;                        // exec under a pseudo-terminal
  std::string service;
  std::string method;
  std::string args_json = "{}";
};

// The parser's request to end the process: `out` on standard output, `err`
// on standard error, then exit with `code` (0 for --help, 2 for a usage error).
struct ClientExit {
  int code = 0;
  std::string out;
  std::string err;
};

inline constexpr int kUsageExitCode = 2;

// Reads argv (argv[0] included, ignored). Options come before SERVICE.
std::variant<ClientOptions, ClientExit> parse_client_options(std::span<const std::string_view> args);

}  // namespace mox::client
