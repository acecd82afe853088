#include "util/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "logs/fatal.hpp"

namespace mox {

struct BlockingPool::State {
  using Clock = std::chrono::steady_clock;
  struct Item {
    std::function<void()> work;
    Clock::time_point queued;
  };

  State(size_t core, size_t max, std::chrono::milliseconds keep)
      : core_threads(std::min(core, max)), max_threads(max), keep_alive(keep) {}

  const size_t core_threads;
  const size_t max_threads;
  const std::chrono::milliseconds keep_alive;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable queue_waiting;  // wakes the stall watch
  std::condition_variable all_exited;
  std::deque<Item> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool watch_started = false;
  bool watch_asleep = false;  // waiting without a timeout for work to queue
  bool stopping = false;

  // Caller holds the lock.
  void start_thread(const std::shared_ptr<State>& self) {
    ++threads;
    std::thread(&State::worker, self).detach();
  }

  static void worker(std::shared_ptr<State> self) {
    set_thread_name("mox-blocking");
    pthread_setname_np(pthread_self(), "mox-blocking");
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->queue.empty()) {
        if (self->stopping) break;
        ++self->idle;
        bool woke =
            self->work_ready.wait_for(lock, self->keep_alive, [&] { return !self->queue.empty() || self->stopping; });
        --self->idle;
        if (!woke) break;  // idle for too long: let the pool shrink
        continue;
      }
      auto work = std::move(self->queue.front().work);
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

  // While work waits and every thread is busy: when the oldest item has
  // waited kStall, its threads are taken as held (a lock, a pipe, a hung
  // mount) and one more is started. Sleeps without a timeout while the
  // queue is empty.
  static void watch(std::shared_ptr<State> self) {
    set_thread_name("mox-pool-watch");
    pthread_setname_np(pthread_self(), "mox-pool-watch");
    std::unique_lock lock(self->mutex);
    while (!self->stopping) {
      if (self->queue.empty()) {
        self->watch_asleep = true;
        self->queue_waiting.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        self->watch_asleep = false;
        continue;
      }
      const auto waited = Clock::now() - self->queue.front().queued;
      if (waited >= kStall && self->idle == 0 && self->threads < self->max_threads) {
        self->start_thread(self);
        self->queue.front().queued = Clock::now();  // give the new thread its turn
        continue;
      }
      self->queue_waiting.wait_for(lock, waited >= kStall ? kStall : kStall - waited);
    }
  }
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(std::max<size_t>(kMinCoreThreads, Runtime::available_cpus()), max_threads,
                                     keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(State::Item{std::move(work), State::Clock::now()});
  if (state_->idle >= state_->queue.size()) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads < state_->core_threads) {
    state_->start_thread(state_);
    return;
  }
  // Every thread is busy: one that finishes takes this; if none does soon,
  // the watch starts another. While it is awake it looks again every kStall,
  // so only a watch asleep on an empty queue needs waking.
  if (!state_->watch_started) {
    state_->watch_started = true;
    std::thread(&State::watch, state_).detach();
  } else if (state_->watch_asleep) {
    state_->watch_asleep = false;
    state_->queue_waiting.notify_one();
  }
}

bool BlockingPool::shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->work_ready.notify_all();
  state_->queue_waiting.notify_all();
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

Runtime::Runtime(size_t worker_threads) {
  work_.emplace(io_.get_executor());
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      set_thread_name("mox-worker");
      pthread_setname_np(pthread_self(), "mox-worker");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const FatalError&) {
          // Reported where it was raised; the worker serves on.
        } catch (const std::exception& e) {
          report_fatal(e.what(), std::source_location::current());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(0)); }

bool Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  if (stopped_.exchange(true)) return true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  return blocking_.shutdown(blocking_grace);
}

}  // namespace mox
