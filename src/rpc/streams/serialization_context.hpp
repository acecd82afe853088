// The call context: while one value (a call's arguments or one stream item)
// is read or written on a thread, the stream ends met in it are recorded here
// so that the executor can register them once the whole value is read. The
// context lives in a per-thread slot between enter and leave, which never
// wait, so values read on different threads never see each other's records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/streams/inbound.hpp"
#include "rpc/uid.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace mox {

// The source of a stream the daemon sends: the receiving side of the
// method's queue with the item encoder, consumed by the stream's pump job.
class OutboundSource {
 public:
  virtual ~OutboundSource() = default;
  // Waits for the next item; false at the end of the sequence.
  virtual Task<bool> wait_next() = 0;
  // Appends the item that wait_next found as JSON to `out`; an error when it
  // cannot be written (or the producer ended the sequence with one).
  virtual Result<void> write_next(std::string& out) = 0;
  // Appends that item's JSON as it reads inside a JSON string, for item
  // types streamed in bulk; false (nothing written) when the item has no
  // such form, and write_next is to be used.
  virtual bool write_next_escaped(std::string& /*out*/) { return false; }
  // Bytes write_next_escaped will append for that item, so that its
  // message is allocated once at its size; 0 when not known.
  virtual std::size_t next_escaped_size() const { return 0; }
};

// One stream end read out of a value.
struct StreamRecord {
  enum class Direction { FromRemote, ToRemote };
  Direction direction;
  UID stream_id;
  Lifetime lifetime;
  std::unique_ptr<InboundEndpoint> inbound;  // FromRemote
  std::unique_ptr<OutboundSource> outbound;  // ToRemote
};

class CallContext {
 public:
  // Installs a fresh context in this thread's slot ("Reentrance" is fatal).
  static void enter();
  // Takes the context out of the slot and returns its records ("someone
  // stole our context" is fatal when the slot is empty).
  static std::vector<StreamRecord> leave();
  // The context of this thread, or null outside enter/leave.
  static CallContext* current();

  void record(StreamRecord record) { records_.push_back(std::move(record)); }

 private:
  std::vector<StreamRecord> records_;
};

// Enter on construction, leave on destruction (dropping the records) unless
// taken with `leave()`.
class CallContextScope {
 public:
  CallContextScope() { CallContext::enter(); }
  ~CallContextScope() {
    if (!left_) CallContext::leave();
  }
  CallContextScope(const CallContextScope&) = delete;
  CallContextScope& operator=(const CallContextScope&) = delete;
  std::vector<StreamRecord> leave() {
    left_ = true;
    return CallContext::leave();
  }

 private:
  bool left_ = false;
};

}  // namespace mox
