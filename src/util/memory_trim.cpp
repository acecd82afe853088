#include "util/memory_trim.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

namespace mox {

void start_memory_trimmer(std::chrono::milliseconds interval, std::chrono::milliseconds longest) {
  std::thread([interval, longest] {
    pthread_setname_np(pthread_self(), "mox-trim");
    auto wait = interval;
    for (;;) {
      std::this_thread::sleep_for(wait);
      const bool released = ::malloc_trim(0) == 1;
      wait = released ? interval : std::min(wait * 2, longest);
    }
  }).detach();
}

}  // namespace mox
