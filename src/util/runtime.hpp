// The asynchronous runtime: one io_context run by one worker thread per CPU
// in the process's affinity mask, a thread that nudges idle workers while
// another is held, and a pool for blocking work that grows on demand up to
// 512 threads. Owned by the entry routine for the whole run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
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

namespace mox {

class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;

  explicit BlockingPool(size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on a pool thread: an idle one, or a new one while fewer
  // than the maximum exist (otherwise it waits for a free thread).
  void submit(std::function<void()> work);

  // Runs `work` on a pool thread and resumes the caller with its result.
  // An aborted caller resumes at once with operation_aborted while the work
  // runs to its end, so `work` must own everything it touches.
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
  // up to `blocking_grace` to finish. Work already queued (the aborts of
  // released scopes) gets a few rounds first, at most 50 ms.
  void shutdown(std::chrono::milliseconds blocking_grace);

  // CPUs in the affinity mask (first 1024), else the online processors; at least 1.
  static size_t available_cpus();

 private:
  // How long a worker held by a long handler can keep the reactor and the
  // queued work from the others: while handlers run, and after a quiet spell.
  static constexpr std::chrono::milliseconds kBusyNudgePeriod{20};
  static constexpr std::chrono::milliseconds kIdleNudgePeriod{200};

  void settle();
  void nudge();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> handled_{0};  // handlers the workers have run
  std::thread nudger_;
  std::mutex nudger_mutex_;
  std::condition_variable nudger_wake_;
  BlockingPool blocking_;
  bool stopped_ = false;  // guarded by nudger_mutex_
};

template <class F>
Task<std::invoke_result_t<F>> BlockingPool::run(F work) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Handler = PendingHandler<error_code, std::optional<Value>>;

  // Shared between the pool thread and the cancellation slot: whoever takes
  // the handler under the lock completes it, exactly once.
  struct Pending {
    std::mutex mutex;
    std::optional<Handler> handler;
  };

  auto executor = co_await asio::this_coro::executor;
  auto initiate = [this, &work, &executor](auto handler) {
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler), executor);
    auto slot = pending->handler->slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
        auto p = weak.lock();
        if (!p) return;
        std::optional<Handler> h;
        {
          std::lock_guard lock(p->mutex);
          h.swap(p->handler);
        }
        if (h) h->complete(error_code(asio::error::operation_aborted), std::optional<Value>());
      });
    }
    submit([pending, w = std::move(work)]() mutable {
      std::optional<Value> value;
      if constexpr (std::is_void_v<R>) {
        w();
        value.emplace();
      } else {
        value.emplace(w());
      }
      std::optional<Handler> h;
      {
        std::lock_guard lock(pending->mutex);
        h.swap(pending->handler);
      }
      if (h) h->complete(error_code{}, std::move(value));
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, value] =
      co_await asio::async_initiate<decltype(token), void(error_code, std::optional<Value>)>(initiate, token);
  if (ec) throw boost::system::system_error(ec);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace mox
