// PtyResizer: changes the window size of a pseudo-terminal through its master
// descriptor. It records the descriptor number only and owns nothing, so it
// is valid only while the descriptor it names is open: for a child from
// spawn_pty, while the child's output reader exists.
#pragma once

#include <cstdint>

#include "util/error.hpp"

namespace mox {

class PtyResizer {
 public:
  explicit PtyResizer(int master_fd) : master_fd_(master_fd) {}

  // Sets the window size (pixel sizes 0); the kernel then sends SIGWINCH to
  // the terminal's foreground process group. A failure is the OS error.
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;

 private:
  int master_fd_;
};

}  // namespace mox
