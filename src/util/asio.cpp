/*
 * Turns a cancellation of the current coroutine into the error that an aborted Boost.Asio
 * operation reports.
 */
#include "util/asio.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mox {

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace mox
