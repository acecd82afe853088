// The two termination watchers: the first SIGINT or the end of standard
// input puts a message on the termination channel, which the server routine
// waits on before it shuts down; a second SIGINT (or one that finds nobody
// listening) ends the process at once with status 1.
// Log target: server::util::termination.
#pragma once

#include <utility>

#include "util/error.hpp"
#include "util/queue.hpp"
#include "util/runtime.hpp"

namespace mox {

using TerminationSender = QueueSender<Unit>;
using TerminationReceiver = QueueReceiver<Unit>;

// An unbounded channel of unit messages.
inline std::pair<TerminationSender, TerminationReceiver> make_termination_channel() { return make_queue<Unit>(0); }

// Installs the SIGINT handler at once (so a signal that arrives before the
// watcher first runs is not lost) and returns the watcher, which waits for
// SIGINT and never returns normally.
Task<void> watch_termination_signal(Executor executor, TerminationSender sender);

// Reads and discards standard input on the blocking pool until end of input.
Task<void> watch_stdin(TerminationSender sender, BlockingPool& pool);

// Makes any later SIGINT end the process at once with status 1 (used once
// the runtime no longer processes signals).
void exit_on_sigint();

}  // namespace mox
