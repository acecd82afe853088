// Gives the kernel back the heap memory that streams have freed. glibc
// keeps freed blocks in its arenas and returns only what lies at the top
// of each heap; under sustained streaming, buffers freed in the middle of
// the heaps made the resident size climb by 81 MiB in nine minutes and
// never come down. malloc_trim also returns the free pages inside them.
#pragma once

#include <chrono>

namespace mox {

// Starts the thread "mox-trim", which runs malloc_trim(0) every `interval`
// while trims release memory; after each that releases nothing the wait
// doubles, up to `longest`. A thread of its own, not the blocking pool: a
// trim walks every arena, so its duration grows with the heap, and work
// every few seconds would keep a pool thread from ever retiring. It only
// sleeps and trims, so it is left to end with the process.
void start_memory_trimmer(std::chrono::milliseconds interval, std::chrono::milliseconds longest);

// Asks the trimmer for a trim soon (kTrimSoon after the last request, so a
// burst of requests costs one trim) and restarts its back-off: called when
// a connection has ended, since what it held is then free. Safe on any
// thread and cheap; a request made before the trimmer starts is served by
// its first trim, kTrimSoon after it starts.
inline constexpr std::chrono::milliseconds kTrimSoon{100};
void request_memory_trim();

}  // namespace mox
