// What every fuzz target shares: a failed property is reported on standard
// error with the input's own description and ends the process through a
// trap, which libFuzzer records as a crash with the input that caused it
// (a logic fault is caught as surely as a memory fault).
#pragma once

#include <cstdio>
#include <string_view>

namespace mox::fuzz {

[[noreturn]] inline void fail(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace mox::fuzz

#define MOX_FUZZ_CHECK(condition, what)                              \
  do {                                                               \
    if (!(condition)) ::mox::fuzz::fail((what), __FILE__, __LINE__); \
  } while (0)
