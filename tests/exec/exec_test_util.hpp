// Helpers for the tests of child processes: reading a child's output to its
// end, writing its input, and collecting everything a child leaves behind.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "exec/spawned_process.hpp"
#include "support/async.hpp"

namespace mox::testing {

// Everything read until end of file or a read error (the master of a
// pseudo-terminal fails with EIO once the child side is closed).
inline Task<std::string> read_to_end(asio::posix::stream_descriptor& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

// Reads until `needle` has appeared (or the stream ends); returns all read.
inline Task<std::string> read_until_seen(asio::posix::stream_descriptor& stream, std::string_view needle) {
  std::string out;
  char buffer[4096];
  while (out.find(needle) == std::string::npos) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer, n);
    if (ec) break;
  }
  co_return out;
}

inline Task<void> write_text(asio::posix::stream_descriptor& stream, std::string_view text) {
  co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
}

// The child's end as a test sees it: an error text, or the exit code.
inline ExitCode exit_of(const Result<ExitCode>& status) {
  EXPECT_TRUE(status.ok()) << status.error().text();
  return status.ok() ? status.value() : ExitCode(-1000);
}

struct ChildEnd {
  std::string out;
  std::string err;
  ExitCode exit;
};

// Reads the output streams to their ends, then waits for the child.
inline Task<ChildEnd> finish(SpawnedProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  ChildEnd finished;
  if (child.stderr_reader) {
    std::tie(finished.out, finished.err) =
        co_await (read_to_end(child.stdout_reader) && read_to_end(*child.stderr_reader));
  } else {
    finished.out = co_await read_to_end(child.stdout_reader);
  }
  finished.exit = exit_of(co_await child.process->wait());
  co_return finished;
}

}  // namespace mox::testing
