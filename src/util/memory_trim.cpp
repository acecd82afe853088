#include "util/memory_trim.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace mox {

Task<void> trim_memory_periodically(BlockingPool& pool, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await pool.run([] { ::malloc_trim(0); });
  }
}

}  // namespace mox
