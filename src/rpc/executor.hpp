// The call executor of one connection: takes the transport messages the
// socket has read, in order, one at a time; starts every call as a job in a
// scope of its own (a blocking body runs on the blocking pool, so the
// executor never waits for one); hands stream traffic to the local stream
// ends; sends failures and stream closes back through the outgoing queue.
// Call jobs send their own replies. Log target: server::rpc::executor.
#pragma once

#include <memory>

#include "rpc/protocol.hpp"
#include "rpc/registry.hpp"
#include "rpc/service.hpp"
#include "rpc/uid.hpp"
#include "util/queue.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox {

using OutgoingSender = QueueSender<OutgoingMessage>;
using IncomingReceiver = QueueReceiver<IncomingMessage>;

// What the executor shares with the jobs it starts. The pump and relay jobs
// of the connection's streams hold it (and with it the connection's scope);
// call jobs hold only the registry and an outgoing sender, so a connection
// that goes away ends its running calls.
struct ExecutorContext {
  std::shared_ptr<const ServiceRegistry> services;
  Scope scope;  // the connection's scope
  OutgoingSender outgoing;
  UID instance;
  std::shared_ptr<Registry> registry;
  BlockingPool* blocking;  // where blocking bodies run; outlives every connection
};

// Runs until the incoming queue ends (the socket's receive loop is gone) or
// the outgoing queue is closed, or until the caller drops it.
Task<void> run_executor(IncomingReceiver incoming, OutgoingSender outgoing,
                        std::shared_ptr<const ServiceRegistry> services, Scope scope, UID instance,
                        BlockingPool* blocking);

}  // namespace mox
