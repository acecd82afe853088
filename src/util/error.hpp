// Error values: a message with an optional chain of causes, and Result<T>,
// the success-or-error return type used wherever an operation can fail on
// ordinary input. Exceptions are reserved for fatal errors (see logs/fatal.hpp).
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mox {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system error: the C library's text and " (os error N)".
  static Error os(int code);
  static Error last_os() { return os(errno); }

  // Wraps this error as the first cause of a new error with `message`.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  int os_code() const { return os_code_; }

  // The message; with causes, a blank line, "Caused by:" and the causes,
  // one per line, indented, numbered from 0 when there are two or more.
  std::string text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;  // outermost first
  int os_code_ = 0;                  // errno of the innermost OS error, 0 if none
};

// The C library's description of an error number followed by " (os error N)".
std::string os_error_text(int code);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace mox
