// File contents for the soak test that the client can regenerate at any
// offset from a seed, so a multi-megabyte file is checked chunk by chunk as
// it comes back without being kept; and the client's own SHA-1 and base64
// (OpenSSL), so that nothing the client checks goes through the daemon's
// codecs.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mox::soak {

// Word `index` of the content of `seed` (splitmix64 of the pair).
inline std::uint64_t content_word(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Bytes [offset, offset + out.size()) of the content of `seed`.
inline void content_bytes(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t word = content_word(seed, at / 8);
    const std::size_t skip = at % 8;
    const std::size_t take = std::min<std::size_t>(8 - skip, out.size() - done);
    std::uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    std::memcpy(out.data() + done, bytes + skip, take);
    done += take;
  }
}

// Whether `got` equals the content of `seed` at `offset`.
inline bool content_matches(std::uint64_t seed, std::uint64_t offset, std::span<const std::uint8_t> got) {
  std::uint8_t expected[4096];
  for (std::size_t done = 0; done < got.size();) {
    const std::size_t n = std::min(sizeof expected, got.size() - done);
    content_bytes(seed, offset + done, std::span(expected, n));
    if (std::memcmp(expected, got.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr); }
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &length);
    out.resize(length);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

inline std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 with padding, as the daemon writes it; nullopt for
// anything else.
inline std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace mox::soak
