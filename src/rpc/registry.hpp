// The route registry of one connection: the calls running and the streams
// open on behalf of each remote endpoint (route). Shared by the executor,
// call jobs and stream jobs; one lock, held briefly and never while waiting.
// Releasing an entry ends what it owns: a call's scope (aborting the call),
// a stream's inbound endpoint, a pump job's handle (aborting the pump).
// Log target: server::rpc::registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "rpc/streams/budget.hpp"
#include "rpc/streams/inbound.hpp"
#include "rpc/uid.hpp"
#include "util/scope.hpp"

namespace mox {

class Registry {
 public:
  struct Request {
    UID route;
    Scope scope;
    std::uint64_t ticket = 0;  // tells this registration from a later one under the same id
  };
  struct StreamFromRemote {
    UID route;
    std::unique_ptr<InboundEndpoint> endpoint;
  };
  struct StreamToRemote {
    UID route;
    std::shared_ptr<Budget> budget;
    JobHandle pump;  // abort_on_drop was called on it
  };

  // Returns the registration's ticket. A registration under an id already
  // present replaces the old entry, whose call is then released.
  std::uint64_t register_request(const UID& request_id, const UID& route, Scope scope);
  std::optional<Request> unregister_request(const UID& request_id);
  // Removes the entry only when it is still the registration with `ticket`:
  // a call that was replaced by a later one under the same id must not
  // remove (and so abort) its successor.
  std::optional<Request> unregister_request(const UID& request_id, std::uint64_t ticket);
  void register_stream_from_remote(const UID& stream_id, const UID& route, std::unique_ptr<InboundEndpoint> endpoint);
  std::optional<StreamFromRemote> unregister_stream_from_remote(const UID& stream_id);
  void register_stream_to_remote(const UID& stream_id, const UID& route, std::shared_ptr<Budget> budget,
                                 JobHandle pump);
  void unregister_stream_to_remote(const UID& stream_id);
  // Refills the stream's budget; nullopt when the stream is unknown, else
  // the units it held before.
  std::optional<std::int64_t> resume_stream(const UID& stream_id);
  // Releases everything of the route.
  void drop_route(const UID& route);
  // Releases every entry of every route, and from then on releases each new
  // registration at once: the connection is gone, so no call can answer and
  // no stream can move any more. Without this, a pump waiting on a method
  // (say, a child's output) keeps the registry, and with it the client's
  // streams into that method (the child's input), alive forever.
  void close();

  // Runs `f(InboundEndpoint&)` under the lock when the stream is registered;
  // returns whether it was.
  template <class F>
  bool with_stream_from_remote(const UID& stream_id, F&& f) {
    auto lock = acquire();
    auto it = streams_from_remote_.find(stream_id);
    if (it == streams_from_remote_.end()) return false;
    f(*it->second.endpoint);
    return true;
  }

  // For tests: how many entries the route still has across all tables.
  size_t route_entry_count(const UID& route);

 private:
  // A lock that turns into a fatal error after a fatal error unwound
  // through a holder (the tables may be half-updated).
  class Guard {
   public:
    explicit Guard(Registry& r);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Registry& registry_;
    int exceptions_;
  };
  Guard acquire() { return Guard(*this); }
  void remove_from_route_set(std::unordered_map<UID, std::unordered_set<UID>>& index, const UID& route, const UID& id);

  std::mutex mutex_;
  bool poisoned_ = false;
  bool closed_ = false;
  std::uint64_t tickets_ = 0;  // the last ticket handed out
  std::unordered_map<UID, Request> requests_;
  std::unordered_map<UID, StreamFromRemote> streams_from_remote_;
  std::unordered_map<UID, StreamToRemote> streams_to_remote_;
  std::unordered_map<UID, std::unordered_set<UID>> route_requests_;
  std::unordered_map<UID, std::unordered_set<UID>> route_streams_;
};

}  // namespace mox
