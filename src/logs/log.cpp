#include "logs/log.hpp"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "logs/config.hpp"
#include "logs/state.hpp"

namespace mox::logs {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

std::atomic<const LoggerState*> g_state{nullptr};

// Every state ever installed, so that a pointer loaded from g_state stays
// valid for as long as a writer may use it. Only tests install more than one.
std::mutex g_states_mu;
std::vector<std::unique_ptr<LoggerState>> g_states;

// `path` covers `target` when it equals it or is a prefix of it that ends at a
// "::" segment boundary: server::rpc covers server::rpc::executor, not
// server::rpcx.
bool covers(std::string_view path, std::string_view target) {
  if (!target.starts_with(path)) return false;
  const std::string_view rest = target.substr(path.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Level LoggerState::level_for(std::string_view target) const {
  for (const ModuleLevel& m : modules) {
    if (covers(m.path, target)) return m.level;
  }
  return root_level;
}

Level LoggerState::max_level() const {
  Level max = root_level;
  for (const ModuleLevel& m : modules) max = std::max(max, m.level);
  return max;
}

void install_state(std::unique_ptr<LoggerState> state) {
  std::lock_guard lock(g_states_mu);
  const LoggerState* fresh = state.get();
  const Level max = fresh ? fresh->max_level() : Level::Off;
  const LoggerState* previous = g_state.exchange(fresh, std::memory_order_acq_rel);
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  if (previous != nullptr) {
    for (auto& kept : g_states) {
      if (kept.get() == previous && kept->file) kept->file->close();
    }
  }
  if (state) g_states.push_back(std::move(state));
}

bool enabled(Level level, std::string_view target) {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || level == Level::Off) return false;
  return level <= state->level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || level == Level::Off) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Timestamp date = format_timestamp(now);
  if (state->console) state->console->append(level, date.view(), target, message);
  if (state->file) state->file->append(level, date.view(), target, message);
}

void flush() {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr && state->console) state->console->flush();
  // The file appender writes each record straight to the file: nothing to flush.
}

}  // namespace mox::logs
