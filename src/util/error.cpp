/*
 * Builds errors from OS codes, wraps them in context and renders the chain; wrapping puts the old
 * message at the front of the causes.
 */
#include "util/error.hpp"

#include <cstring>
#include <string>

namespace mox {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  std::string out(text);
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

Error Error::os(int code) {
  Error e(os_error_text(code));
  e.os_code_ = code;
  return e;
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // Wraps a copy through the rvalue overload, so this error stays intact.
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  Error out(std::move(message));
  out.causes_.reserve(causes_.size() + 1);
  // Wrapping message b with cause c in context a gives message a and causes b, c.
  out.causes_.push_back(std::move(message_));
  for (auto& c : causes_) out.causes_.push_back(std::move(c));
  // Carried along so that the errno stays readable however often the error is wrapped.
  out.os_code_ = os_code_;
  return out;
}

std::string Error::text() const {
  if (causes_.empty()) return message_;
  std::string out = message_;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_.front();
  } else {
    for (size_t i = 0; i < causes_.size(); ++i) {
      out += "\n    ";
      out += std::to_string(i);
      out += ": ";
      out += causes_[i];
    }
  }
  return out;
}

}  // namespace mox
