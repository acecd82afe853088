#include "client/input_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace mox::client {

struct InputReader::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;  // set by the destructor: no more reads, no more callbacks
  Handler handler;
  int wake_read = -1;  // becomes readable when the reader is stopped
  int wake_write = -1;
};

Result<std::unique_ptr<InputReader>> InputReader::start(asio::any_io_executor executor, int fd, std::size_t chunk_size,
                                                        Handler handler) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::last_os().context("cannot start reading standard input");
  shared->wake_read = pipe_fds[0];
  shared->wake_write = pipe_fds[1];
  return std::unique_ptr<InputReader>(new InputReader(std::move(executor), fd, chunk_size, std::move(shared)));
}

InputReader::InputReader(asio::any_io_executor executor, int fd, std::size_t chunk_size, std::shared_ptr<Shared> shared)
    : executor_(std::move(executor)), fd_(fd), chunk_size_(chunk_size), shared_(std::move(shared)) {
  thread_ = std::thread([this] { run(); });
}

InputReader::~InputReader() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  const char byte = 0;
  while (::write(shared_->wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(shared_->wake_read);
  ::close(shared_->wake_write);
}

void InputReader::request() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->requested = true;
  }
  shared_->wake.notify_one();
}

void InputReader::run() {
  std::string buffer(chunk_size_, '\0');
  for (;;) {
    {
      std::unique_lock lock(shared_->mutex);
      shared_->wake.wait(lock, [&] { return shared_->requested || shared_->stopping; });
      if (shared_->stopping) return;
      shared_->requested = false;
    }
    // Wait until the input is readable or the reader is stopped, then read.
    std::optional<Result<std::string>> outcome;
    while (!outcome) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {shared_->wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        outcome = Error::last_os();
        break;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLNVAL) {
        outcome = std::string();  // no standard input at all: nothing to send
        break;
      }
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0)
        outcome = buffer.substr(0, static_cast<std::size_t>(n));
      else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        outcome = Error::last_os();
    }
    const bool last = !outcome->ok() || outcome->value().empty();
    asio::post(executor_, [shared = shared_, chunk = std::move(*outcome)]() mutable {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->stopping) return;
      }
      shared->handler(std::move(chunk));
    });
    if (last) return;
  }
}

}  // namespace mox::client
