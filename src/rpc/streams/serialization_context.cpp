#include "rpc/streams/serialization_context.hpp"

#include "logs/fatal.hpp"

namespace mox {

namespace {
thread_local std::optional<CallContext> t_slot;
}

void CallContext::enter() {
  if (t_slot) fatal("Reentrance");
  t_slot.emplace();
}

std::vector<StreamRecord> CallContext::leave() {
  if (!t_slot) fatal("someone stole our context");
  auto records = std::move(t_slot->records_);
  t_slot.reset();
  return records;
}

CallContext* CallContext::current() { return t_slot ? &*t_slot : nullptr; }

}  // namespace mox
