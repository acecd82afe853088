#include "rpc/uid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "logs/fatal.hpp"
#include "util/error.hpp"

namespace mox {

namespace {

constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
static_assert(kRandomAlphabet.size() == 32, "one character per 5 bits");

// Random bytes straight from the kernel's CSPRNG, fetched in blocks so that a
// UID costs one system call only every few identifiers.
class RandomBytes {
 public:
  unsigned char next() {
    // At 20 bytes per UID, a 256-byte block covers 12 identifiers and the 13th straddles a refill.
    if (pos_ == buffer_.size()) refill();
    return buffer_[pos_++];
  }

 private:
  void refill() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      ssize_t n = ::getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal("failed to read random bytes from the operating system: " + os_error_text(errno));
      }
      filled += static_cast<std::size_t>(n);
    }
    pos_ = 0;
  }

  std::array<unsigned char, 256> buffer_{};
  // Starts at the end so that the first next() refills instead of handing out the initial zeros.
  std::size_t pos_ = buffer_.size();
};

thread_local RandomBytes t_random;

}  // namespace

std::string UidParseError::text() const {
  std::string out = "Invalid UID format \"";
  out += input_;
  out += "\": ";
  out += message_;
  return out;
}

UidParseResult UID::parse(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return UidParseError("UID should be ASCII string", std::string(text));
  if (text.size() > kMaxLength) {
    return UidParseError(fmt::format("UID should be at most {} characters long", kMaxLength), std::string(text));
  }
  UID uid;
  std::memcpy(uid.bytes_.data(), text.data(), text.size());
  uid.length_ = text.size();
  return uid;
}

UID UID::random() {
  UID uid;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    // 32 divides 256, so the low five bits of a uniform byte are uniform.
    uid.bytes_[i] = kRandomAlphabet[t_random.next() & 0x1f];
  }
  uid.length_ = kRandomLength;
  return uid;
}

std::ostream& operator<<(std::ostream& out, const UID& uid) { return out << uid.as_text(); }

}  // namespace mox
