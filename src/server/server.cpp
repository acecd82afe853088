#include "server/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "api/exec_api.hpp"
#include "api/fs_api.hpp"
#include "api/watch_api.hpp"
#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "rpc/socket.hpp"
#include "server/connection.hpp"
#include "server/peer_check.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/race.hpp"
#include "util/scope.hpp"
#include "watch/watcher.hpp"

namespace mox {

namespace {

using asio::ip::tcp;
constexpr std::string_view kTarget = "server";
constexpr int kListenBacklog = 1024;
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kJobsUnwindLimit = std::chrono::seconds(1);

// After an accept error (out of descriptors or memory) the loop waits this
// long before it tries again, instead of spinning on a listener that stays
// readable.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

struct Accepted {
  tcp::socket socket;
  sockaddr_in local;
  sockaddr_in peer;
};

tcp::endpoint to_endpoint(const sockaddr_in& address) {
  return {asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

// Accepts one connection with close-on-exec set atomically, so children
// spawned later never inherit client sockets. Transient failures of a single
// pending connection (it was reset before we took it) are skipped.
Task<Result<Accepted>> accept_one(tcp::acceptor& acceptor) {
  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    Accepted accepted{tcp::socket(acceptor.get_executor()), {}, {}};
    socklen_t length = sizeof accepted.peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      co_return Error::last_os();
    }
    length = sizeof accepted.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&accepted.local), &length) != 0) {
      ::close(fd);
      continue;  // the connection is already gone
    }
    error_code ec;
    accepted.socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return Error(ec.message());
    }
    co_return std::move(accepted);
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs until the server lifetime terminates. Owns the "server" scope: when
// the loop ends the scope goes, and with it every connection's scope and
// job. An accept error (descriptors or memory exhausted) is logged once per
// burst and retried after a pause: connections already open keep running,
// and once they give descriptors back new ones are served again.
Task<void> accept_loop(tcp::acceptor acceptor, LifetimeRef lifetime, Scope server_scope,
                       std::shared_ptr<const ServerContext> context, PeerCheck peer_check) {
  bool failing = false;
  for (;;) {
    auto accepted = co_await until_terminated(lifetime, accept_one(acceptor));
    if (!accepted) break;
    if (!accepted->ok()) {
      if (!failing) {
        LOG_ERROR(kTarget, "Failed to accept a connection: {}; accepting again every {} ms until it works",
                  accepted->error().text(), kAcceptRetryDelay.count());
      }
      failing = true;
      if (!co_await until_terminated(lifetime, sleep_for(kAcceptRetryDelay))) break;
      continue;
    }
    failing = false;
    Accepted& connection = accepted->value();
    const auto peer = to_endpoint(connection.peer);
    auto peer_text = endpoint_text(peer);
    // Before a byte is read: a refused peer's request is never parsed.
    if (auto refused = peer_check.refusal(connection.local, connection.peer)) {
      LOG_WARN_LIMITED(kTarget, "Refused connection from {}: {}", peer_text, *refused);
      continue;  // the socket closes here
    }
    LOG_DEBUG(kTarget, "Accepted connection from {}", peer_text);
    error_code ec;
    // Frames are small and each is written whole: sending at once matters
    // more than coalescing (a pause notice right after an item would
    // otherwise wait for the peer's delayed acknowledgement).
    connection.socket.set_option(tcp::no_delay(true), ec);
    auto scope = Scope::child(server_scope, fmt::format("{} connection", peer_text));
    auto body = [served = Connection{std::move(connection.socket), peer, std::move(scope), lifetime,
                                     context}]() mutable -> Task<void> {
      co_await serve_connection(std::move(served));
    };
    spawn_task(acceptor.get_executor(), "connection", std::move(body));
  }
}

}  // namespace

TaskHandle spawn_accept_loop(Executor executor, tcp::acceptor acceptor, LifetimeRef lifetime, Scope server_scope,
                             std::shared_ptr<const ServerContext> context, PeerCheck peer_check) {
  return spawn_task(std::move(executor), "accept loop",
                    [acceptor = std::move(acceptor), lifetime, scope = std::move(server_scope),
                     context = std::move(context), peer_check = std::move(peer_check)]() mutable -> Task<void> {
                      co_await accept_loop(std::move(acceptor), lifetime, std::move(scope), std::move(context),
                                           std::move(peer_check));
                    });
}

Result<tcp::acceptor> bind_listener(Executor executor, std::uint16_t port) {
  auto failed = [](int code) { return Error::os(code).context("failed to bind tcp listener"); };
  // Flags given at creation leave no moment in which a spawned child could inherit the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR must be set before bind to count; it lets a restarted daemon take the port while
  // old connections are in TIME_WAIT. The chain stops at the first failure, so errno belongs to
  // the call that failed.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, kListenBacklog) < 0) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return failed(code);
  }
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message()).context("failed to bind tcp listener");
  }
  return acceptor;
}

Task<void> run_server(Runtime& runtime, Opts opts, TerminationReceiver termination) {
  const auto executor = runtime.executor();
  auto root = Scope::root("main", executor);
  auto watcher_scope = Scope::child(root, "watcher");
  auto watcher = Watcher::create(executor, runtime.blocking());
  if (!watcher) fatal(fmt::format("Failed to create watcher: {}", watcher.error().text()));
  launch_event_loop(watcher_scope, watcher.value());
  auto temp_dirs = std::make_shared<TempDirs>();
  auto fs_api_scope = Scope::child(root, "fs api");
  auto watch_api_scope = Scope::child(root, "watch api");
  auto server_scope = Scope::child(root, "server");
  auto services = std::make_shared<ServiceRegistry>();
  services->register_provider("tolva.api.FsApi", std::make_shared<FsApiProvider>(
                                                     fs_api_scope, temp_dirs, runtime.blocking(), opts.instance_uid));
  services->register_provider("tolva.api.ExecApi", std::make_shared<ExecApiProvider>(executor, &runtime.blocking()));
  services->register_provider("tolva.api.WatchApi",
                              std::make_shared<WatchApiProvider>(watch_api_scope, watcher.value(), runtime.blocking()));

  auto listener = bind_listener(executor, opts.port);
  if (!listener) fatal(fmt::format("failed to start server: {}", listener.error().text()));
  auto context = std::make_shared<const ServerContext>(
      ServerContext{opts.instance_uid, std::move(services), &runtime.blocking(), listener->local_endpoint().port(),
                    allowed_origins_from_environment()});

  Lifetime server_lifetime;
  auto accept_task = spawn_accept_loop(executor, std::move(listener.value()), server_lifetime.ref(),
                                       std::move(server_scope), std::move(context), PeerCheck::from_environment());

  co_await termination.receive();
  LOG_DEBUG(kTarget, "Terminating daemon services");

  auto shut_down = [&]() -> Task<void> {
    LOG_DEBUG(kTarget, "Shutting down server");
    server_lifetime.terminate();
    co_await accept_task.wait();
    LOG_DEBUG(kTarget, "Server is shut down");
  };
  if (!co_await with_timeout(kShutdownLimit, shut_down())) LOG_ERROR(kTarget, "Shutdown timed out");

  temp_dirs->dispose();

  // Every job of the daemon ends with the root scope. Their aborts run on
  // the workers: wait until each has unwound (releasing what it holds)
  // before the runtime stops.
  const ScopeJobs jobs = root.jobs();
  root.reset();
  if (!co_await jobs.finished(kJobsUnwindLimit)) LOG_DEBUG(kTarget, "Some jobs were still unwinding at shutdown");
}

}  // namespace mox
