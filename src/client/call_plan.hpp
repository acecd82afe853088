// What mox-client knows of each method: which of its arguments are streams,
// which way each flows and where its items go; and how the user's ARGS_JSON
// becomes the call's argument object (plain path strings made ProtocolPath
// objects, stream arguments filled with fresh stream ids, the pty record of
// --pty). Methods it does not know are called with the arguments as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace mox::client {

enum class StreamUse : std::uint8_t {
  StdinBytes,   // to the daemon: standard input as Base64 chunks
  Control,      // to the daemon: exec's control commands (Interrupt, Kill, Resize)
  FileChunks,   // from the daemon: FsResult items holding Base64 chunks, to standard output
  StdoutBytes,  // from the daemon: Base64 chunks, to standard output
  StderrBytes,  // from the daemon: Base64 chunks, to standard error
  ExitStatus,   // from the daemon: exec's one ExitStatus item
  Events,       // from the daemon: each item printed as one line of JSON
};

bool flows_to_daemon(StreamUse use);

struct StreamPlan {
  std::string stream_id;
  StreamUse use;
};

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool echo = true;
};

struct CallPlan {
  std::string args_json;            // the call's argument object
  std::vector<StreamPlan> streams;  // the streams the call opens
  bool fs_result = false;           // an FsApi method: a {"type":"failure",...} result is a failure
  bool prints_result = true;        // false when standard output carries a stream instead
};

// Fails (with a text for the user) when ARGS_JSON is not a JSON object, a
// path string is not absolute, or a stream argument is given anything but
// null (null leaves an optional stream out, as createFile allows).
Result<CallPlan> plan_call(std::string_view service, std::string_view method, std::string_view args_json,
                           std::optional<PtySize> pty);

// {"components":[...],"root":"/"} of an absolute local path: repeated and
// trailing slashes ignored, "." dropped, ".." kept (the daemon's own reading).
Result<std::string> protocol_path_json(std::string_view local_path);

}  // namespace mox::client
