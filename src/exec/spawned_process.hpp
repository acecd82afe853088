// SpawnedProcess: everything a successful spawn hands to its caller: the
// child's pid, its handle, and the descriptors of its standard streams,
// non-blocking and registered on the reactor. Dropping any of it never
// signals the child; dropping a stream end closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "exec/child_process.hpp"
#include "exec/pty_resizer.hpp"

namespace mox {

struct SpawnedProcess {
  std::int32_t pid = -1;
  std::unique_ptr<ChildProcess> process;
  // The child's standard input: a pipe, or a copy of the pseudo-terminal
  // master.
  asio::posix::stream_descriptor stdin_writer;
  // The child's standard output: a pipe, or the pseudo-terminal master,
  // which also carries the child's error output. Reading the master fails
  // (EIO) once the child side of the terminal is closed.
  asio::posix::stream_descriptor stdout_reader;
  // The child's standard error pipe; absent under a pseudo-terminal.
  std::optional<asio::posix::stream_descriptor> stderr_reader;
  // Present only under a pseudo-terminal; names stdout_reader's descriptor.
  std::optional<PtyResizer> pty;
};

}  // namespace mox
