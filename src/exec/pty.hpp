// spawn_pty: starts a child under a new pseudo-terminal: the child's standard
// input, output and error are the terminal, the daemon keeps the master side.
// Log targets: server::exec::executor for the first line, server::exec::unix
// for the rest.
#pragma once

#include "exec/command.hpp"
#include "exec/spawned_process.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox {

// Starts `command.program` as a path exactly as given (no search path; a
// relative one is taken from `command.current_dir`), with `command.env` as
// its whole environment, in a new session whose controlling terminal is a
// new pseudo-terminal of `options.rows` by `options.cols`; with
// `options.echo` false the terminal does not echo input. The child keeps the
// daemon's signal mask and dispositions (an ignored SIGPIPE stays ignored).
//
// Fails before anything starts with "Path does not exist [{dir}]" when the
// working directory cannot be looked up, or with the OS error of creating the
// terminal or the child. Problems met in the child itself (changing directory,
// a NUL byte in a text, execve) are reported on the terminal as one line
// ("Failed to change current dir to [{dir}]", "String cannot contain 0
// byte", "Failed to execute execve for {program}: Sys(ENOENT)") and end the
// child with exit code 127.
//
// The result's stdout_reader is the master descriptor and stdin_writer a
// copy of it, both on the caller's executor; the terminal is hung up once
// both are dropped. Its PtyResizer names stdout_reader's descriptor.
Task<Result<SpawnedProcess>> spawn_pty(Command command, PtyOptions options);
// The same, blocking, for a thread that may block; the descriptors are
// registered on `executor`.
Result<SpawnedProcess> start_pty(const Command& command, const PtyOptions& options, const Executor& executor);

}  // namespace mox
