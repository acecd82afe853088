// Placeholder until the fatal-error hook lands.
#include "logs/fatal.hpp"
#include <cstdio>
namespace mox {
namespace { thread_local std::string t_name; }
void report_fatal(std::string_view message, std::source_location loc) {
  std::fprintf(stderr, "thread '%s' panicked at '%.*s', %s:%u:%u\n", thread_name().c_str(),
               int(message.size()), message.data(), loc.file_name(), loc.line(), loc.column());
}
void fatal(std::string message, std::source_location loc) {
  report_fatal(message, loc);
  throw FatalError(std::move(message));
}
void install_fatal_hook() {}
void set_thread_name(std::string name) { t_name = std::move(name); }
const std::string& thread_name() {
  static const std::string unnamed = "<unnamed>";
  return t_name.empty() ? unnamed : t_name;
}
}  // namespace mox
