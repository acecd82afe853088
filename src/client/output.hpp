// Writing to the client's standard output and standard error: every byte,
// whatever the descriptor (a terminal, a pipe, a file; one that another
// program left non-blocking is waited on), errors as values.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace mox::client {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace mox::client
