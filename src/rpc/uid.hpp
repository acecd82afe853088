// UID: the identifier of routes, envelopes, requests, streams and the daemon
// itself. ASCII text of at most 36 bytes held inline (no heap), copied freely;
// usable as a hash-map key and formatted with fmt as its plain text. Parsing
// and random generation are safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace mox {

// Why a text was rejected as a UID, and the text itself.
class UidParseError {
 public:
  UidParseError(std::string message, std::string input) : message_(std::move(message)), input_(std::move(input)) {}

  const std::string& message() const { return message_; }
  const std::string& input() const { return input_; }

  // Invalid UID format "{input}": {message}
  std::string text() const;

  friend bool operator==(const UidParseError&, const UidParseError&) = default;

 private:
  std::string message_;
  std::string input_;
};

class UidParseResult;

class UID {
 public:
  // The length of a UUID in its usual text form.
  static constexpr std::size_t kMaxLength = 36;
  // Length of the identifiers made by random().
  static constexpr std::size_t kRandomLength = 20;

  // The empty UID.
  constexpr UID() = default;

  // Accepts any ASCII text of at most kMaxLength bytes, unchanged. Non-ASCII
  // input is reported as such whatever its length.
  static UidParseResult parse(std::string_view text);

  // kRandomLength characters drawn uniformly from the lowercase base32
  // alphabet "abcdefghijklmnopqrstuvwxyz234567" with the operating system's
  // cryptographically strong generator.
  static UID random();

  std::string_view as_text() const { return std::string_view(bytes_.data(), length_); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

  // Bytes past the length are always zero, so comparing the whole buffer
  // compares the texts.
  friend bool operator==(const UID&, const UID&) = default;

 private:
  std::uint64_t length_ = 0;
  std::array<char, kMaxLength> bytes_{};
};

// The outcome of UID::parse: a UID or the reason it was rejected.
class [[nodiscard]] UidParseResult {
 public:
  UidParseResult(UID uid) : v_(std::in_place_index<0>, uid) {}  // NOLINT: implicit by design
  UidParseResult(UidParseError error)                           // NOLINT
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const UID& value() const { return std::get<0>(v_); }
  const UID& operator*() const { return value(); }
  const UID* operator->() const { return &value(); }
  const UidParseError& error() const { return std::get<1>(v_); }

 private:
  std::variant<UID, UidParseError> v_;
};

// The plain text, for test and diagnostic output.
std::ostream& operator<<(std::ostream& out, const UID& uid);

}  // namespace mox

template <>
struct std::hash<mox::UID> {
  std::size_t operator()(const mox::UID& uid) const noexcept { return std::hash<std::string_view>{}(uid.as_text()); }
};

// Formats as the stored text, without quotes; width and fill apply as for text.
template <>
struct fmt::formatter<mox::UID> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const mox::UID& uid, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(uid.as_text(), ctx);
  }
};
