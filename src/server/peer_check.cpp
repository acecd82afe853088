#include "server/peer_check.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace mox {

namespace {

// The kernel answers a diagnostics request before send() returns; the
// limit only bounds a kernel that never does.
constexpr long kReplyLimitMicros = 500'000;
constexpr int kStaleRepliesSkipped = 8;

Result<UniqueFd> open_diagnostics() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Error(fmt::format("the kernel offers no socket diagnostics: {}", os_error_text(errno)));
  const timeval limit{0, kReplyLimitMicros};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

// The address in the answer's id, in either form the kernel writes: plain
// IPv4 for an IPv4 socket, IPv4-mapped IPv6 for a dual-stack socket that
// connected to an IPv4 address.
bool same_address(std::uint8_t family, const __be32 (&field)[4], const in_addr& address) {
  if (family == AF_INET) return field[0] == address.s_addr;
  return family == AF_INET6 && field[0] == 0 && field[1] == 0 && field[2] == htonl(0xffff) &&
         field[3] == address.s_addr;
}

std::string_view state_name(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
      return "established";
    case TCP_SYN_SENT:
      return "syn-sent";
    case TCP_SYN_RECV:
      return "syn-received";
    case TCP_FIN_WAIT1:
      return "fin-wait-1";
    case TCP_FIN_WAIT2:
      return "fin-wait-2";
    case TCP_TIME_WAIT:
      return "time-wait";
    case TCP_CLOSE:
      return "closed";
    case TCP_CLOSE_WAIT:
      return "close-wait";
    case TCP_LAST_ACK:
      return "last-ack";
    case TCP_LISTEN:
      return "listening";
    case TCP_CLOSING:
      return "closing";
    default:
      return "unknown";
  }
}

}  // namespace

PeerCheck::PeerCheck(bool enabled, uid_t uid, Result<UniqueFd> netlink)
    : enabled_(enabled), uid_(uid), netlink_(std::move(netlink)) {}

PeerCheck PeerCheck::from_environment() {
  const char* value = std::getenv(kPeerCheckVariable);
  if (value != nullptr && std::string_view(value) == "off") return disabled();
  return enabled();
}

PeerCheck PeerCheck::enabled() { return PeerCheck(true, ::geteuid(), open_diagnostics()); }

PeerCheck PeerCheck::disabled() { return PeerCheck(false, ::geteuid(), Error("the peer check is off")); }

Result<SocketOwner> PeerCheck::owner(const sockaddr_in& self, const sockaddr_in& remote) {
  if (!netlink_) return netlink_.error();
  const int fd = netlink_->get();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // the one socket, not a dump
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = self.sin_port;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_src[0] = self.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error(fmt::format("cannot ask the kernel's socket diagnostics: {}", os_error_text(errno)));

  alignas(nlmsghdr) char reply[8192];
  // A reply to an earlier request that timed out may still be queued: skip
  // anything that does not answer this one.
  for (int skipped = 0; skipped <= kStaleRepliesSkipped; ++skipped) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("no answer from the kernel's socket diagnostics: {}", os_error_text(errno)));
    }
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(message, static_cast<unsigned>(n))) return Error("a malformed socket diagnostics answer");
    if (message->nlmsg_seq != sequence_) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("a malformed socket diagnostics answer");
      return Error(
          fmt::format("the kernel's socket diagnostics do not know the socket: {}", os_error_text(-failure->error)));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return Error("a malformed socket diagnostics answer");
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->id.idiag_sport != self.sin_port || found->id.idiag_dport != remote.sin_port ||
        !same_address(found->idiag_family, found->id.idiag_src, self.sin_addr) ||
        !same_address(found->idiag_family, found->id.idiag_dst, remote.sin_addr)) {
      return Error("the socket diagnostics answered for another socket");
    }
    return SocketOwner{static_cast<uid_t>(found->idiag_uid), found->idiag_inode, found->idiag_state};
  }
  return Error("no answer from the kernel's socket diagnostics");
}

std::optional<std::string> PeerCheck::refusal(const sockaddr_in& local, const sockaddr_in& peer) {
  if (!enabled_) return std::nullopt;
  Result<SocketOwner> found = owner(peer, local);
  if (!found) return fmt::format("cannot tell who owns {}: {}", address_text(peer), found.error().text());
  if (found->inode == 0 || found->state != TCP_ESTABLISHED) {
    return fmt::format("the socket of {} is not an established socket with an owner (state {}, uid {}, inode {})",
                       address_text(peer), state_name(found->state), found->uid, found->inode);
  }
  if (found->uid != uid_) {
    return fmt::format("{} belongs to uid {}, not to the daemon's uid {}", address_text(peer), found->uid, uid_);
  }
  return std::nullopt;
}

}  // namespace mox
