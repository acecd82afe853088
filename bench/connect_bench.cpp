// Connection set-up: what the peer check adds to every accepted connection.
// Times the check's kernel lookup on its own (in this process, on sockets
// accepted here), and the whole connect + handshake + greeting against the
// daemon with the check on and with it off, the two daemons taking turns in
// the same run. Prints one table.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lean_client.hpp"
#include "server/peer_check.hpp"
#include "support/daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using mox::testing::Daemon;

constexpr int kConnections = 400;  // per round and daemon
constexpr int kRounds = 5;

// Takes `v` by value, so the sort leaves the caller's samples in their order. The index is cut to
// a whole number, not interpolated: with 2000 samples, p = 0.5 reads v[1000] and p = 0.99 reads
// v[1980]. The clamp keeps p = 1 on the last element; `v` must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The double representation keeps fractions of a microsecond, which matter for a short lookup.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The lookup alone: a listener and its clients in this process, each
// accepted socket checked once.
std::vector<double> lookup_micros(int count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes it back here for the
  // clients to connect to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 128);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  auto check = mox::PeerCheck::enabled();
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    // One thread can play both sides: the kernel completes the connection from the listen backlog
    // before accept4 is called.
    const int client = mox::testing::connect_tcp("127.0.0.1", ntohs(address.sin_port));
    sockaddr_in peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_length);
    // Both addresses are known by now and both sockets are still open, so the time covers the
    // `refusal` call and nothing else.
    const auto start = Clock::now();
    const auto refused = check.refusal(local, peer);
    times.push_back(micros_since(start));
    if (refused) {
      std::fprintf(stderr, "the check refused this process's own client: %s\n", refused->c_str());
      std::exit(1);
    }
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
  return times;
}

// Connect, upgrade and the greeting, as a client sees it.
double connect_micros(std::uint16_t port) {
  const auto start = Clock::now();
  mox::bench::LeanClient client(port);
  (void)client.next_text();
  // The elapsed time is computed before `client` is destroyed, so tearing the connection down is
  // not counted.
  return micros_since(start);
}

// Returns once the port accepts connections, so daemon start-up stays out of the timings; a port
// that never opens ends the benchmark.
std::unique_ptr<Daemon> start(std::uint16_t port, bool checked) {
  auto options = Daemon::serving(port);
  if (!checked) options.env["MOX_PEER_CHECK"] = "off";
  auto daemon = std::make_unique<Daemon>(std::move(options));
  if (!mox::testing::wait_for_port(port)) std::exit(1);
  return daemon;
}

}  // namespace

int main() {
  const auto checked_port = mox::testing::free_port();
  auto checked = start(checked_port, true);
  const auto unchecked_port = mox::testing::free_port();
  auto unchecked = start(unchecked_port, false);

  // Samples of all rounds are pooled, 5 * 400 = 2000 per list, and percentiles are taken over the
  // pool, not per round.
  std::vector<double> lookups, with_check, without_check;
  for (int round = 0; round < kRounds; ++round) {
    auto l = lookup_micros(kConnections);
    lookups.insert(lookups.end(), l.begin(), l.end());
    // Alternating after every single connection lets a change in machine load fall on both daemons
    // alike.
    for (int i = 0; i < kConnections; ++i) {
      with_check.push_back(connect_micros(checked_port));
      without_check.push_back(connect_micros(unchecked_port));
    }
  }

  std::printf("connection set-up (%d rounds of %d connections, the two daemons alternating)\n", kRounds, kConnections);
  std::printf("%-40s %10s %10s\n", "us per connection", "median", "p99");
  std::printf("%-40s %10.1f %10.1f\n", "peer check lookup alone", percentile(lookups, 0.5), percentile(lookups, 0.99));
  std::printf("%-40s %10.1f %10.1f\n", "connect + handshake + greeting, checked", percentile(with_check, 0.5),
              percentile(with_check, 0.99));
  std::printf("%-40s %10.1f %10.1f\n", "connect + handshake + greeting, off", percentile(without_check, 0.5),
              percentile(without_check, 0.99));
  // A ratio of two percentiles, not a percentile of per-connection ratios: medians of 20 us and
  // 200 us would print 0.10.
  std::printf("%-40s %10.2f %10.2f\n", "lookup / checked set-up",
              percentile(lookups, 0.5) / percentile(with_check, 0.5),
              percentile(lookups, 0.99) / percentile(with_check, 0.99));
  std::printf("%-40s %10.2f %10.2f\n", "checked / off set-up",
              percentile(with_check, 0.5) / percentile(without_check, 0.5),
              percentile(with_check, 0.99) / percentile(without_check, 0.99));
  std::printf("anchor: the same daemon binary with MOX_PEER_CHECK=off, in turns with the checked one\n");
  // Both inputs are closed before the first wait, so neither daemon's exit has to precede the
  // other's signal.
  checked->close_stdin();
  unchecked->close_stdin();
  checked->wait();
  unchecked->wait();
  return 0;
}
