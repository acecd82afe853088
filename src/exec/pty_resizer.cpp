/*
 * Sets a terminal's window size with one ioctl on a descriptor number it does not own.
 */
#include "exec/pty_resizer.hpp"

#include <sys/ioctl.h>

namespace mox {

Result<void> PtyResizer::resize(std::uint16_t rows, std::uint16_t cols) const {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_fd_, TIOCSWINSZ, &size) == -1) return Error::last_os();
  return {};
}

}  // namespace mox
