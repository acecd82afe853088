#include "util/memory_trim.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace mox {

Task<void> trim_memory_periodically(BlockingPool& pool, std::chrono::milliseconds interval,
                                    std::chrono::milliseconds longest) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = interval;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    const bool released = co_await pool.run([] { return ::malloc_trim(0) == 1; });
    wait = released ? interval : std::min(wait * 2, longest);
  }
}

}  // namespace mox
