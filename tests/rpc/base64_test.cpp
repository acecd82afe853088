#include "rpc/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mox {
namespace {

// The view's length decides how much is copied, so zero bytes survive. A char such as '\xff'
// becomes 255 whatever the signedness of char.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string encoded(std::string_view text) {
  std::string out;
  base64_encode(out, bytes_of(text));
  return out;
}

// The encoding written out six bits at a time.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t bits = 0;
  unsigned buffer = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Runs `check` on the SIMD path (where the processor has one) and on the
// portable path, which must agree byte for byte and error for error.
template <class Check>
void on_both_paths(Check&& check) {
  for (bool simd : {true, false}) {
    SCOPED_TRACE(simd ? "SIMD path" : "portable path");
    // The value returned here is handed back after the check to restore the setting. A failed
    // ASSERT inside the check leaves just the lambda, so the restoring call still runs.
    bool previous = base64_set_simd(simd);
    check();
    base64_set_simd(previous);
  }
}

// Inputs of one, two and three bytes end in two, one and no padding characters. The bytes fb ff
// split into 62, 63 and 60, which reach the last two symbols of the alphabet. The zero bytes need
// an explicit length, since a view made from a literal alone ends at the first zero.
TEST(Base64, EncodesTheStandardVectorsWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"f", "Zg=="},
           Case{"fo", "Zm8="},
           Case{"foo", "Zm9v"},
           Case{"foob", "Zm9vYg=="},
           Case{"fooba", "Zm9vYmE="},
           Case{"foobar", "Zm9vYmFy"},
           Case{"\xfb\xff", "+/8="},
           Case{"\xff\xff\xff", "////"},
           Case{std::string_view("\0\0\0", 3), "AAAA"},
       }) {
    EXPECT_EQ(encoded(c.bytes), c.text);
  }
  // Existing text has to stay in front, because the encoder appends.
  std::string out = "keep:";
  base64_encode(out, bytes_of("hello"));
  EXPECT_EQ(out, "keep:aGVsbG8=");
  EXPECT_EQ(base64_encoded_size(0), 0u);
  EXPECT_EQ(base64_encoded_size(1), 4u);
  // 8192 bytes make 2731 groups of three, the last one incomplete, and 2731 * 4 = 10924.
  EXPECT_EQ(base64_encoded_size(8192), 10924u);
}

// Padding may be complete, partial or absent: "Zg==", "Zg=" and "Zg" all decode to "f".
TEST(Base64, DecodesWithOrWithoutPadding) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"Zg==", "f"},
           Case{"Zg=", "f"},
           Case{"Zg", "f"},
           Case{"Zm8=", "fo"},
           Case{"Zm8", "fo"},
           Case{"Zm9v", "foo"},
           Case{"Zm9vYmE", "fooba"},
           Case{"Zm9vYmFy", "foobar"},
           Case{"Zm9vYmFyZg==", "foobarf"},
           Case{"+/8=", "\xfb\xff"},
       }) {
    Result<std::vector<std::uint8_t>> decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes_of(c.bytes)) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLengthThroughTheBlockPaths) {
  on_both_paths([] {
    // The generator is created inside the lambda with a fixed seed, so both paths see the same
    // bytes and a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {8191u, 8192u, 8193u, 65536u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      std::string text;
      base64_encode(text, bytes);
      // Checked against the reference before decoding, as a mistake shared by encoder and decoder
      // would cancel out in a round trip.
      ASSERT_EQ(text, reference_encode(bytes)) << n;
      Result<std::vector<std::uint8_t>> back = base64_decode(text);
      ASSERT_TRUE(back) << n << ": " << back.error().text();
      ASSERT_EQ(*back, bytes) << n;
      // The same without padding.
      while (!text.empty() && text.back() == '=') text.pop_back();
      back = base64_decode(text);
      ASSERT_TRUE(back) << n << ": " << back.error().text();
      ASSERT_EQ(*back, bytes) << n;
    }
  });
}

TEST(Base64, AcceptsExactlyTheAlphabetAtEveryPlaceOfABlock) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  on_both_paths([&] {
    const std::string clean(96, 'A');
    for (int byte = 0; byte < 256; ++byte) {
      const auto c = static_cast<char>(byte);
      const std::size_t value = alphabet.find(c);
      for (std::size_t at : {0u, 5u, 31u, 33u, 62u}) {
        std::string text = clean;
        text[at] = c;
        Result<std::vector<std::uint8_t>> decoded = base64_decode(text);
        if (value == std::string::npos) {
          ASSERT_FALSE(decoded) << byte << " at " << at;
          ASSERT_EQ(decoded.error().text(),
                    "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(at) + ".");
          continue;
        }
        ASSERT_TRUE(decoded) << byte << " at " << at;
        // The symbol's six bits land at bit offset 6 * at of the output.
        std::size_t bit = 6 * at;
        unsigned window = unsigned{(*decoded)[bit / 8]} << 8 | (*decoded)[bit / 8 + 1];
        ASSERT_EQ((window >> (10 - bit % 8)) & 0x3f, value) << byte << " at " << at;
      }
    }
  });
}

// Offsets count characters of the text, and bytes are printed as unsigned decimals, so \xc3 is
// 195. In "Zh" the h stands for 33, or 100001, whose low four bits belong to no whole byte and are
// not zero; the message gives its character code, 104.
TEST(Base64, DecodeErrorsNameTheFirstFaultAndItsOffset) {
  on_both_paths([] {
    struct Case {
      std::string text;
      std::string error;
    };
    for (const Case& c : {
             Case{"Z", "Encoded text cannot have a 6-bit remainder."},
             Case{"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
             Case{"Zg===", "Encoded text cannot have a 6-bit remainder."},
             // With one stray character, a bad last byte is named instead.
             Case{"Zm9v\n", "Invalid byte 10, offset 4."},
             Case{"Zm9v!", "Invalid byte 33, offset 4."},
             Case{"Zm9v*A==", "Invalid byte 42, offset 4."},
             Case{"Zm9v\xc3\xa9gA", "Invalid byte 195, offset 4."},
             Case{"Zm 9", "Invalid byte 32, offset 2."},
             // '=' anywhere but at the end of the last group.
             Case{"=AAA", "Invalid byte 61, offset 0."},
             Case{"Z=AA", "Invalid byte 61, offset 1."},
             Case{"Zm=v", "Invalid byte 61, offset 2."},
             Case{"Zm9vY=", "Invalid byte 61, offset 5."},
             Case{"Zg==Zg==", "Invalid byte 61, offset 2."},
             Case{"Zg======", "Invalid byte 61, offset 2."},
             Case{"AAAA=AAAAAAAAAAA", "Invalid byte 61, offset 4."},
             Case{"AAAAAAAAAAAAAAAAAAA=AAAA", "Invalid byte 61, offset 19."},
             // Bits below the last whole byte must be zero.
             Case{"Zh==", "Invalid last symbol 104, offset 1."},
             Case{"Zh", "Invalid last symbol 104, offset 1."},
             Case{"Zm9=", "Invalid last symbol 57, offset 2."},
             Case{"Zm9vZm9vZm9", "Invalid last symbol 57, offset 10."},
         }) {
      Result<std::vector<std::uint8_t>> decoded = base64_decode(c.text);
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().text(), c.error) << c.text;
    }
  });
}

TEST(Base64, ReportsTheFirstInvalidByteAtAnyOffsetOfALongText) {
  on_both_paths([] {
    std::vector<std::uint8_t> bytes(300, 0x5a);
    std::string clean;
    base64_encode(clean, bytes);
    for (std::size_t at = 0; at < clean.size(); ++at) {
      std::string text = clean;
      text[at] = '*';
      text[text.size() - 5] = '#';  // a later fault must not be the one named
      std::string expected = at < text.size() - 5 ? "Invalid byte 42, offset " + std::to_string(at) + "."
                                                  : "Invalid byte 35, offset " + std::to_string(text.size() - 5) + ".";
      Result<std::vector<std::uint8_t>> decoded = base64_decode(text);
      ASSERT_FALSE(decoded) << at;
      ASSERT_EQ(decoded.error().text(), expected) << at;
    }
  });
}

TEST(Base64, DecodeIntoAppendsAndLeavesTheOutputAloneOnError) {
  std::vector<std::uint8_t> out = bytes_of("ab");
  ASSERT_TRUE(base64_decode_into(out, "Y2Q="));
  EXPECT_EQ(out, bytes_of("abcd"));
  // The 64 valid symbols ahead of the fault are worth 48 bytes, and none of them may remain in out
  // after the failure.
  Result<void> failed = base64_decode_into(out, std::string(64, 'A') + "!A==");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Invalid byte 33, offset 64.");
  EXPECT_EQ(out, bytes_of("abcd"));
}

// A text of 33 characters keeps its first 16 and last 16, so here just the Q gives way to the
// dots.
TEST(Base64, LogFormShortensTextsLongerThan32) {
  const std::string exactly32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  EXPECT_EQ(base64_log_form(""), "Base64()");
  EXPECT_EQ(base64_log_form("aGVsbG8="), "Base64(aGVsbG8=)");
  EXPECT_EQ(base64_log_form(exactly32), "Base64(" + exactly32 + ")");
  EXPECT_EQ(base64_log_form(exactly32 + "g"), "Base64(ABCDEFGHIJKLMNOP...RSTUVWXYZabcdefg)");
}

}  // namespace
}  // namespace mox
