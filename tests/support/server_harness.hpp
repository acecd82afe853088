// The daemon's server in the test process, on 127.0.0.1 with an ephemeral
// port and the services a test registers (for example a deliberately slow
// method), so tests can watch what happens inside a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "rpc/service.hpp"
#include "server/connection.hpp"
#include "util/lifetime.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox::testing {

class InProcessServer {
 public:
  // `setup` registers the services; it gets the root scope for providers
  // that launch jobs. Connections must complete their handshake within
  // `handshake_limit`.
  explicit InProcessServer(const std::function<void(ServiceRegistry&, const Scope& root)>& setup,
                           std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit);
  ~InProcessServer();

  std::uint16_t port() const { return port_; }
  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_{2};
  Scope root_;
  Lifetime lifetime_;
  TaskHandle accept_;
  std::uint16_t port_ = 0;
};

}  // namespace mox::testing
