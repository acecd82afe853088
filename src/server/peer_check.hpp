// Who may connect. The listener is on loopback, so every peer is a process
// of this machine, but not necessarily one of this user's: on a shared host
// any local user can reach the port. Before a byte of an accepted
// connection is read, the kernel's socket diagnostics are asked who owns the
// socket at the other end (one request for the one socket, by its exact
// address pair), and only a socket of the daemon's own effective user in
// the established state is served. Anything the answer cannot prove (no
// such socket, a different pair, an orphaned socket with inode 0, which
// reads as uid 0, any other state) is refused: uid 0 is never taken as
// proof of anything.
// Used by the accept loop only (one task): not thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace mox {

// MOX_PEER_CHECK=off serves every local peer (for hosts where the kernel
// offers no socket diagnostics and every local user is trusted).
inline constexpr const char* kPeerCheckVariable = "MOX_PEER_CHECK";

// What the kernel says of one TCP socket.
struct SocketOwner {
  uid_t uid = 0;
  std::uint32_t inode = 0;
  std::uint8_t state = 0;  // TCP_ESTABLISHED, ...
};

class PeerCheck {
 public:
  // Enabled unless MOX_PEER_CHECK is "off"; opens the diagnostics socket.
  static PeerCheck from_environment();
  // A check for connections to the daemon's effective uid.
  static PeerCheck enabled();
  static PeerCheck disabled();

  bool is_enabled() const { return enabled_; }

  // Why the connection between `peer` (the client's end) and `local` (the
  // daemon's end) must not be served, or nullopt when it may be.
  std::optional<std::string> refusal(const sockaddr_in& local, const sockaddr_in& peer);

  // The owner of the TCP socket whose own address is `self` and whose
  // remote address is `remote`: the kernel's answer for that exact pair, or
  // an error (not found, no diagnostics, an answer for another socket).
  Result<SocketOwner> owner(const sockaddr_in& self, const sockaddr_in& remote);

 private:
  PeerCheck(bool enabled, uid_t uid, Result<UniqueFd> netlink);

  bool enabled_;
  uid_t uid_;
  Result<UniqueFd> netlink_;  // the diagnostics socket, or why there is none
  std::uint32_t sequence_ = 0;
};

}  // namespace mox
