// Runs the real mox-client binary to its end for the tests: its arguments,
// its standard input from a file (or empty), everything it writes to
// standard output and standard error, and its exit status. A client still
// running after the deadline is killed and reported as status -1, so a
// stream that stalls fails its test instead of hanging the suite.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mox::testing {

struct ClientRun {
  int status = -1;  // the exit status, 128 + N when killed by signal N, -1 when it had to be killed
  std::string out;
  std::string err;
};

ClientRun run_client(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& input = {},
                     std::chrono::seconds deadline = std::chrono::seconds(90));

}  // namespace mox::testing
