/*
 * Runs the server's accept loop inside the calling process and takes it down again. Construction
 * fills the registry through the caller's `setup` before accepting starts; destruction terminates
 * the lifetime, then waits for the accept task and afterwards for the root scope's jobs.
 */
#include "support/server_harness.hpp"

#include <stdexcept>

#include "server/server.hpp"
#include "support/async.hpp"

namespace mox::testing {

InProcessServer::InProcessServer(const std::function<void(ServiceRegistry&, const Scope& root)>& setup,
                                 std::chrono::steady_clock::duration handshake_limit) {
  root_ = Scope::root("main", runtime_.executor());
  auto services = std::make_shared<ServiceRegistry>();
  setup(*services, root_);
  auto listener = bind_listener(runtime_.executor(), 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  // Port 0 let the system choose, so the number is read back here, before the listener is moved
  // away.
  port_ = listener->local_endpoint().port();
  auto context = std::make_shared<const ServerContext>(ServerContext{
      *UID::parse("test-instance"), std::move(services), &runtime_.blocking(), port_, {}, handshake_limit});
  accept_ = spawn_accept_loop(runtime_.executor(), std::move(listener.value()), lifetime_.ref(),
                              Scope::child(root_, "server"), std::move(context), PeerCheck::from_environment());
}

InProcessServer::~InProcessServer() {
  lifetime_.terminate();
  run_on(runtime_, [task = accept_]() -> Task<void> { co_await task.wait(); });
  // Taken before the reset, so the wait below still has the jobs to wait for.
  const ScopeJobs jobs = root_.jobs();
  root_.reset();
  run_on(runtime_, [jobs]() -> Task<void> { co_await jobs.finished(std::chrono::seconds(1)); });
  runtime_.shutdown(std::chrono::seconds(1));
}

}  // namespace mox::testing
