#include "util/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <future>

#include "logs/fatal.hpp"

namespace mox {

struct BlockingPool::State {
  State(size_t max, std::chrono::milliseconds keep) : max_threads(max), keep_alive(keep) {}

  const size_t max_threads;
  const std::chrono::milliseconds keep_alive;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<State> self) {
    set_thread_name("mox-blocking");
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->queue.empty()) {
        if (self->stopping) break;
        ++self->idle;
        bool woke = self->work_ready.wait_for(lock, self->keep_alive,
                                              [&] { return !self->queue.empty() || self->stopping; });
        --self->idle;
        if (!woke) break;  // idle for too long: let the pool shrink
        continue;
      }
      auto work = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const FatalError&) {
        // Reported where it was raised; the thread serves on.
      } catch (const std::exception& e) {
        report_fatal(e.what(), std::source_location::current());
      }
      work = nullptr;  // release what the work owned before waiting again
      lock.lock();
    }
    if (--self->threads == 0) self->all_exited.notify_all();
  }
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(work));
  if (state_->idle >= state_->queue.size()) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // a busy thread will take it
  ++state_->threads;
  lock.unlock();
  std::thread(&State::worker, state_).detach();
}

bool BlockingPool::shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->work_ready.notify_all();
  return state_->all_exited.wait_for(lock, grace, [&] { return state_->threads == 0; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

size_t Runtime::available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

// The io_context is told that one thread runs it: a worker then keeps the
// handlers it posts and the completions its reactor pass finds, instead of
// waking an idle worker for each (a futex wake, a context switch on another
// CPU and contention on the scheduler's lock, per call). Several workers
// still run it, and work posted from outside wakes an idle one; the nudger
// posts an empty handler now and then so that a worker held by a long
// handler (a large file hashed or listed, a lock waited for) leaves the
// reactor and the queued work to another.
Runtime::Runtime(size_t worker_threads) : io_(1) {
  work_.emplace(io_.get_executor());
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      set_thread_name("mox-worker");
      pthread_setname_np(pthread_self(), "mox-worker");
      for (;;) {
        try {
          while (io_.run_one() != 0) handled_.fetch_add(1, std::memory_order_relaxed);
          return;
        } catch (const FatalError&) {
          // Reported where it was raised; the worker serves on.
        } catch (const std::exception& e) {
          report_fatal(e.what(), std::source_location::current());
        }
      }
    });
  }
  if (worker_threads > 1) nudger_ = std::thread([this] { nudge(); });
}

// Every kBusyNudgePeriod while the workers ran handlers other than the
// nudges since the last one, else every kIdleNudgePeriod: an idle daemon
// wakes a few times a second only.
void Runtime::nudge() {
  set_thread_name("mox-nudger");
  pthread_setname_np(pthread_self(), "mox-nudger");
  std::unique_lock lock(nudger_mutex_);
  auto period = kIdleNudgePeriod;
  std::uint64_t seen = handled_.load(std::memory_order_relaxed);
  while (!nudger_wake_.wait_for(lock, period, [this] { return stopped_; })) {
    const std::uint64_t now = handled_.load(std::memory_order_relaxed);
    period = now - seen > 1 ? kBusyNudgePeriod : kIdleNudgePeriod;
    seen = now;
    asio::post(io_, [] {});
  }
}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(0)); }

void Runtime::settle() {
  // Tasks waiting on the daemon's own queues and lifetimes are owned by
  // those, not by the io_context: only the aborts already posted to them
  // release them (and whatever they hold in a cycle). Each round lets the
  // work queued before it run; the rounds stop early when the workers are
  // busy elsewhere.
  constexpr int kRounds = 32;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  for (int round = 0; round < kRounds; ++round) {
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    asio::post(io_, [reached] { reached->set_value(); });
    if (done.wait_until(deadline) != std::future_status::ready) return;
  }
}

void Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  {
    std::lock_guard lock(nudger_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  nudger_wake_.notify_all();
  if (nudger_.joinable()) nudger_.join();
  settle();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.shutdown(blocking_grace);
}

}  // namespace mox
