// Reads standard input on a thread of its own, one chunk at a time: a read
// starts only when the event loop asks for the next chunk, so input is taken
// no faster than the daemon accepts it. Each chunk, the end of input (an
// empty chunk) or a read error is handed to the callback on the event loop.
// A thread, rather than the event loop's reactor, because standard input may
// be a regular file (which epoll refuses) or a terminal shared with the
// shell (which must not be made non-blocking).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox::client {

class InputReader {
 public:
  using Handler = std::function<void(Result<std::string>)>;

  // Starts the thread. It reads up to `chunk_size` bytes of `fd` per
  // request; `handler` runs on `executor`, never after the reader has been
  // destroyed.
  static Result<std::unique_ptr<InputReader>> start(asio::any_io_executor executor, int fd, std::size_t chunk_size,
                                                    Handler handler);
  ~InputReader();  // stops and joins the thread, even in the middle of a read's wait
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Asks for the next chunk (one request per chunk handed over).
  void request();

 private:
  struct Shared;
  InputReader(asio::any_io_executor executor, int fd, std::size_t chunk_size, std::shared_ptr<Shared> shared);
  void run();

  asio::any_io_executor executor_;
  int fd_;
  std::size_t chunk_size_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace mox::client
