// The local terminal during `exec --pty`: its size, and raw mode (every key
// goes to the remote command as it is typed, nothing echoed or interpreted
// here) for as long as the guard lives. The settings found at the start are
// put back when the guard ends.
#pragma once

#include <termios.h>

#include <optional>

#include "client/call_plan.hpp"

namespace mox::client {

// The size of the terminal on `fd`, or nullopt when `fd` is not a terminal.
std::optional<PtySize> terminal_size(int fd);

class RawMode {
 public:
  // Switches the terminal on `fd` to raw mode; does nothing when `fd` is not
  // a terminal.
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  std::optional<termios> saved_;
};

}  // namespace mox::client
