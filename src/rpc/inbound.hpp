// The inbound endpoint of a stream whose items come from the client: the
// executor hands it each StreamData item, pause notice and failure while it
// holds the registry's lock, so no operation here ever waits. Implemented per
// item type by the stream machinery; owned by the stream's registry entry
// (releasing the entry closes the stream for writing).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "rpc/protocol.hpp"
#include "rpc/uid.hpp"

namespace mox {

struct StreamRecord;
struct ExecutorContext;

class InboundEndpoint {
 public:
  enum class Outcome { Accepted, ReceiverGone, BufferFull, DecodeError };
  struct Answer {
    Outcome outcome = Outcome::Accepted;
    std::vector<StreamRecord> new_streams;  // ends found inside an accepted item
    std::string error;                      // the decode error's text
  };

  virtual ~InboundEndpoint() = default;
  // Starts the relay that hands buffered entries to the method; called once,
  // when the stream is registered under `route`.
  virtual void start_relay(const std::shared_ptr<ExecutorContext>& context, const UID& route) = 0;
  virtual Answer take_item(simdjson::dom::element data) = 0;
  virtual void take_pause() = 0;
  virtual void take_failure(FailureInfo failure) = 0;
};

}  // namespace mox
