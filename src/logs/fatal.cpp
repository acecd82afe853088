#include "logs/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "logs/log.hpp"

namespace mox {

namespace {

constexpr std::string_view kHookTarget = "server::logs";

thread_local std::string t_thread_name;
std::atomic<bool> g_hook_installed{false};

// One frame per line: index, then the function and, when known, its source
// location (or the module it lives in). The report puts one space before the
// first frame, so its index is one column narrower to keep the frames aligned.
std::string format_trace(const boost::stacktrace::stacktrace& trace) {
  std::string out;
  std::size_t index = 0;
  for (const boost::stacktrace::frame& frame : trace) {
    if (index > 0) out += '\n';
    out += fmt::format("{:>{}}: {}", index, index == 0 ? 3 : 4, boost::stacktrace::to_string(frame));
    ++index;
  }
  return out;
}

}  // namespace

std::string_view short_source_path(std::string_view file) {
  const std::size_t pos = file.rfind("/src/");
  return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

void report_fatal(std::string_view message, std::source_location location) {
  const std::string_view file = short_source_path(location.file_name());
  if (!g_hook_installed.load(std::memory_order_acquire)) {
    fmt::print(stderr, "thread '{}' panicked at '{}', {}:{}:{}\n", thread_name(), message, file, location.line(),
               location.column());
    return;
  }
  // Resolving a trace is slow; skip it when the record would be dropped.
  if (!logs::maybe_enabled(logs::Level::Error) || !logs::enabled(logs::Level::Error, kHookTarget)) {
    return;
  }
  const boost::stacktrace::stacktrace trace;
  logs::write(logs::Level::Error, kHookTarget,
              fmt::format("thread '{}' panicked at '{}', {}:{}:{}\n {}", thread_name(), message, file, location.line(),
                          location.column(), format_trace(trace)));
}

void fatal(std::string message, std::source_location location) {
  report_fatal(message, location);
  throw FatalError(std::move(message));
}

void install_fatal_hook() { g_hook_installed.store(true, std::memory_order_release); }

void uninstall_fatal_hook_for_tests() { g_hook_installed.store(false, std::memory_order_release); }

// Kept only in this thread-local string: naming the OS thread of the main
// thread would rename the whole process.
void set_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& thread_name() {
  static const std::string unnamed = "<unnamed>";
  return t_thread_name.empty() ? unnamed : t_thread_name;
}

}  // namespace mox
