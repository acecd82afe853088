// Base64 of byte strings as services carry them in JSON (file contents,
// process input and output): the standard alphabet with '=' padding when
// encoding; decoding also accepts text without padding and reports the first
// fault with its offset. Table driven, no shared mutable state: safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

// Length of the padded encoding of `byte_count` bytes.
constexpr std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Appends the padded base64 text of `bytes` to `out`.
void base64_encode(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes `text`, padded or not. Errors, for the first fault in the text:
//   "Invalid byte {b}, offset {o}."  a byte outside the alphabet, or a '='
//                                    anywhere but at the end of the last group
//   "Encoded text cannot have a 6-bit remainder."  one character in the last
//                                    group of four
//   "Invalid last symbol {b}, offset {o}."  the last symbol has bits set that
//                                    no output byte holds
// (b is the byte's decimal value, o its offset in `text`).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Appends the decoded bytes of `text` to `out`; on error `out` is unchanged.
Result<void> base64_decode_into(std::vector<std::uint8_t>& out, std::string_view text);

// The codec uses AVX2 where the processor has it and a portable table
// driven path otherwise. Turning SIMD off (for instance to check that both
// paths agree) holds for every thread; returns the previous setting.
bool base64_set_simd(bool enabled);

// `bytes` as a JSON string of their padded base64 text, written by `writer`.
void append_base64_json(json::JsonWriter& writer, std::span<const std::uint8_t> bytes);
// That JSON string as it reads inside another JSON string (its quotes
// escaped; base64 has nothing else to escape), appended to `out`, which
// makes room for it and for a few closing bytes after it at once.
void append_base64_json_escaped(std::string& out, std::span<const std::uint8_t> bytes);
// Bytes append_base64_json_escaped appends for `byte_count` bytes.
constexpr std::size_t base64_json_escaped_size(std::size_t byte_count) { return base64_encoded_size(byte_count) + 4; }

// Bytes that travel as a base64 JSON string (file chunks, process output).
struct Base64 {
  std::vector<std::uint8_t> bytes;

  void write_json(json::JsonWriter& writer) const;
  // Appends the JSON string as it reads inside another JSON string (its
  // quotes escaped; base64 has nothing else to escape). Always true.
  bool write_json_escaped(std::string& out) const;
  // Bytes write_json_escaped appends.
  std::size_t escaped_size() const { return base64_json_escaped_size(bytes.size()); }
  // From a JSON string in base64, padded or not; the decoder's errors.
  static Result<Base64> read_json(json::Element value);

  friend bool operator==(const Base64&, const Base64&) = default;
};

// "Base64(" + text + ")" for log lines, a text longer than 32 characters
// shortened to its first 16, "..." and its last 16.
std::string base64_log_form(std::string_view encoded);

}  // namespace mox
