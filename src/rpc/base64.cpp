#include "rpc/base64.hpp"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

namespace mox {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the word tables below assume little-endian loads and stores");

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// The 6-bit value of each alphabet byte; kInvalid for every other byte ('='
// included: padding is handled apart).
constexpr auto kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (unsigned i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

// The two characters of each 12-bit group, the first in the low byte.
constexpr auto kPairs = [] {
  std::array<std::uint16_t, 4096> table{};
  for (unsigned v = 0; v < 4096; ++v) {
    table[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                          static_cast<unsigned char>(kAlphabet[v & 63]) << 8);
  }
  return table;
}();

// Per position in a group of four characters, the symbol's bits already
// moved to where they land in the three output bytes of a little-endian
// word; a byte outside the alphabet sets bit 24 instead.
constexpr std::uint32_t kBad = 0x01000000;
template <int kPosition>
constexpr auto make_word_table() {
  std::array<std::uint32_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint32_t v = kDecode[c];
    if (v == kInvalid) {
      table[c] = kBad;
    } else if constexpr (kPosition == 0) {
      table[c] = v << 2;
    } else if constexpr (kPosition == 1) {
      table[c] = (v >> 4) | (v & 0xf) << 12;
    } else if constexpr (kPosition == 2) {
      table[c] = (v >> 2) << 8 | (v & 0x3) << 22;
    } else {
      table[c] = v << 16;
    }
  }
  return table;
}
constexpr auto kWord0 = make_word_table<0>();
constexpr auto kWord1 = make_word_table<1>();
constexpr auto kWord2 = make_word_table<2>();
constexpr auto kWord3 = make_word_table<3>();

inline std::uint32_t decode_word(const std::uint8_t* in) {
  return kWord0[in[0]] | kWord1[in[1]] | kWord2[in[2]] | kWord3[in[3]];
}

inline std::uint64_t load_big_endian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// Eight characters for the six bytes at the top of `v`.
inline void encode_six(char* out, std::uint64_t v) {
  std::uint64_t chars = std::uint64_t{kPairs[v >> 52]} | std::uint64_t{kPairs[(v >> 40) & 0xfff]} << 16 |
                        std::uint64_t{kPairs[(v >> 28) & 0xfff]} << 32 | std::uint64_t{kPairs[(v >> 16) & 0xfff]} << 48;
  std::memcpy(out, &chars, sizeof chars);
}

Error invalid_byte(std::uint8_t byte, std::size_t offset) {
  return Error(fmt::format("Invalid byte {}, offset {}.", byte, offset));
}

// --- AVX2 ----------------------------------------------------------------
// 24 bytes to 32 characters and back per step, after W. Mula and D. Lemire,
// "Faster Base64 Encoding and Decoding Using AVX2 Instructions" (2018).

#if defined(__x86_64__)
#define MOX_BASE64_AVX2 1

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

std::atomic<bool> g_use_avx2{cpu_has_avx2()};

// Encodes whole steps of 24 bytes while 28 are readable (each step loads 16
// bytes at +0 and at +12); returns the number of bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  // Per 32-bit lane the bytes b, a, c, b of one group a b c, so that its
  // 16-bit halves are a:b and b:c.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Character minus index for each range of indices (see `range` below).
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  std::size_t done = 0;
  while (n - done >= 28) {
    const std::uint8_t* p = in + done;
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    // Move the four 6-bit fields i0..i3 of each group (in output order) to
    // bytes 0..3 of the lane: i0 and i2 by a high multiply, i1 and i3 by a
    // low one.
    __m256i high =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i indices = _mm256_or_si256(high, low);
    // 0 for 26..51, 1..10 for 52..61, 11 for 62, 12 for 63, 13 for 0..25.
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range,
                            _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), chars);
    done += 24;
  }
  return done;
}

// Decodes whole steps of 32 characters while at least 32 remain in
// [in, in + n), writing 24 bytes per step through 32-byte stores (the caller
// leaves 8 bytes of room past the output). Stops before the first step that
// holds a byte outside the alphabet; returns the characters consumed.
__attribute__((target("avx2"))) std::size_t decode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  // Validity by nibbles: a character is valid when the class bit of its
  // high nibble is not among the invalid classes of its low nibble.
  // Classes: 1 = 0x2_ ('+' '/'), 2 = 0x3_ (digits), 4 = 0x4_ and 0x6_
  // (letters from 1), 8 = 0x5_ and 0x7_ (letters up to 10), 16 = the rest.
  const __m256i high_class = _mm256_setr_epi8(16, 16, 1, 2, 4, 8, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16,  //
                                              16, 16, 1, 2, 4, 8, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16);
  const __m256i low_invalid = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  // Value minus character, by high nibble; index 1 stands for '/'.
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  while (n - done >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    __m256i low = _mm256_and_si256(v, nibble);
    __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low_invalid, low), _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(high, slash)));
    // Four 6-bit values per 32-bit lane to one 24-bit number, then its
    // three bytes in order and the two halves side by side.
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
    done += 32;
  }
  return done;
}
#endif

}  // namespace

bool base64_set_simd(bool enabled) {
#if defined(MOX_BASE64_AVX2)
  return g_use_avx2.exchange(enabled && cpu_has_avx2(), std::memory_order_relaxed);
#else
  (void)enabled;
  return false;
#endif
}

void base64_encode(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t old_size = out.size();
  out.resize(old_size + base64_encoded_size(bytes.size()));
  char* o = out.data() + old_size;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(MOX_BASE64_AVX2)
  if (g_use_avx2.load(std::memory_order_relaxed)) {
    std::size_t done = encode_avx2(p, n, o);
    p += done;
    o += done / 3 * 4;
    n -= done;
  }
#endif
  // Six bytes per step through an eight-byte load, so stop while eight are
  // still readable.
  while (n >= 14) {
    encode_six(o, load_big_endian64(p));
    encode_six(o + 8, load_big_endian64(p + 6));
    p += 12;
    o += 16;
    n -= 12;
  }
  while (n >= 8) {
    encode_six(o, load_big_endian64(p));
    p += 6;
    o += 8;
    n -= 6;
  }
  while (n >= 3) {
    unsigned v = unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2];
    std::uint16_t first = kPairs[v >> 12];
    std::uint16_t second = kPairs[v & 0xfff];
    std::memcpy(o, &first, 2);
    std::memcpy(o + 2, &second, 2);
    p += 3;
    o += 4;
    n -= 3;
  }
  if (n == 1) {
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[(p[0] & 0x3) << 4];
    o[2] = '=';
    o[3] = '=';
  } else if (n == 2) {
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[(p[0] & 0x3) << 4 | p[1] >> 4];
    o[2] = kAlphabet[(p[1] & 0xf) << 2];
    o[3] = '=';
  }
}

Result<void> base64_decode_into(std::vector<std::uint8_t>& out, std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  if (n % 4 == 1) {
    // A stray byte at the end (a line feed, say) is the likelier fault.
    std::uint8_t last = in[n - 1];
    if (last != '=' && kDecode[last] == kInvalid) return invalid_byte(last, n - 1);
    return Error("Encoded text cannot have a 6-bit remainder.");
  }

  // Every group of four before the final (partial) block of eight holds
  // symbols only; padding can appear only in that final block.
  const std::size_t tail_start = n % 8 == 0 ? n - 8 : n - n % 8;
  const std::size_t old_size = out.size();
  // Room for the prefix, the final block's six bytes at most, and the one
  // byte past the end that each four-byte store of three bytes writes.
  out.resize(old_size + tail_start / 4 * 3 + 8);
  std::uint8_t* const first = out.data() + old_size;
  std::uint8_t* o = first;
  auto fail = [&](Error error) {
    out.resize(old_size);
    return error;
  };
  auto first_invalid = [&](std::size_t from) {
    while (kDecode[in[from]] != kInvalid) ++from;
    return invalid_byte(in[from], from);
  };

  std::size_t i = 0;
#if defined(MOX_BASE64_AVX2)
  if (g_use_avx2.load(std::memory_order_relaxed)) {
    // Stops early at a step with a fault; the loops below find it.
    i = decode_avx2(in, tail_start, o);
    o += i / 4 * 3;
  }
#endif
  while (i + 16 <= tail_start) {
    std::uint32_t w0 = decode_word(in + i);
    std::uint32_t w1 = decode_word(in + i + 4);
    std::uint32_t w2 = decode_word(in + i + 8);
    std::uint32_t w3 = decode_word(in + i + 12);
    if (((w0 | w1 | w2 | w3) & kBad) != 0) return fail(first_invalid(i));
    std::memcpy(o, &w0, 4);
    std::memcpy(o + 3, &w1, 4);
    std::memcpy(o + 6, &w2, 4);
    std::memcpy(o + 9, &w3, 4);
    o += 12;
    i += 16;
  }
  for (; i < tail_start; i += 4) {
    std::uint32_t w = decode_word(in + i);
    if ((w & kBad) != 0) return fail(first_invalid(i));
    std::memcpy(o, &w, 4);
    o += 3;
  }

  // The final block: symbols packed from the top of a 64-bit word, then
  // padding, which may not start in the first two places of a group nor be
  // followed by a symbol.
  std::uint64_t bits = 0;
  unsigned symbols = 0;
  unsigned padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = tail_start; k < n; ++k) {
    std::uint8_t b = in[k];
    if (b == '=') {
      if ((k - tail_start) % 4 < 2) return fail(invalid_byte(b, padding > 0 ? first_padding : k));
      if (padding++ == 0) first_padding = k;
      continue;
    }
    if (padding > 0) return fail(invalid_byte('=', first_padding));
    std::uint8_t v = kDecode[b];
    if (v == kInvalid) return fail(invalid_byte(b, k));
    last_symbol = b;
    bits |= std::uint64_t{v} << (64 - (symbols + 1) * 6);
    ++symbols;
  }
  const unsigned out_bytes = symbols * 6 / 8;
  // Bits below the last whole output byte belong to no byte: they must be
  // zero in a canonical encoding.
  const std::uint64_t unused = out_bytes == 0 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (out_bytes * 8);
  if ((bits & unused) != 0) {
    return fail(Error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, tail_start + symbols - 1)));
  }
  for (unsigned k = 0; k < out_bytes; ++k) o[k] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
  o += out_bytes;
  out.resize(old_size + static_cast<std::size_t>(o - first));
  return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 8);
  if (auto decoded = base64_decode_into(out, text); !decoded) return std::move(decoded).error();
  return out;
}

std::string base64_log_form(std::string_view encoded) {
  constexpr std::size_t kShownEnds = 16;
  std::string out = "Base64(";
  if (encoded.size() > 2 * kShownEnds) {
    out += encoded.substr(0, kShownEnds);
    out += "...";
    out += encoded.substr(encoded.size() - kShownEnds);
  } else {
    out += encoded;
  }
  out += ')';
  return out;
}

// Room for a few bytes more than the string itself: the objects around it
// close after it, and an exact fit would move the whole text again for them.
constexpr std::size_t kClosingRoom = 32;

void append_base64_json(json::JsonWriter& writer, std::span<const std::uint8_t> bytes) {
  writer.raw_with([bytes](std::string& out) {
    out.reserve(out.size() + base64_encoded_size(bytes.size()) + 2 + kClosingRoom);
    out += '"';
    base64_encode(out, bytes);
    out += '"';
  });
}

void append_base64_json_escaped(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + base64_json_escaped_size(bytes.size()) + kClosingRoom);
  out += "\\\"";
  base64_encode(out, bytes);
  out += "\\\"";
}

void Base64::write_json(json::JsonWriter& writer) const { append_base64_json(writer, bytes); }

bool Base64::write_json_escaped(std::string& out) const {
  append_base64_json_escaped(out, bytes);
  return true;
}

Result<Base64> Base64::read_json(json::Element value) {
  auto text = json::read_string(value);
  if (!text) return std::move(text).error();
  auto bytes = base64_decode(*text);
  if (!bytes) return std::move(bytes).error();
  return Base64{std::move(bytes).value()};
}

}  // namespace mox
