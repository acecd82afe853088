// The inbound endpoint of a stream whose items come from the client: the
// executor hands it each StreamData item, pause notice and failure while it
// holds the registry's lock, so no operation here ever waits. Implemented per
// item type by the stream machinery; owned by the stream's registry entry
// (releasing the entry closes the stream for writing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "rpc/protocol.hpp"
#include "rpc/uid.hpp"
#include "util/lifetime.hpp"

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
  // when the stream is registered under `route`. The relay owns the stream's
  // lifetime and terminates it when it ends.
  virtual void start_relay(const std::shared_ptr<ExecutorContext>& context, const UID& route, Lifetime lifetime) = 0;
  virtual Answer take_item(simdjson::dom::element data) = 0;
  // The same for an item that arrived as decoded bytes (a base64 string),
  // taken from `bytes`; nullopt, with `bytes` untouched, when the stream's
  // items are not bytes: the item must then be read from its JSON text.
  virtual std::optional<Answer> take_bytes(std::vector<std::uint8_t>& bytes) = 0;
  virtual void take_pause() = 0;
  virtual void take_failure(FailureInfo failure) = 0;
  // Marks the stream as cut short (an item that could not be decoded, an
  // overflowing buffer): once the buffered items are handed over, the method
  // sees the sequence end with `reason` instead of a normal end. Takes effect
  // when the endpoint is released.
  virtual void abandon(std::string reason) = 0;
};

}  // namespace mox
