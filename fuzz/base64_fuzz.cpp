// Base64 as the services read it (Base64::read_json on a JSON string of a
// call's arguments or a stream item) and write it. The input is used twice:
// as the text a client sends, and as the bytes the daemon encodes.
//
// Properties:
//  - a text that decodes is the daemon's own encoding of the bytes it gives,
//    less any padding (so decoding accepts nothing the encoder would not
//    write but the missing "="), and the bytes encoded decode back;
//  - a text that does not decode is refused with one of the decoder's three
//    texts, and an offset that names a byte of the text that really is that
//    byte;
//  - the AVX2 and the portable paths agree on every text and every byte
//    string; decoding into a buffer that holds bytes already keeps them, and
//    leaves the buffer as it was on an error;
//  - Base64::read_json on the JSON string gives what base64_decode gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "check.hpp"
#include "rpc/base64.hpp"
#include "rpc/json_parse.hpp"
#include "rpc/json_write.hpp"

namespace {

using namespace mox;

std::string outcome(const Result<std::vector<std::uint8_t>>& decoded) {
  if (!decoded) return "error " + decoded.error().text();
  return "ok " + std::string(decoded.value().begin(), decoded.value().end());
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out = "prefix";  // encoding appends
  base64_encode(out, bytes);
  MOX_FUZZ_CHECK(out.starts_with("prefix"), "encoding changed what the string held");
  return out.substr(6);
}

// "Invalid byte {b}, offset {o}." or "Invalid last symbol {b}, offset {o}."
// naming a byte of `text`; or the remainder text.
void check_error(const std::string& error, std::string_view text) {
  if (error == "Encoded text cannot have a 6-bit remainder.") {
    MOX_FUZZ_CHECK(text.size() % 4 == 1, "a remainder error for a text without one");
    return;
  }
  unsigned long byte = 0;
  unsigned long offset = 0;
  int used = 0;
  const bool invalid = std::sscanf(error.c_str(), "Invalid byte %lu, offset %lu.%n", &byte, &offset, &used) == 2;
  const bool last =
      !invalid && std::sscanf(error.c_str(), "Invalid last symbol %lu, offset %lu.%n", &byte, &offset, &used) == 2;
  MOX_FUZZ_CHECK((invalid || last) && static_cast<std::size_t>(used) == error.size(), "an unknown decode error");
  MOX_FUZZ_CHECK(offset < text.size(), "an error offset past the text");
  MOX_FUZZ_CHECK(static_cast<unsigned char>(text[offset]) == byte, "an error naming another byte than its offset's");
  if (invalid) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    MOX_FUZZ_CHECK(byte == '=' || kAlphabet.find(static_cast<char>(byte)) == std::string_view::npos,
                   "an alphabet symbol refused as an invalid byte");
  } else {
    MOX_FUZZ_CHECK(byte != '=', "padding named as the last symbol");
  }
}

Result<std::vector<std::uint8_t>> decode_with(bool simd, std::string_view text) {
  const bool before = base64_set_simd(simd);
  auto decoded = base64_decode(text);
  base64_set_simd(before);
  return decoded;
}

std::string encode_with(bool simd, std::span<const std::uint8_t> bytes) {
  const bool before = base64_set_simd(simd);
  std::string text = encode(bytes);
  base64_set_simd(before);
  return text;
}

simdjson::dom::parser& parser() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  // The input as the text a client sends.
  Result<std::vector<std::uint8_t>> decoded = base64_decode(text);
  MOX_FUZZ_CHECK(outcome(decode_with(false, text)) == outcome(decoded), "the two decoding paths disagree");
  if (decoded) {
    const std::vector<std::uint8_t>& plain = decoded.value();
    const std::string canonical = encode(plain);
    MOX_FUZZ_CHECK(canonical.starts_with(text), "a decoded text that the encoder would not write");
    for (char c : std::string_view(canonical).substr(text.size()))
      MOX_FUZZ_CHECK(c == '=', "a decoded text that lacks more than its padding");
  } else {
    check_error(decoded.error().text(), text);
  }

  // Into a buffer that already holds bytes.
  std::vector<std::uint8_t> into = {1, 2, 3};
  Result<void> appended = base64_decode_into(into, text);
  MOX_FUZZ_CHECK(appended.ok() == decoded.ok(), "decode_into and decode disagree");
  MOX_FUZZ_CHECK(into.size() >= 3 && into[0] == 1 && into[1] == 2 && into[2] == 3,
                 "decode_into changed the bytes it was given");
  if (decoded) {
    MOX_FUZZ_CHECK(std::equal(into.begin() + 3, into.end(), decoded.value().begin(), decoded.value().end()),
                   "decode_into appended other bytes");
  } else {
    MOX_FUZZ_CHECK(into.size() == 3, "a failed decode_into left bytes behind");
  }

  // The same text as a JSON string argument.
  std::string json_text;
  json::append_string(json_text, text);
  Result<simdjson::dom::element> element = json::parse(parser(), json_text);
  if (element) {  // not when the text is not UTF-8
    Result<Base64> read = Base64::read_json(element.value());
    MOX_FUZZ_CHECK(read.ok() == decoded.ok(), "read_json and decode disagree");
    if (read) {
      MOX_FUZZ_CHECK(read.value().bytes == decoded.value(), "read_json gives other bytes");
    } else {
      MOX_FUZZ_CHECK(read.error().text() == decoded.error().text(), "read_json fails with another text");
    }
  }

  // The input as the bytes the daemon encodes.
  const std::string encoded = encode(bytes);
  MOX_FUZZ_CHECK(encoded.size() == base64_encoded_size(size), "an encoding of another length");
  MOX_FUZZ_CHECK(encode_with(false, bytes) == encoded, "the two encoding paths disagree");
  Result<std::vector<std::uint8_t>> back = base64_decode(encoded);
  MOX_FUZZ_CHECK(back && back.value().size() == size && std::equal(bytes.begin(), bytes.end(), back.value().begin()),
                 "encoded bytes do not decode back");
  MOX_FUZZ_CHECK(outcome(decode_with(false, encoded)) == outcome(back), "the two decoding paths disagree");
  std::string unpadded = encoded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  MOX_FUZZ_CHECK(outcome(base64_decode(unpadded)) == outcome(back), "the unpadded encoding decodes differently");

  // The JSON forms the daemon writes.
  Base64 value{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  std::string plain_json;
  json::JsonWriter writer(plain_json);
  value.write_json(writer);
  MOX_FUZZ_CHECK(plain_json == "\"" + encoded + "\"", "write_json writes another text");
  std::string escaped_json;
  MOX_FUZZ_CHECK(value.write_json_escaped(escaped_json), "write_json_escaped wrote nothing");
  std::string escaped_again;
  json::append_escaped(escaped_again, plain_json);
  MOX_FUZZ_CHECK(escaped_json == escaped_again, "the escaped form differs from the plain one escaped");
  return 0;
}
