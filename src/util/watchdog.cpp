#include "util/watchdog.hpp"

#include <vector>

#include <boost/asio/post.hpp>

#include "logs/fatal.hpp"
#include "util/handler_marks.hpp"

namespace mox {

namespace handler_marks {

namespace {
thread_local WorkerMarks* t_marks = nullptr;
thread_local unsigned t_depth = 0;
}  // namespace

void attach(WorkerMarks* marks) noexcept { t_marks = marks; }

void Mark::begin() noexcept {
  begun_ = true;
  if (t_depth++ != 0) return;
  WorkerMarks* marks = t_marks;
  if (marks == nullptr) return;
  marks->begun.fetch_add(1, std::memory_order_relaxed);
  // Sequentially consistent with the watchdog's check before it sleeps:
  // either it sees this worker busy, or this worker sees it asleep.
  marks->busy.store(true, std::memory_order_seq_cst);
  marks->watchdog->on_busy();
}

void Mark::end() noexcept {
  begun_ = false;
  if (--t_depth != 0) return;
  if (WorkerMarks* marks = t_marks) marks->busy.store(false, std::memory_order_release);
}

}  // namespace handler_marks

Watchdog::Watchdog(asio::io_context& io, std::size_t workers)
    : io_(io), workers_(workers), marks_(std::make_unique<handler_marks::WorkerMarks[]>(workers)) {
  for (std::size_t i = 0; i < workers_; ++i) marks_[i].watchdog = this;
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::on_busy() noexcept {
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::any_busy() const {
  for (std::size_t i = 0; i < workers_; ++i)
    if (marks_[i].busy.load(std::memory_order_seq_cst)) return true;
  return false;
}

void Watchdog::run() {
  set_thread_name("mox-watchdog");
  std::vector<std::uint64_t> seen(workers_);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Look at every worker; remember what each has begun.
    bool held = false;
    bool progress = false;
    for (std::size_t i = 0; i < workers_; ++i) {
      const bool busy = marks_[i].busy.load(std::memory_order_acquire);
      const std::uint64_t begun = marks_[i].begun.load(std::memory_order_relaxed);
      if (begun != seen[i]) progress = true;
      else if (busy) held = true;  // the handler it was in at the last look
      seen[i] = begun;
    }
    if (held) {
      // Posted from outside the workers, the empty handler wakes one that
      // sleeps (or the one polling the reactor), which then serves the
      // queue the held worker cannot.
      relief_posts_.fetch_add(1, std::memory_order_relaxed);
      asio::post(io_, [] {});
    } else if (!progress) {
      // Idle for a whole tick: sleep until a handler begins.
      sleeping_.store(true, std::memory_order_seq_cst);
      if (!any_busy()) wake_.wait(lock, [this] { return woken_ || stopping_; });
      sleeping_.store(false, std::memory_order_relaxed);
      woken_ = false;
      for (std::size_t i = 0; i < workers_; ++i) seen[i] = marks_[i].begun.load(std::memory_order_relaxed);
    }
    wake_.wait_for(lock, kTick, [this] { return stopping_; });
  }
}

}  // namespace mox
