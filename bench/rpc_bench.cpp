// Small calls over one connection: getGreeting and fileAttributes against
// the real daemon, sequential (1 in flight) and pipelined (64 in flight),
// beside a bare Beast WebSocket echo server on this machine answering
// messages of the same sizes (the anchor). Prints one table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_util.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using mox::testing::WsClient;

// A bare echo server: one connection, greeting first, then every text
// message answered with `reply` (with the request id of the call spliced in
// is not needed: the client matches replies in order).
class EchoServer {
 public:
  explicit EchoServer(std::string reply) : reply_(std::move(reply)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    ws.accept();
    ws.text(true);
    std::string greeting = "{\"type\":\"greeting\"}";
    ws.write(asio::buffer(greeting));
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      buffer.consume(buffer.size());
      ws.write(asio::buffer(reply_), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::string reply_;
  std::thread thread_;
};

struct Figures {
  double sequential_rate;
  double p50_us;
  double p99_us;
  double pipelined_rate;
};

// Runs `count` sequential calls then `count` calls with 64 in flight; the
// reply is any next frame (both servers answer in order here).
Figures measure(WsClient& client, const std::string& method, const std::string& args, int count) {
  std::vector<double> latencies;
  latencies.reserve(count);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    client.call("tolva.api.FsApi", method, args);
    client.read();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seq_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());

  constexpr int kInFlight = 64;
  start = Clock::now();
  int sent = 0, received = 0;
  for (; sent < kInFlight && sent < count; ++sent) client.call("tolva.api.FsApi", method, args);
  while (received < count) {
    client.read();
    ++received;
    if (sent < count) {
      client.call("tolva.api.FsApi", method, args);
      ++sent;
    }
  }
  double pipe_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {count / seq_seconds, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
          count / pipe_seconds};
}

// Each figure's median over the rounds.
Figures median_figures(const std::vector<Figures>& rounds) {
  auto median_of = [&](double Figures::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    return mox::bench::median(std::move(values));
  };
  return {median_of(&Figures::sequential_rate), median_of(&Figures::p50_us), median_of(&Figures::p99_us),
          median_of(&Figures::pipelined_rate)};
}

void row(const char* name, const Figures& mox, const Figures& echo) {
  std::printf("%-34s %12.0f %12.0f %8.2f\n", (std::string(name) + " seq calls/s").c_str(), mox.sequential_rate,
              echo.sequential_rate, mox.sequential_rate / echo.sequential_rate);
  std::printf("%-34s %12.1f %12.1f %8.2f\n", (std::string(name) + " seq p50 us").c_str(), mox.p50_us, echo.p50_us,
              mox.p50_us / echo.p50_us);
  std::printf("%-34s %12.1f %12.1f %8.2f\n", (std::string(name) + " seq p99 us").c_str(), mox.p99_us, echo.p99_us,
              mox.p99_us / echo.p99_us);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", (std::string(name) + " 64-deep calls/s").c_str(), mox.pipelined_rate,
              echo.pipelined_rate, mox.pipelined_rate / echo.pipelined_rate);
  std::printf("%-34s %12.2f %12.2f\n", (std::string(name) + " pipelined / sequential").c_str(),
              mox.pipelined_rate / mox.sequential_rate, echo.pipelined_rate / echo.sequential_rate);
}

}  // namespace

int main() {
  // The daemon and the anchor take turns, round by round, so that a slow
  // spell of this shared machine weighs on both sides alike.
  constexpr int kRounds = 5;
  constexpr int kCallsPerRound = 4000;
  auto port = mox::testing::free_port();
  mox::testing::Daemon daemon(mox::testing::Daemon::serving(port));
  if (!mox::testing::wait_for_port(port)) return 1;
  mox::testing::TempDir dir;
  const std::string attrs_args = "{\"path\":" + mox::testing::json_path(dir.path().string()) + "}";

  std::printf("small calls over one connection (%d rounds of %d calls each, medians)\n", kRounds, kCallsPerRound);
  std::printf("%-34s %12s %12s %8s\n", "metric", "mox", "echo", "ratio");
  for (auto [method, args] : {std::pair<std::string, std::string>{"getGreeting", "{}"},
                              std::pair<std::string, std::string>{"fileAttributes", attrs_args}}) {
    // The anchor answers with a message as long as the daemon's reply.
    std::string reply;
    {
      WsClient probe(port);
      probe.read();
      reply = probe.call_and_wait("tolva.api.FsApi", method, args).text;
    }
    EchoServer echo(reply);
    WsClient mox_client(port);
    WsClient echo_client(echo.port());
    mox_client.read();  // greetings
    echo_client.read();
    std::vector<Figures> mox_rounds, echo_rounds;
    for (int round = 0; round < kRounds; ++round) {
      mox_rounds.push_back(measure(mox_client, method, args, kCallsPerRound));
      echo_rounds.push_back(measure(echo_client, method, args, kCallsPerRound));
    }
    row(method.c_str(), median_figures(mox_rounds), median_figures(echo_rounds));
  }
  std::printf("anchor: a bare Beast WebSocket echo server (one thread) answering with a reply of the same size\n");
  return 0;
}
