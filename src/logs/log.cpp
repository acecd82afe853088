// Placeholder until the logger lands: accepts nothing.
#include "logs/log.hpp"
namespace mox::logs {
namespace detail { std::atomic<std::uint8_t> g_max_level{0}; }
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}
}  // namespace mox::logs
