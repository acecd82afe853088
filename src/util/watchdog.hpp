// The runtime's watchdog. The io_context runs in single-thread mode, where a
// worker never wakes another for the handlers it queues: a call's chain of
// small handlers stays on one thread instead of waking the other workers at
// every step. The cost is that a worker held by one long handler (a large
// directory listing, a spawn) would leave queued handlers and the reactor
// waiting. The watchdog looks at the workers' handler marks every
// millisecond while they are busy and, when one has been inside the same
// handler since its last look, posts an empty handler from outside, which
// wakes a sleeping worker to take over the queue. It sleeps while the
// workers are idle and the first handler to begin wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "util/asio.hpp"

namespace mox {

class Watchdog;

namespace handler_marks {

struct alignas(64) WorkerMarks {
  std::atomic<bool> busy{false};         // inside a handler now
  std::atomic<std::uint64_t> begun{0};   // outermost handlers begun so far
  Watchdog* watchdog = nullptr;
};

}  // namespace handler_marks

class Watchdog {
 public:
  static constexpr std::chrono::microseconds kTick{1000};

  Watchdog(asio::io_context& io, std::size_t workers);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The marks of worker `index`, to attach on that worker's thread.
  handler_marks::WorkerMarks* marks(std::size_t index) { return &marks_[index]; }

  // Called by a worker whose first handler after an idle spell begins.
  void on_busy() noexcept;

  // Ends the watchdog's thread; idempotent.
  void stop();

  // Empty handlers posted so far to relieve a held worker.
  std::uint64_t relief_posts() const { return relief_posts_.load(std::memory_order_relaxed); }

 private:
  void run();
  bool any_busy() const;

  asio::io_context& io_;
  const std::size_t workers_;
  std::unique_ptr<handler_marks::WorkerMarks[]> marks_;
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> relief_posts_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mox
