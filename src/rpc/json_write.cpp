#include "rpc/json_write.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstddef>

namespace mox::json {

namespace {

// Escape class per byte: 0 copy, 1 short escape, 2 \u00xx.
constexpr auto kEscapeTable = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 2;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) table[c] = 1;
  return table;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return static_cast<char>(c);  // '"' and '\\'
  }
}

// Writes the escape of byte `c` (one that needs one) at `out`; returns the
// end of what it wrote (2 or 6 bytes).
inline char* write_escape(char* out, unsigned char c) {
  out[0] = '\\';
  if (kEscapeTable[c] == 1) {
    out[1] = short_escape(c);
    return out + 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[c >> 4];
  out[5] = kHex[c & 0xf];
  return out + 6;
}

#if defined(__SSE2__)
// One bit per byte of `v` that needs escaping: '"', '\\' or at
// most 0x1f (unsigned).
inline unsigned escape_mask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i any = _mm_or_si128(_mm_or_si128(quote, backslash), control);
  return static_cast<unsigned>(_mm_movemask_epi8(any));
}

inline __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

#if defined(__x86_64__)
// 64 bytes per step with AVX2, where the processor has it. Returns the first
// byte of the step that holds an escape, or the start of the last < 64 bytes.
__attribute__((target("avx2"))) const char* skip_clean_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1f);
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i special =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)));
    const __m256i control = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(a, last_control), a),
                                            _mm256_cmpeq_epi8(_mm256_min_epu8(b, last_control), b));
    const __m256i any = _mm256_or_si256(special, control);
    if (!_mm256_testz_si256(any, any)) break;
    p += 64;
  }
  return p;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The first byte in [p, end) that needs escaping, or `end`.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  // Runs are often short: look at the first 64 bytes inline before handing
  // a long run to the wider scan.
  bool wide = false;
  while (end - p >= 64) {
    const unsigned a = escape_mask(load16(p));
    const unsigned b = escape_mask(load16(p + 16));
    const unsigned c = escape_mask(load16(p + 32));
    const unsigned d = escape_mask(load16(p + 48));
    if ((a | b | c | d) != 0) {
      const std::uint64_t all =
          std::uint64_t{a} | std::uint64_t{b} << 16 | std::uint64_t{c} << 32 | std::uint64_t{d} << 48;
      return p + __builtin_ctzll(all);
    }
    p += 64;
#if defined(__x86_64__)
    if (!wide && kHasAvx2) {
      wide = true;
      p = skip_clean_avx2(p, end);
    }
#endif
  }
  while (end - p >= 16) {
    if (unsigned mask = escape_mask(load16(p))) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && kEscapeTable[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Long clean runs are appended straight from the text. Blocks that hold
  // escapes are written into `stage` through plain pointer stores, every
  // escape of a block from the block's one mask: no step waits for the
  // previous one, which keeps escape-dense text (JSON inside JSON) cheap.
  constexpr std::size_t kStage = 1024;
  // One block adds at most 16 * 6 bytes, and a 16-byte store may reach 16
  // bytes past the end of what it leaves written.
  char stage[kStage + 16 * 6 + 16];
  char* s = stage;
  auto flush = [&] {
    out.append(stage, static_cast<std::size_t>(s - stage));
    s = stage;
  };
  if (out.capacity() - out.size() < text.size()) out.reserve(out.size() + text.size());
#if defined(__SSE2__)
  // Copies read up to 31 bytes ahead of `p`.
  while (end - p >= 32) {
    unsigned mask = escape_mask(load16(p));
    if (mask == 0) {
      const char* run_end = find_escape(p + 16, end);
      if (s != stage) flush();
      out.append(p, run_end);
      p = run_end;
      continue;
    }
    unsigned done = 0;  // bytes of the block already in the stage
    do {
      const auto at = static_cast<unsigned>(__builtin_ctz(mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s), load16(p + done));
      s = write_escape(s + (at - done), static_cast<unsigned char>(p[at]));
      done = at + 1;
      mask &= mask - 1;
    } while (mask != 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), load16(p + done));
    s += 16 - done;
    p += 16;
    if (s >= stage + kStage) flush();
  }
#endif
  // The last few bytes (or all of them without SSE2).
  while (p < end) {
    if (s + 6 > stage + sizeof stage) flush();
    const auto c = static_cast<unsigned char>(*p++);
    if (kEscapeTable[c] == 0) {
      *s++ = static_cast<char>(c);
    } else {
      s = write_escape(s, c);
    }
  }
  if (s != stage) flush();
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void JsonWriter::number(std::int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

namespace {

void append_double(std::string& out, double value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  bool marked = false;
  for (const char* c = buf; c != r.ptr; ++c) {
    if (*c == '.' || *c == 'e') marked = true;
    if (*c != '+') out += *c;  // 1e300, not 1e+300
  }
  if (!marked) out += ".0";
}

}  // namespace

void append_value(std::string& out, Element value) {
  using simdjson::dom::element_type;
  char buf[24];
  switch (value.type()) {
    case element_type::NULL_VALUE:
      out += "null";
      return;
    case element_type::BOOL:
      out += bool(value.get_bool()) ? "true" : "false";
      return;
    case element_type::INT64: {
      auto r = std::to_chars(buf, buf + sizeof buf, int64_t(value.get_int64()));
      out.append(buf, r.ptr);
      return;
    }
    case element_type::UINT64: {
      auto r = std::to_chars(buf, buf + sizeof buf, uint64_t(value.get_uint64()));
      out.append(buf, r.ptr);
      return;
    }
    case element_type::DOUBLE:
      append_double(out, double(value.get_double()));
      return;
    case element_type::STRING:
      append_string(out, std::string_view(value.get_string()));
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (Element item : simdjson::dom::array(value.get_array())) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT:
      append_value(out, simdjson::dom::object(value.get_object()));
      return;
  }
}

void append_value(std::string& out, simdjson::dom::object object) {
  out += '{';
  bool first = true;
  for (simdjson::dom::key_value_pair field : object) {
    if (!first) out += ',';
    first = false;
    append_string(out, field.key);
    out += ':';
    append_value(out, field.value);
  }
  out += '}';
}

}  // namespace mox::json
