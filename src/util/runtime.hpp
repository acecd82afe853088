// The asynchronous runtime: one io_context run by one worker thread per CPU
// in the process's affinity mask, and a pool for blocking work that grows on
// demand up to 512 threads. The workers serve the network side; work whose
// duration depends on the file system, another process or the size of the
// input goes to the pool, so that no handler holds a worker for long (short
// exceptions: a cached attribute, the stat of a watched path's event).
// Owned by the entry routine for the whole run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include "util/asio.hpp"
#include "util/waiter.hpp"

namespace mox {

// Threads for blocking work. Up to one per CPU (at least 2) start as soon as work
// finds no idle thread; past that, work waits for a busy thread, and when it
// has waited kStall (its threads are held: a lock, a pipe, a terminal read,
// a hung mount) one more thread is started, up to kMaxThreads. So a burst of
// short calls is served by a few threads that take item after item, while
// work stuck for good never keeps the rest waiting for long.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;
  static constexpr size_t kMinCoreThreads = 2;
  static constexpr std::chrono::milliseconds kStall{5};

  explicit BlockingPool(size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on a pool thread: an idle one, a new one while fewer than
  // the core count run, else the first to come free (or a new one after
  // kStall).
  void submit(std::function<void()> work);

  // Runs `work` on a pool thread and resumes the caller with its result
  // (an exception it raised is raised again in the caller). An aborted
  // caller resumes at once with operation_aborted while the work runs to
  // its end, so `work` must own everything it touches.
  template <class F>
  Task<std::invoke_result_t<F>> run(F work);

  // Stops taking work and waits up to `grace` for the threads to finish;
  // threads still busy after that are abandoned. True when all ended.
  bool shutdown(std::chrono::milliseconds grace);

  size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(size_t worker_threads = available_cpus());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return asio::prefer(io_.get_executor(), asio::execution::relationship.continuation); }
  asio::io_context& io_context() { return io_; }
  BlockingPool& blocking() { return blocking_; }

  // Stops the workers (pending tasks are dropped) and gives blocking work
  // up to `blocking_grace` to finish; pool threads still busy then (stuck
  // in a system call that never returns) are abandoned, never joined.
  // Whoever ends scopes waits for their jobs first (ScopeJobs::finished).
  // False when a pool thread was abandoned.
  bool shutdown(std::chrono::milliseconds blocking_grace);

  // CPUs in the affinity mask (first 1024), else the online processors; at least 1.
  static size_t available_cpus();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
  std::atomic<bool> stopped_{false};
};

template <class F>
Task<std::invoke_result_t<F>> BlockingPool::run(F work) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Handler = PendingHandler<error_code, std::exception_ptr, std::optional<Value>>;

  struct Abort {
    void operator()(Handler& handler) const {
      handler.complete(error_code(asio::error::operation_aborted), nullptr, std::optional<Value>());
    }
  };
  // Shared between the pool thread and the cancellation slot: whoever takes
  // the handler under the lock completes it, exactly once.
  struct Pending {
    std::mutex mutex;
    WaitSlot<Abort, error_code, std::exception_ptr, std::optional<Value>> waiter;
  };

  auto executor = co_await asio::this_coro::executor;
  auto initiate = [this, &work, &executor](auto handler) {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(pending->mutex);
      pending->waiter.park(Handler(std::move(handler), executor), pending, pending->mutex);
    }
    submit([pending, w = std::move(work)]() mutable {
      std::optional<Value> value;
      std::exception_ptr failure;  // a broken invariant: raised again in the caller
      try {
        if constexpr (std::is_void_v<R>) {
          w();
          value.emplace();
        } else {
          value.emplace(w());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::optional<Handler> h;
      {
        std::lock_guard lock(pending->mutex);
        h = pending->waiter.take();
      }
      if (h) h->complete(error_code{}, std::move(failure), std::move(value));
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, failure, value] =
      co_await asio::async_initiate<decltype(token), void(error_code, std::exception_ptr, std::optional<Value>)>(
          initiate, token);
  if (ec) throw boost::system::system_error(ec);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace mox
