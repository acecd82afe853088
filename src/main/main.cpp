// The entry routine: command line, logging, runtime, termination watchers,
// then the server routine on this (the main) thread.
#include <unistd.h>

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "logs/config.hpp"
#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "main/cli.hpp"
#include "server/server.hpp"
#include "util/memory_trim.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "util/termination.hpp"

namespace {

using namespace mox;

constexpr int kFatalExitCode = 101;
constexpr int kMallocTrimThreshold = 64 << 20;
constexpr int kMallocMmapThreshold = 1 << 20;
// How often freed heap memory is handed back to the kernel under load, and
// at the longest when there is nothing to hand back (memory_trim.hpp).
constexpr std::chrono::seconds kMemoryTrimInterval{10};
constexpr std::chrono::minutes kMemoryTrimLongest{5};

// Runs the server routine on this thread, on `main_context`, while the
// runtime's workers run everything else. A fatal error inside it is
// rethrown here.
void run_server_on_this_thread(asio::io_context& main_context, Runtime& runtime, Opts opts,
                               TerminationReceiver termination) {
  std::exception_ptr failure;
  asio::co_spawn(main_context, run_server(runtime, std::move(opts), std::move(termination)),
                 [&failure](std::exception_ptr e) { failure = e; });
  main_context.run();
  if (failure) std::rethrow_exception(failure);
}

int run(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->code;
  }
  auto& opts = std::get<Opts>(parsed);

  if (auto error = logs::configure(opts.logs_path, logs::read_filter_variable())) {
    report_fatal(fmt::format("Failed to configure logger: {}", error->debug()), std::source_location::current());
    return kFatalExitCode;
  }
  install_fatal_hook();
  LOG_INFO("server", "moxhaven-server started with {}", debug(opts));

  // Streams move many short-lived 8-16 KiB buffers between worker threads.
  // With glibc's default trim threshold each thread's heap is handed back
  // to the kernel and faulted in again all the time; keep up to 64 MiB.
  // Setting it also fixes the size from which blocks are mapped on their
  // own at 128 KiB, so every started process would map and unmap its
  // output relays' read buffers (an unmap costs a TLB shootdown on every
  // CPU that runs a worker): such blocks come from the heap up to 1 MiB.
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);

  // The server routine's own context outlives the runtime: a worker that
  // has just woken the routine (say, the stdin watcher) may still be inside
  // that wake-up when the routine returns, until the workers are joined.
  asio::io_context main_context(1);
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    report_fatal(fmt::format("Cannot create the async runtime: {}", e.what()), std::source_location::current());
    return kFatalExitCode;
  }

  auto [sender, receiver] = make_termination_channel();
  spawn_task(runtime->executor(), "termination signal watcher",
             [watcher = watch_termination_signal(runtime->executor(), sender)]() mutable -> Task<void> {
               co_await std::move(watcher);
             });
  spawn_task(runtime->executor(), "stdin watcher",
             [tx = sender, &pool = runtime->blocking()]() -> Task<void> { co_await watch_stdin(tx, pool); });
  sender.reset();
  start_memory_trimmer(kMemoryTrimInterval, kMemoryTrimLongest);

  run_server_on_this_thread(main_context, *runtime, std::move(opts), std::move(receiver));
  exit_on_sigint();

  LOG_DEBUG("server", "Terminating the async runtime");
  const bool all_ended = runtime->shutdown(std::chrono::seconds(1));
  LOG_INFO("server", "moxhaven-server is shut down");
  logs::flush();
  // A pool thread stuck in a system call that never returns (a hung mount)
  // still runs: leave without the static destructors it could meet.
  if (!all_ended) ::_exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed socket or pipe must report an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Children are awaited one by one; an inherited SIG_IGN would make the
  // kernel reap them before anyone can read their exit status.
  ::signal(SIGCHLD, SIG_DFL);
  set_thread_name("main");
  try {
    return run(argc, argv);
  } catch (const FatalError&) {
    logs::flush();
    return kFatalExitCode;
  }
}
