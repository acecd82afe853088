#include "util/memory_trim.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mox {

namespace {

constexpr int kTrimSoonRounds = 10;

struct TrimRequests {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
};

// Never destroyed: the trimmer thread is left to end with the process.
TrimRequests& requests() {
  static auto* shared = new TrimRequests();
  return *shared;
}

}  // namespace

void start_memory_trimmer(std::chrono::milliseconds interval, std::chrono::milliseconds longest) {
  std::thread([interval, longest] {
    pthread_setname_np(pthread_self(), "mox-trim");
    auto& shared = requests();
    auto wait = interval;
    for (;;) {
      {
        std::unique_lock lock(shared.mutex);
        if (shared.wake.wait_for(lock, wait, [&] { return shared.requested; })) {
          // Requests that keep coming within kTrimSoon of each other share
          // one trim, which waits at most kTrimSoonRounds of them.
          for (int round = 0; round < kTrimSoonRounds && shared.requested; ++round) {
            shared.requested = false;
            shared.wake.wait_for(lock, kTrimSoon, [&] { return shared.requested; });
          }
          shared.requested = false;
          wait = interval;
        }
      }
      const bool released = ::malloc_trim(0) == 1;
      wait = released ? interval : std::min(wait * 2, longest);
    }
  }).detach();
}

void request_memory_trim() {
  auto& shared = requests();
  {
    std::lock_guard lock(shared.mutex);
    shared.requested = true;
  }
  shared.wake.notify_one();
}

}  // namespace mox
