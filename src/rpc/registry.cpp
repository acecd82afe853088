/*
 * Keeps two views of one connection's calls and streams under a single mutex: tables that own the
 * entries by id, and indexes from a route to its ids. Registering fills both views, unregistering
 * moves the entry out or erases it, and drop_route walks an index to release what a route still
 * owns. Both stream directions share one index, so an id leaves it only once neither direction
 * uses it. After close, registrations are no longer stored.
 */
#include "rpc/registry.hpp"

#include <exception>

#include "logs/fatal.hpp"
#include "logs/log.hpp"

namespace mox {

namespace {
constexpr std::string_view kTarget = "server::rpc::registry";
}

// The count of exceptions in flight is kept so that a guard taken during unwinding, say from a
// destructor, is not mistaken for one that failed itself.
Registry::Guard::Guard(Registry& r) : registry_(r), exceptions_(std::uncaught_exceptions()) {
  registry_.mutex_.lock();
  if (registry_.poisoned_) {
    // The destructor does not run for a guard whose constructor throws, so the mutex is released
    // by hand first.
    registry_.mutex_.unlock();
    fatal("registry is poisoned");
  }
}

Registry::Guard::~Guard() {
  // A guard made with one exception in flight and released with one still in flight does not
  // poison; a rise from one to two does. The flag is written before the unlock because the mutex
  // protects it.
  if (std::uncaught_exceptions() > exceptions_) registry_.poisoned_ = true;
  registry_.mutex_.unlock();
}

// The caller must hold the lock. Uses find, so that an unknown route does not gain an empty set.
void Registry::remove_from_route_set(std::unordered_map<UID, std::unordered_set<UID>>& index, const UID& route,
                                     const UID& id) {
  auto it = index.find(route);
  if (it != index.end()) it->second.erase(id);
}

std::uint64_t Registry::register_request(const UID& request_id, const UID& route, Scope scope) {
  LOG_TRACE(kTarget, "register_request {}", request_id);
  // Locals are destroyed in reverse order, so this must stay declared before the lock.
  std::optional<Request> replaced;  // released after the lock
  auto lock = acquire();
  // Counting up before use makes the first ticket 1, which leaves 0 free to mean "no ticket check"
  // in unregister_request.
  const std::uint64_t ticket = ++tickets_;
  if (closed_) return ticket;  // `scope` is released on return, aborting the call
  route_requests_[route].insert(request_id);
  // Looked up first: building the new entry moves the scope out, and a
  // second move of it would register an empty scope, aborting the new call.
  auto it = requests_.find(request_id);
  if (it == requests_.end()) {
    requests_.emplace(request_id, Request{route, std::move(scope), ticket});
  } else {
    replaced.emplace(std::move(it->second));
    // With an unchanged route the insert above added nothing, and removing the id here would hide
    // the new call from drop_route. When an id moves from route A to B, it is already in B's set
    // and only A's is cleaned.
    if (!(replaced->route == route)) remove_from_route_set(route_requests_, replaced->route, request_id);
    it->second = Request{route, std::move(scope), ticket};
  }
  return ticket;
}

std::optional<Registry::Request> Registry::unregister_request(const UID& request_id) {
  return unregister_request(request_id, 0);
}

std::optional<Registry::Request> Registry::unregister_request(const UID& request_id, std::uint64_t ticket) {
  LOG_TRACE(kTarget, "unregister_request {}", request_id);
  auto lock = acquire();
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return std::nullopt;
  // If ticket 5 was replaced by ticket 6 under the same id, the first call's cleanup passes 5,
  // finds 6 and leaves the entry alone.
  if (ticket != 0 && it->second.ticket != ticket) return std::nullopt;
  // Moved out before the erase, so the scope passes to the caller and the call is not released
  // under the lock.
  std::optional<Request> entry(std::move(it->second));
  requests_.erase(it);
  remove_from_route_set(route_requests_, entry->route, request_id);
  return entry;
}

void Registry::register_stream_from_remote(const UID& stream_id, const UID& route,
                                           std::unique_ptr<InboundEndpoint> endpoint) {
  LOG_TRACE(kTarget, "register_stream_from_remote {}", stream_id);
  auto lock = acquire();
  if (closed_) return;
  streams_from_remote_[stream_id] = StreamFromRemote{route, std::move(endpoint)};
  route_streams_[route].insert(stream_id);
}

std::optional<Registry::StreamFromRemote> Registry::unregister_stream_from_remote(const UID& stream_id) {
  LOG_TRACE(kTarget, "unregister_stream_from_remote {}", stream_id);
  auto lock = acquire();
  auto it = streams_from_remote_.find(stream_id);
  if (it == streams_from_remote_.end()) return std::nullopt;
  std::optional<StreamFromRemote> entry(std::move(it->second));
  streams_from_remote_.erase(it);
  if (!streams_to_remote_.contains(stream_id)) remove_from_route_set(route_streams_, entry->route, stream_id);
  return entry;
}

void Registry::register_stream_to_remote(const UID& stream_id, const UID& route, std::shared_ptr<Budget> budget,
                                         JobHandle pump) {
  LOG_TRACE(kTarget, "register_stream_to_remote {}", stream_id);
  auto lock = acquire();
  if (closed_) return;
  streams_to_remote_[stream_id] = StreamToRemote{route, std::move(budget), std::move(pump)};
  route_streams_[route].insert(stream_id);
}

void Registry::unregister_stream_to_remote(const UID& stream_id) {
  LOG_TRACE(kTarget, "unregister_stream_to_remote {}", stream_id);
  auto lock = acquire();
  auto it = streams_to_remote_.find(stream_id);
  if (it == streams_to_remote_.end()) return;
  // A stream id may name a stream in each direction; keep the index entry
  // while the other direction still uses it.
  if (!streams_from_remote_.contains(stream_id)) remove_from_route_set(route_streams_, it->second.route, stream_id);
  // Erased last, since the route passed above is a reference into this entry.
  streams_to_remote_.erase(it);
}

std::optional<std::int64_t> Registry::resume_stream(const UID& stream_id) {
  LOG_TRACE(kTarget, "resume_stream {}", stream_id);
  auto lock = acquire();
  auto it = streams_to_remote_.find(stream_id);
  if (it == streams_to_remote_.end()) return std::nullopt;
  // Needs a non-null budget from registration, as the pointer is not checked here.
  return it->second.budget->refill();
}

void Registry::drop_route(const UID& route) {
  LOG_TRACE(kTarget, "drop_route {}", route);
  auto lock = acquire();
  // Extracting takes the id set out of the index in one step; an unknown route gives an empty
  // node. The entries are destroyed with the mutex held, so nothing that runs during their
  // destruction on this thread may call back into the registry.
  if (auto node = route_requests_.extract(route)) {
    for (const auto& id : node.mapped()) requests_.erase(id);
  }
  if (auto node = route_streams_.extract(route)) {
    for (const auto& id : node.mapped()) {
      // An id may be in one table or both; erasing an absent one does nothing.
      streams_from_remote_.erase(id);
      streams_to_remote_.erase(id);
    }
  }
}

void Registry::close() {
  LOG_TRACE(kTarget, "close");
  auto lock = acquire();
  // Set under the same lock as the clearing, so a concurrent registration is either cleared below
  // or sees the flag.
  closed_ = true;
  requests_.clear();
  streams_from_remote_.clear();
  streams_to_remote_.clear();
  route_requests_.clear();
  route_streams_.clear();
}

// Counts table entries and index entries alike, so a leftover in either shows up. One call gives
// 2, and a stream id open in both directions gives 3: two table entries and one shared index
// entry.
size_t Registry::route_entry_count(const UID& route) {
  auto lock = acquire();
  size_t count = 0;
  for (auto& [id, entry] : requests_) count += entry.route == route;
  for (auto& [id, entry] : streams_from_remote_) count += entry.route == route;
  for (auto& [id, entry] : streams_to_remote_) count += entry.route == route;
  if (auto it = route_requests_.find(route); it != route_requests_.end()) count += it->second.size();
  if (auto it = route_streams_.find(route); it != route_streams_.end()) count += it->second.size();
  return count;
}

}  // namespace mox
