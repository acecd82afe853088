// WatchMode and the coverage rule: how far below its path a subscription
// reaches. Paths are compared by whole components, so /a/bc is neither equal
// to nor below /a/b, and "//" or a trailing "/" make no difference. Pure
// functions, safe on any thread.
#pragma once

#include <string_view>

namespace mox {

// Ordered from weakest to strongest; a path watched again is only ever
// registered with a stronger mode.
enum class WatchMode { One = 0, Flat = 1, Recursive = 2 };

// "One", "Flat", "Recursive".
std::string_view mode_name(WatchMode mode);

inline int mode_rank(WatchMode mode) { return static_cast<int>(mode); }

// True when a subscription to `subscribed` in `mode` receives events for
// `path`: One, the path itself; Flat, the path and its direct children;
// Recursive, the path and everything below it.
bool covers(WatchMode mode, std::string_view subscribed, std::string_view path);

}  // namespace mox
