// Fatal errors: broken invariants. `fatal` reports the error through the
// fatal-error hook (Error, target server::logs, thread name, message, source
// location and a stack trace) and unwinds the current task by throwing
// FatalError. On the main thread the process then exits with status 101; in a
// job it ends the job's scope only.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace mox {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Reports and throws. Never returns.
[[noreturn]] void fatal(std::string message, std::source_location location = std::source_location::current());

// Reports a fatal error without throwing (for exceptions caught at a task
// boundary that did not come from `fatal`).
void report_fatal(std::string_view message, std::source_location location);

// Routes later reports into the log (target server::logs) instead of
// standard error. Call once logging is configured.
void install_fatal_hook();

// Sends reports to standard error again, as before install_fatal_hook().
// For tests of both report forms.
void uninstall_fatal_hook_for_tests();

// The source path shown in reports: from "src/" on when the path contains
// "/src/" (the last such part), otherwise unchanged.
std::string_view short_source_path(std::string_view file);

// The current thread's name for reports; "<unnamed>" when none was set.
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace mox
