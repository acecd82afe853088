#include "client/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mox::client {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return Error::last_os();
      continue;
    }
    return n < 0 ? Error::last_os() : Error("the descriptor took no bytes");
  }
  return {};
}

}  // namespace mox::client
