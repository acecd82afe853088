// The exec session: the four tasks that serve one started child after its
// "exec" call has returned: the stdin relay, the stdout and stderr relays
// and the control loop. They are plain runtime tasks outside every scope,
// so neither the call, the connection nor a scope ending cancels them; each
// ends on its own (its stream or the child's pipe ends) and owns what it
// uses. Nothing in a session kills the child unless a command asks for it.
// Log target: server::api::exec_api.
#pragma once

#include "exec/exec_records.hpp"
#include "exec/spawned_process.hpp"
#include "rpc/base64.hpp"
#include "rpc/streams/channels.hpp"
#include "util/asio.hpp"

namespace mox {

// The client's ends of one session's streams.
struct ExecStreams {
  Receiver<Base64> input;            // `stdin`: bytes for the child
  Receiver<ProcessCommand> control;  // `control`: Kill, Interrupt, Resize
  Sender<Base64> output;             // `stdout`
  Sender<Base64> error_output;       // `stderr`
  Sender<ExitStatus> termination;    // `termination`: one item, then closed
};

// Starts the session's tasks on `executor` (each on a strand of its own), in
// the order stdin relay, stdout relay, stderr relay, control loop. A child
// without an error reader (a pseudo-terminal child) gets no stderr relay:
// its `stderr` sender is dropped here, which closes that stream at once.
// For such a child the control loop resizes the terminal through a
// descriptor copy of its own, so a resize never reaches a descriptor number
// that was closed and reused after the output relay ended.
void start_exec_session(const Executor& executor, SpawnedProcess child, ExecStreams streams);

}  // namespace mox
