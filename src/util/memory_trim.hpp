// Gives the kernel back the heap memory that streams have freed. glibc
// keeps freed blocks in its arenas and returns only what lies at the top
// of each heap; under sustained streaming, buffers freed in the middle of
// the heaps made the resident size climb by 81 MiB in nine minutes and
// never come down. malloc_trim also returns the free pages inside them.
#pragma once

#include <chrono>

#include "util/asio.hpp"
#include "util/runtime.hpp"

namespace mox {

// One malloc_trim(0) on the blocking pool (it walks every arena, so its
// duration grows with the heap) every `interval` while trims release
// memory; after each that releases nothing the wait doubles, up to
// `longest`, so an idle daemon neither trims nor keeps a pool thread for
// it. Runs until aborted.
Task<void> trim_memory_periodically(BlockingPool& pool, std::chrono::milliseconds interval,
                                    std::chrono::milliseconds longest);

}  // namespace mox
