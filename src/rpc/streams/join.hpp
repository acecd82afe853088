// Joining stream ends to the connection. A stream the daemon sends gets a
// budget and a pump job in the connection's scope that turns the method's
// items into StreamData (100 per credit grant) and ends with StreamClosed; a
// stream the client sends gets its inbound endpoint registered and its relay
// started. Log target: server::rpc::executor.
#pragma once

#include <memory>
#include <vector>

#include "rpc/executor.hpp"
#include "rpc/streams/serialization_context.hpp"

namespace mox {

// Registers every record of one value under `route`, starting what each
// stream needs.
void register_stream_records(const std::shared_ptr<ExecutorContext>& context, const UID& route,
                             std::vector<StreamRecord> records);

// The pump job of one stream to remote.
Task<void> pump_stream(std::shared_ptr<ExecutorContext> context, UID route, UID stream_id,
                       std::unique_ptr<OutboundSource> source, std::shared_ptr<Budget> budget, Lifetime lifetime);

}  // namespace mox
