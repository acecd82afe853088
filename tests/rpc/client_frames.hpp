// WebSocket frames as a client sends them, built by hand so that tests can
// also send what a library client never would (unmasked frames, lengths
// that lie, reserved bits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mox::testing {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A client frame: masked unless told otherwise. `length` overrides the
// payload's size in the header; the payload is then not sent.
inline std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true,
                                std::optional<std::uint64_t> length = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const std::uint64_t size = length.value_or(payload.size());
  const char mask_bit = masked ? char(0x80) : char(0);
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(size)));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  if (length) return out;
  const std::size_t start = out.size();
  out.append(payload);
  if (masked)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

}  // namespace mox::testing
