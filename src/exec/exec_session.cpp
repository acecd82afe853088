#include "exec/exec_session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "exec/spawn.hpp"
#include "logs/log.hpp"
#include "util/fd.hpp"
#include "util/path_util.hpp"
#include "util/scope.hpp"

namespace mox {

namespace {

constexpr const char* kTarget = "server::api::exec_api";
// Output is read up to a full pipe at a time (one system call for all a
// busy child wrote meanwhile, and one wake-up of a writer blocked on the
// full pipe instead of one per 64 KiB) and sent in chunks of at most 8192
// bytes.
constexpr std::size_t kReadBufferSize = kOutputPipeBytes;
constexpr std::size_t kChunkSize = 8192;

// Every task below is a free coroutine that owns its parameters: nothing it
// uses belongs to the call that started it.

std::string chunk_log_form(const std::vector<std::uint8_t>& bytes) {
  std::string encoded;
  base64_encode(encoded, bytes);
  return base64_log_form(encoded);
}

// The descriptor the stdin relay writes, shared with whoever must stop it.
// Touched only on the relay's strand.
struct RelayWriter {
  explicit RelayWriter(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  asio::posix::stream_descriptor descriptor;
  bool abandoned = false;
};

Task<void> stdin_relay(Receiver<Base64> input, std::shared_ptr<RelayWriter> writer) {
  LOG_TRACE(kTarget, "Spawn stdin coroutine");
  while (!writer->abandoned) {
    auto item = co_await input.receive();
    if (!item) break;   // the client closed the stream, or the connection is gone
    if (!*item) break;  // the client closed it with a failure
    if (writer->abandoned) break;
    Base64 chunk = std::move(**item);
    LOG_TRACE(kTarget, "Receive stdin chunk {}", chunk_log_form(chunk.bytes));
    const auto bytes = asio::buffer(chunk.bytes);
    auto [ec, written] = co_await asio::async_write(writer->descriptor, bytes, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) break;  // the child closed its input, or the relay was abandoned
  }
  LOG_TRACE(kTarget, "stdin is closed");
  error_code ignored;
  writer->descriptor.close(ignored);  // end of file for an ordinary child
}

enum class Output { Stdout, Stderr };

void log_chunk(Output which, const std::uint8_t* data, std::size_t size) {
  if (!logs::maybe_enabled(logs::Level::Trace) || !logs::enabled(logs::Level::Trace, kTarget)) return;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (which == Output::Stdout && is_valid_utf8(text)) {
    logs::write(logs::Level::Trace, kTarget, fmt::format("Received stdout [{}]", text));
    return;
  }
  std::string encoded;
  base64_encode(encoded, std::span(data, size));
  logs::write(logs::Level::Trace, kTarget,
              fmt::format("Received {} {}", which == Output::Stdout ? "stdout" : "stderr", base64_log_form(encoded)));
}

// The descriptor an output relay reads, shared with the watch on its stream.
struct RelayReader {
  explicit RelayReader(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  asio::posix::stream_descriptor descriptor;
  bool abandoned = false;  // nobody can receive the stream any more
};

// The stdin relay as a terminal's output relay holds it: the relay's
// descriptor (another copy of the terminal) and the strand it runs on.
struct StdinHandle {
  std::shared_ptr<RelayWriter> writer;
  Executor strand;
};

Task<void> output_relay(Output which, asio::posix::stream_descriptor descriptor, Sender<Base64> sender,
                        std::optional<StdinHandle> hang_up) {
  const char* name = which == Output::Stdout ? "stdout" : "stderr";
  LOG_TRACE(kTarget, "Spawn {} coroutine", name);
  // Once the client's stream is gone (its route or its connection closed),
  // waiting for more output only keeps the child's descriptors open: stop
  // at once, so that a terminal hangs up and a pipe's writer gets EPIPE,
  // instead of when the child next writes (a shell waiting for input never
  // does). A terminal hangs up only once every copy of it is closed, so
  // the stdin relay's pending write (a child that nobody reads blocks on
  // its output and stops taking input) is abandoned too. The watch runs on
  // this relay's strand, between its steps.
  auto reader = std::make_shared<RelayReader>(std::move(descriptor));
  auto strand = co_await asio::this_coro::executor;
  auto stop_stdin = [hang_up] {
    if (!hang_up) return;
    // Closed, not only cancelled: a write of several steps may be between
    // two of them, with nothing to cancel, and would start the next one.
    asio::post(hang_up->strand, [writer = hang_up->writer] {
      writer->abandoned = true;
      error_code ignored;
      writer->descriptor.close(ignored);
    });
  };
  sender.on_receiver_gone([reader, strand, stop_stdin] {
    asio::post(strand, [reader] {
      reader->abandoned = true;
      error_code ignored;
      reader->descriptor.cancel(ignored);
    });
    stop_stdin();
  });
  // One buffer for the relay's whole life; each chunk is a copy of the next
  // (at most kChunkSize) bytes of what one read returned.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  const auto space = asio::buffer(buffer.get(), kReadBufferSize);
  for (bool open = true; open && !reader->abandoned;) {
    auto [ec, n] = co_await reader->descriptor.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      LOG_TRACE(kTarget, "{} is closed", name);
      break;
    }
    // Any other error ends the relay silently: reading a terminal's master
    // fails (EIO) once the child side is closed, and an abandoned stream's
    // read is cancelled.
    if (ec) break;
    for (std::size_t at = 0; at < n && open; at += kChunkSize) {
      const std::uint8_t* data = buffer.get() + at;
      const std::size_t size = std::min(kChunkSize, n - at);
      log_chunk(which, data, size);
      Base64 chunk{std::vector<std::uint8_t>(data, data + size)};
      // Waits for the stream's budget: a client that grants none stops the
      // relay, and the child blocks once the pipe or terminal is full.
      auto sent = co_await sender.send(std::move(chunk));
      open = sent.ok();  // false: the stream or the connection is gone
    }
  }
  LOG_TRACE(kTarget, "{} loop is finished", name);
  sender.on_receiver_gone({});
  // However the relay ended (the stream gone while a send waited, or the
  // terminal closed on the child's side), input for a terminal is of no
  // use any more.
  stop_stdin();
  error_code ignored;
  reader->descriptor.close(ignored);
  sender.reset();  // closes the client's stream normally
}

// What ends one pass of the control loop: a command (or the end of the
// control stream), or the child's end.
using ControlEvent = std::optional<Result<ProcessCommand>>;
using ChildEnd = std::optional<Result<ExitCode>>;  // engaged once the wait finished

Task<ChildEnd> wait_for_end(ChildProcess* process) {
  auto status = co_await process->wait();
  co_return ChildEnd(std::move(status));
}

Task<ControlEvent> next_command(Receiver<ProcessCommand>* control) {
  auto item = co_await control->receive();
  co_return item;
}

// Waits for whichever comes first; the other is cancelled, which loses
// nothing that matters: a cancelled wait leaves the child's status to the
// next wait, and a command lost to the child's end is not needed any more.
Task<std::variant<ControlEvent, Result<ExitCode>>> next_event(Receiver<ProcessCommand>* control,
                                                              ChildProcess* process) {
  auto executor = co_await asio::this_coro::executor;
  auto command = asio::co_spawn(executor, next_command(control), asio::deferred);
  auto end = asio::co_spawn(executor, wait_for_end(process), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(command), std::move(end));
  auto [order, command_error, received, end_error, ended] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (command_error) std::rethrow_exception(command_error);
    co_return std::variant<ControlEvent, Result<ExitCode>>(std::in_place_index<0>, std::move(received));
  }
  if (end_error) std::rethrow_exception(end_error);
  co_return std::variant<ControlEvent, Result<ExitCode>>(std::in_place_index<1>, std::move(*ended));
}

// Ok(Some(0)), Ok(None) or Err(...)
std::string debug_outcome(const Result<ExitCode>& status) {
  if (status) return fmt::format("Ok({})", mox::debug(status.value()));
  return fmt::format("Err({})", status.error().text());
}

// The resizer of a pseudo-terminal child and the descriptor copy it names.
struct Resizer {
  UniqueFd master_copy;
  PtyResizer resizer;
};

Task<void> handle_command(pid_t pid, ProcessCommand command, ChildProcess* process, const Resizer* resizer) {
  switch (command.kind) {
    case ProcessCommand::Kind::Kill: {
      LOG_TRACE(kTarget, "Received KILL request");
      auto killed = co_await process->kill();
      if (!killed) LOG_ERROR(kTarget, "Failed to kill child {} {}", pid, killed.error().text());
      break;
    }
    case ProcessCommand::Kind::Interrupt: {
      LOG_TRACE(kTarget, "Received INTERRUPT request");
      auto interrupted = co_await process->interrupt();
      if (!interrupted) LOG_ERROR(kTarget, "Failed to interrupt child {} {}", pid, interrupted.error().text());
      break;
    }
    case ProcessCommand::Kind::Resize: {
      LOG_TRACE(kTarget, "Received resize request {}x{}", command.cols, command.rows);
      if (resizer == nullptr) {
        LOG_ERROR(kTarget, "This process has not pty attached");
        break;
      }
      auto resized = resizer->resizer.resize(command.rows, command.cols);
      if (!resized) LOG_ERROR(kTarget, "Failed to resize pty: {}", resized.error().text());
      break;
    }
  }
}

Task<void> control_loop(pid_t pid, std::unique_ptr<ChildProcess> process, std::optional<Resizer> resizer,
                        Receiver<ProcessCommand> control, Sender<ExitStatus> termination) {
  for (;;) {
    auto event = co_await next_event(&control, process.get());
    if (event.index() == 0) {
      auto& command = std::get<0>(event);
      // The stream ended or failed: stop at once, sending nothing; the
      // child is neither signalled nor waited for.
      if (!command) co_return;
      if (!*command) co_return;
      ProcessCommand next = std::move(**command);
      co_await handle_command(pid, next, process.get(), resizer ? &*resizer : nullptr);
      continue;
    }
    auto& status = std::get<1>(event);
    LOG_TRACE(kTarget, "Exit status is {}", debug_outcome(status));
    ExitStatus exit_status{status ? *status : ExitCode()};
    LOG_TRACE(kTarget, "Child is terminated {}", exit_status.debug());
    auto sent = co_await termination.send(std::move(exit_status));
    (void)sent;  // the client may be gone; nothing else to do
    co_return;
  }
}

// Hands a session task to the runtime as a plain task on a strand of its
// own. The body is a non-coroutine callable returning the already created
// task, so nothing it runs lives in a lambda's captures.
void spawn_session_task(const Executor& executor, std::string name, Task<void> task) {
  spawn_task(executor, std::move(name), [task = std::move(task)]() mutable { return std::move(task); });
}

}  // namespace

void start_exec_session(const Executor& executor, SpawnedProcess child, ExecStreams streams) {
  std::optional<Resizer> resizer;
  if (child.pty) {
    UniqueFd copy(::fcntl(child.stdout_reader.native_handle(), F_DUPFD_CLOEXEC, 3));
    if (copy) {
      const int fd = copy.get();
      resizer.emplace(Resizer{std::move(copy), PtyResizer(fd)});
    } else {
      // Without a copy the resizer names the reader's descriptor, valid
      // while the output relay runs.
      LOG_WARN(kTarget, "Failed to copy the pty descriptor for resizing: {}", Error::last_os().text());
      resizer.emplace(Resizer{UniqueFd(), *child.pty});
    }
  }
  const pid_t pid = child.pid;

  // The stdin relay runs on a strand of its own, which a terminal's output
  // relay posts to when it must stop the relay.
  const Executor stdin_strand = asio::make_strand(executor);
  auto writer = std::make_shared<RelayWriter>(std::move(child.stdin_writer));
  std::optional<StdinHandle> hang_up;
  if (child.pty) hang_up = StdinHandle{writer, stdin_strand};
  spawn_session_task(stdin_strand, "exec stdin", stdin_relay(std::move(streams.input), std::move(writer)));
  spawn_session_task(
      executor, "exec stdout",
      output_relay(Output::Stdout, std::move(child.stdout_reader), std::move(streams.output), std::move(hang_up)));
  if (child.stderr_reader) {
    spawn_session_task(
        executor, "exec stderr",
        output_relay(Output::Stderr, std::move(*child.stderr_reader), std::move(streams.error_output), std::nullopt));
  } else {
    streams.error_output.reset();
  }
  spawn_session_task(executor, "exec control",
                     control_loop(pid, std::move(child.process), std::move(resizer), std::move(streams.control),
                                  std::move(streams.termination)));
}

}  // namespace mox
