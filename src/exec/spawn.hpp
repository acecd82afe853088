// spawn_process: starts an ordinary child with its standard input, output
// and error connected to three new pipes.
// Log target: server::exec::executor.
#pragma once

#include <cstddef>

#include "exec/command.hpp"
#include "exec/spawned_process.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox {

// Size of a child's output pipe (and of each output relay's read). A larger
// one relays little faster and charges more against the user's pipe-memory
// allowance, past whose soft limit every new pipe of that user gets a small
// buffer.
inline constexpr std::size_t kOutputPipeBytes = 256 * 1024;

// Starts `command.program` with `command.arguments` (argv[0] is the program
// text) in `command.current_dir` when given. The child's environment is the
// daemon's with every entry of `command.env` set on top. A program text
// without "/" is looked up in the directories of the child's PATH (the one in
// `command.env` when given there; /bin:/usr/bin when neither sets one). The
// child starts with an empty signal mask and SIGPIPE at its default action;
// it is never killed when its handle is dropped. The pipe ends are
// registered on the caller's executor. Failures: the OS error of the start
// (missing program or directory, no resources), or "nul byte found in
// provided data" for a NUL byte in any of the command's texts.
Task<Result<SpawnedProcess>> spawn_process(Command command);
// The same, blocking (a PATH search and the start read the file system),
// for a thread that may block; the pipe ends are registered on `executor`.
Result<SpawnedProcess> start_process(const Command& command, const Executor& executor);

}  // namespace mox
