/*
 * Turns values into JSON text, reads typed values out of simdjson elements, and reports unreadable
 * text with a line and column. On the writing side append_value walks an element recursively, and
 * its strings pass through append_escaped, which looks for bytes to escape in blocks. On the
 * reading side parse_buffer lets simdjson try first; if that fails it may retry with oversized
 * numbers replaced, and then runs the slower SyntaxScanner to find a message and a position.
 * Parsed elements live in the parser that produced them, so they stay valid only until it parses
 * again or is destroyed. The span helpers at the end work on the raw text and lean on the JSON
 * being valid.
 */
#include "rpc/json.hpp"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace mox::json {

namespace {

// Escape class per byte: 0 copy, 1 short escape, 2 \u00xx.
constexpr auto kEscapeTable = [] {
  std::array<std::uint8_t, 256> table{};
  // The order of the two loops matters: the first marks all control bytes as class 2, then the
  // second lowers those with a short form to class 1. Bytes from 0x7f up keep class 0, so UTF-8
  // sequences are copied through unchanged.
  for (int c = 0; c < 0x20; ++c) table[c] = 2;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) table[c] = 1;
  return table;
}();

// Meant for class 1 bytes only: the default branch returns the byte itself, which is right for the
// quote and the backslash but not for other control bytes.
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
  // min(v, 0x1f) equals v exactly when the unsigned byte is at most 0x1f. A signed compare would
  // see bytes from 0x80 up as negative and flag every non-ASCII byte as a control character.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i any = _mm_or_si128(_mm_or_si128(quote, backslash), control);
  return static_cast<unsigned>(_mm_movemask_epi8(any));
}

// Unaligned load, so `at` may be any address, but all 16 bytes from it must be readable; callers
// check the remaining length first.
inline __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

#if defined(__x86_64__)
// 64 bytes per step with AVX2, where the processor has it. Returns the first
// byte of the step that holds an escape, or the start of the last < 64 bytes.
__attribute__((target("avx2"))) const char* skip_clean_avx2(const char* p, const char* end) {
  // The function is compiled for AVX2 whatever the build flags are, so it may only be called once
  // kHasAvx2 is known to be true; on another processor its instructions would fault.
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
    // testz yields 1 only when no bit is set. On a hit p stays at the start of the step, and the
    // caller's 64-byte loop then finds the exact byte.
    if (!_mm256_testz_si256(any, any)) break;
    p += 64;
  }
  return p;
}

// Set during static initialization. Code in another translation unit that runs earlier sees false,
// and find_escape then simply stays with its SSE2 loop.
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
      // The four 16-bit masks are joined in text order, so the lowest set bit is the offset of the
      // first escape. A quote at byte 35 is bit 3 of `c`, shifted by 32 to bit 35.
      const std::uint64_t all =
          std::uint64_t{a} | std::uint64_t{b} << 16 | std::uint64_t{c} << 32 | std::uint64_t{d} << 48;
      return p + __builtin_ctzll(all);
    }
    p += 64;
#if defined(__x86_64__)
    // One wide scan is enough: when it returns, either fewer than 64 bytes are left or the next 64
    // hold an escape, which the next turn of the loop finds and returns.
    if (!wide && kHasAvx2) {
      wide = true;
      p = skip_clean_avx2(p, end);
    }
#endif
  }
  // For the rest below 64 bytes. __builtin_ctz is undefined for 0, hence the test of the mask
  // before it is used.
  while (end - p >= 16) {
    if (unsigned mask = escape_mask(load16(p))) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && kEscapeTable[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

// Appends without surrounding quotes, so callers can build a string from pieces or put their own
// quotes around it. `text` must not point into `out`: growing `out` may move its buffer while
// `text` is still being read.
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
  // Makes room for the text as if nothing needed escaping, so clean text costs at most one
  // allocation. Escapes can make the result longer, in which case the later appends grow `out`
  // again.
  if (out.capacity() - out.size() < text.size()) out.reserve(out.size() + text.size());
#if defined(__SSE2__)
  // Copies read up to 31 bytes ahead of `p`.
  while (end - p >= 32) {
    unsigned mask = escape_mask(load16(p));
    if (mask == 0) {
      // The block at p is known to be clean, so the search starts 16 bytes on. The stage has to be
      // flushed before the run is appended directly, or the run would land ahead of older output.
      const char* run_end = find_escape(p + 16, end);
      if (s != stage) flush();
      out.append(p, run_end);
      p = run_end;
      continue;
    }
    unsigned done = 0;  // bytes of the block already in the stage
    // Each turn copies 16 bytes from the first unwritten one, though only the at - done bytes
    // before the escape count; write_escape then overwrites the surplus. For a block starting ab"
    // the first turn stores 16 bytes, keeps 2, writes the 2-byte escape at s + 2 and sets done to
    // 3.
    do {
      const auto at = static_cast<unsigned>(__builtin_ctz(mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s), load16(p + done));
      s = write_escape(s + (at - done), static_cast<unsigned char>(p[at]));
      done = at + 1;
      // Clears the lowest set bit, so the next turn takes the next escape of the same block.
      mask &= mask - 1;
    } while (mask != 0);
    // The clean tail after the last escape. If the escape was the block's last byte, done is 16:
    // the store then reads p + 16 to p + 31, which is why the loop demands 32 bytes, and s does
    // not advance.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), load16(p + done));
    s += 16 - done;
    p += 16;
    // Keeps s below stage + kStage at the start of each block. The slack at the end of the stage
    // is sized on that, since the stores within a block are not checked.
    if (s >= stage + kStage) flush();
  }
#endif
  // The last few bytes (or all of them without SSE2).
  while (p < end) {
    // Six bytes is the longest escape, so room for one is checked before each byte. The tail can
    // be 31 bytes after a vector loop that left the stage nearly full, or the whole text without
    // SSE2.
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
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check. The same holds for the 20 digits of the largest
  // unsigned value.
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

// Names a value for error messages: scalars are shown with their content, containers only by kind,
// so a large argument does not end up in the message. String content is escaped but not shortened.
std::string describe(Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return fmt::format("boolean `{}`", bool(value.get_bool()) ? "true" : "false");
    case element_type::INT64:
      return fmt::format("integer `{}`", int64_t(value.get_int64()));
    // simdjson reports an integer as UINT64 only when it does not fit int64, that is from
    // 9223372036854775808 up.
    case element_type::UINT64:
      return fmt::format("integer `{}`", uint64_t(value.get_uint64()));
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", double(value.get_double()));
    case element_type::STRING: {
      std::string out = "string \"";
      append_escaped(out, std::string_view(value.get_string()));
      out += '"';
      return out;
    }
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  return "value";
}

Error invalid_type(Element value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Result<bool> read_bool(Element value) {
  bool out;
  if (value.get(out) != simdjson::SUCCESS) return invalid_type(value, "a boolean");
  return out;
}

// The view points into the parser's document and is not a copy; it must not outlive the parser or
// its next parse.
Result<std::string_view> read_string(Element value) {
  std::string_view out;
  if (value.get(out) != simdjson::SUCCESS) return invalid_type(value, "a string");
  return out;
}

namespace {

// Accepts integer elements only: a double such as 1.0 fails with invalid_type even though its
// value is whole. An integer outside T gets the separate "invalid value" message, so 70000 read as
// u16 gives "invalid value: integer `70000`, expected u16".
template <class T>
Result<T> read_integer(Element value, std::string_view type_name) {
  using simdjson::dom::element_type;
  auto out_of_range = [&](auto v) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  };
  if (value.type() == element_type::INT64) {
    int64_t v = value.get_int64();
    // The lower bound is compared signed, which rejects negatives for unsigned T, whose minimum is
    // 0. The upper bound is compared unsigned, and v > 0 guards it because a negative v would turn
    // into a huge unsigned number.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return out_of_range(v);
    return static_cast<T>(v);
  }
  if (value.type() == element_type::UINT64) {
    uint64_t v = value.get_uint64();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range(v);
    return static_cast<T>(v);
  }
  return invalid_type(value, type_name);
}

}  // namespace

Result<std::int32_t> read_i32(Element value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::uint32_t> read_u32(Element value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> read_u16(Element value) { return read_integer<std::uint16_t>(value, "u16"); }

// One shared null for the whole process, built on first use; initialization of function statics is
// thread-safe. The parser must never parse anything else, since that would overwrite the document
// behind every null handed out.
Element null_element() {
  // The parser is never freed: the element points into its document.
  static simdjson::dom::parser* const parser = new simdjson::dom::parser();
  static const Element null = [] {
    Element e;
    if (parser->parse(std::string_view("null")).get(e) != simdjson::SUCCESS) std::abort();
    return e;
  }();
  return null;
}

// An absent key and a key with an explicit null give the same result, so callers cannot tell the
// two apart.
Element member(simdjson::dom::object object, std::string_view key) {
  Element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return null_element();
  return value;
}

namespace {

// to_chars gives the shortest text that reads back as the same double. That text can look like an
// integer, so a number with neither a point nor an exponent gets ".0": 2 is written as 2.0 and is
// read again as floating point.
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

// Writes compact JSON with no spaces, keeping the order of items and fields. Nesting is handled by
// recursion, so the stack used grows with the depth of the element.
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

// --- Parsing and positions -------------------------------------------------

TextPosition position_after(std::string_view text, std::size_t index) {
  // A larger index is clamped to the end of the text. The column is the number of bytes, not
  // characters, between the last newline before the index and the index itself; an index right
  // after a newline gives column 0.
  index = std::min(index, text.size());
  TextPosition position;
  const char* begin = text.data();
  const char* p = begin;
  const char* end = begin + index;
  const char* line_start = begin;
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++position.line;
    p = static_cast<const char*>(nl) + 1;
    line_start = p;
  }
  position.column = static_cast<std::size_t>(end - line_start);
  return position;
}

Error error_at(std::string_view text, std::size_t index, std::string_view message) {
  TextPosition at = position_after(text, index);
  return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at text[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which lies in no continuation range, so a sequence cut off
  // by the end of the text is rejected without separate length checks.
  auto byte = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned b0 = byte(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  // The narrowed second-byte ranges below exclude overlong forms (after e0 and f0) and values
  // above U+10FFFF (after f4). Stray continuation bytes, c0, c1 and anything from f5 up match no
  // case and give 0.
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (b0 == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xe1 && b0 <= 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xf1 && b0 <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// A validating scan of one JSON document, in text order, naming the first
// problem in the wording and with the line and column that clients expect
// ("trailing characters at line 1 column 9").
class SyntaxScanner {
 public:
  // The text is only viewed, so it must outlive the scanner. A scanner is good for one run, as i_
  // and stack_ are not reset.
  SyntaxScanner(std::string_view text, std::size_t max_depth) : text_(text), n_(text.size()), max_depth_(max_depth) {}

  // A state machine with its own stack instead of recursion, so deep nesting does not use up the
  // call stack. Returns nullopt once a single complete value, with optional space around it, has
  // been read.
  std::optional<SyntaxProblem> run() {
    enum class Next { kValue, kKey, kAfterValue };
    Next next = Next::kValue;
    for (;;) {
      switch (next) {
        case Next::kValue: {
          skip_space();
          if (i_ == n_) return eof("EOF while parsing a value");
          char c = text_[i_];
          if (c == '{' || c == '[') {
            // Checked before the push, so exactly max_depth_ containers may be open. With a limit
            // of 2, `[[[` fails at the third bracket, with index 3.
            if (stack_.size() >= max_depth_) return here("recursion limit exceeded");
            stack_.push_back(c);
            ++i_;
            skip_space();
            if (i_ == n_) {
              return eof(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
            }
            if (text_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              stack_.pop_back();
              next = Next::kAfterValue;
            } else if (c == '{') {
              if (text_[i_] != '"') return here("key must be a string");
              next = Next::kKey;
            }
            // For a container that is not empty and not an object, `next` is still kValue, so the
            // first item of the array is read next.
            break;
          }
          std::optional<SyntaxProblem> problem;
          if (c == '"') {
            problem = string();
          } else if (c == 't') {
            problem = ident("true");
          } else if (c == 'f') {
            problem = ident("false");
          } else if (c == 'n') {
            problem = ident("null");
          } else if (c == '-' || is_digit(c)) {
            problem = number();
          } else {
            return here("expected value");
          }
          if (problem) return problem;
          next = Next::kAfterValue;
          break;
        }
        // Both places that choose this state have checked that i_ is at a quote, as string()
        // requires.
        case Next::kKey: {
          if (auto problem = string()) return problem;
          skip_space();
          if (i_ == n_) return eof("EOF while parsing an object");
          if (text_[i_] != ':') return here("expected `:`");
          ++i_;
          next = Next::kValue;
          break;
        }
        case Next::kAfterValue: {
          skip_space();
          if (stack_.empty()) {
            if (i_ != n_) return here("trailing characters");
            return std::nullopt;
          }
          const bool object = stack_.back() == '{';
          if (i_ == n_) {
            return eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
          }
          char c = text_[i_];
          if (c == (object ? '}' : ']')) {
            ++i_;
            stack_.pop_back();
            // `next` stays kAfterValue: the container just closed is itself a finished value of
            // its parent, or of the whole text if the stack is now empty.
            break;
          }
          if (c != ',') return here(object ? "expected `,` or `}`" : "expected `,` or `]`");
          ++i_;
          skip_space();
          if (i_ == n_) return eof("EOF while parsing a value");
          // Tested before the key and value checks, so `[1,]` reports a trailing comma rather than
          // "expected value".
          if (text_[i_] == (object ? '}' : ']')) return here("trailing comma");
          if (object) {
            if (text_[i_] != '"') return here("key must be a string");
            next = Next::kKey;
          } else {
            next = Next::kValue;
          }
          break;
        }
      }
    }
  }

 private:
  void skip_space() {
    while (i_ < n_ && is_space(text_[i_])) ++i_;
  }
  // The byte at i_ is the culprit.
  SyntaxProblem here(std::string_view message) const { return {message, i_ + 1}; }
  // The index is the whole length of the text, trailing space included, because the problem is
  // what should have followed.
  SyntaxProblem eof(std::string_view message) const { return {message, n_}; }

  // Stops at the first byte that differs: `nux` fails at x with index 3, while `nu` is an EOF.
  // Bytes after a complete word are left to the kAfterValue state, so `truex` is reported as
  // trailing characters.
  std::optional<SyntaxProblem> ident(std::string_view word) {
    for (char expected : word) {
      if (i_ == n_) return eof("EOF while parsing a value");
      if (text_[i_] != expected) return here("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  // Requires at least one digit, which is what rejects `1.` and `1e+`.
  std::optional<SyntaxProblem> digits() {
    if (i_ == n_) return eof("EOF while parsing a value");
    if (!is_digit(text_[i_])) return here("invalid number");
    while (i_ < n_ && is_digit(text_[i_])) ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxProblem> number() {
    const std::size_t start = i_;
    if (text_[i_] == '-') ++i_;
    if (i_ == n_) return eof("EOF while parsing a value");
    // A leading zero must stand alone: `01` fails at the 1, while `0`, `0.5` and `-0` pass.
    if (text_[i_] == '0') {
      ++i_;
      if (i_ < n_ && is_digit(text_[i_])) return here("invalid number");
    } else if (auto problem = digits()) {
      return problem;
    }
    bool integer = true;
    if (i_ < n_ && text_[i_] == '.') {
      ++i_;
      integer = false;
      if (auto problem = digits()) return problem;
    }
    if (i_ < n_ && (text_[i_] == 'e' || text_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (i_ < n_ && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (auto problem = digits()) return problem;
    }
    // The reader keeps integers in 64 bits and doubles finite.
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    bool in_range;
    // Mirrors the ranges of the reader: a negative integer must fit int64, any other must fit
    // uint64. So 18446744073709551615 passes and 18446744073709551616 is out of range.
    if (integer && *first == '-') {
      std::int64_t v;
      in_range = std::from_chars(first, last, v).ec == std::errc();
    } else if (integer) {
      std::uint64_t v;
      in_range = std::from_chars(first, last, v).ec == std::errc();
    } else {
      // from_chars reports overflow and underflow with the same error code, so huge_exponent
      // converts again to tell them apart: 1e400 is refused, 1e-400 is accepted.
      double v;
      auto r = std::from_chars(first, last, v);
      // Underflow reads as zero; only overflow is out of range.
      in_range = r.ec == std::errc() || !huge_exponent(first, last);
    }
    if (!in_range) return SyntaxProblem{"number out of range", i_};
    return std::nullopt;
  }

  // Whether a decimal number that failed to convert overflowed rather than
  // underflowed: its value is at least 1.
  static bool huge_exponent(const char* first, const char* last) {
    // strtod needs a terminated string, and the token is a slice of the text, hence the copy. It
    // returns infinity on overflow and a value at or near zero on underflow.
    std::string token(first, last);
    return std::isinf(std::strtod(token.c_str(), nullptr));
  }

  // Reads exactly four hex digits and leaves i_ just past them. For 00e9 the code grows 0, 0, 14,
  // 14 * 16 + 9 = 233.
  std::optional<SyntaxProblem> hex_escape(unsigned& code) {
    code = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return eof("EOF while parsing a string");
      int v = hex_value(text_[i_]);
      if (v < 0) return here("invalid escape");
      code = code * 16 + static_cast<unsigned>(v);
      ++i_;
    }
    return std::nullopt;
  }

  // i_ is at the opening quote.
  std::optional<SyntaxProblem> string() {
    ++i_;
    for (;;) {
      if (i_ == n_) return eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t length = utf8_sequence(text_, i_);
        if (length == 0) return here("invalid unicode code point");
        i_ += length;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ == n_) return eof("EOF while parsing a string");
      char e = text_[i_];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++i_;
        continue;
      }
      if (e != 'u') return here("invalid escape");
      ++i_;
      unsigned code;
      if (auto problem = hex_escape(code)) return problem;
      if (code >= 0xdc00 && code <= 0xdfff) {
        // hex_escape has moved past the last digit; stepping back makes that digit the culprit
        // that here() reports.
        --i_;
        return here("invalid unicode code point");
      }
      if (code >= 0xd800 && code <= 0xdbff) {
        if (i_ == n_) return eof("EOF while parsing a string");
        if (text_[i_] != '\\') return here("lone leading surrogate in hex escape");
        ++i_;
        if (i_ == n_) return eof("EOF while parsing a string");
        if (text_[i_] != 'u') return here("lone leading surrogate in hex escape");
        ++i_;
        unsigned low;
        if (auto problem = hex_escape(low)) return problem;
        if (low < 0xdc00 || low > 0xdfff) {
          --i_;
          return here("lone leading surrogate in hex escape");
        }
      }
    }
  }

  std::string_view text_;
  std::size_t n_;
  std::size_t max_depth_;
  // The next byte to read. It never exceeds n_: the steps forward follow a bounds check, and
  // utf8_sequence accepts only sequences that lie fully inside the text.
  std::size_t i_ = 0;
  // The open brackets, innermost last. Its size is the current depth, its last entry decides which
  // closing bracket and messages apply, and empty means the top-level value is finished.
  std::vector<char> stack_;
};

// What to say when the reader refused a text the scanner found nothing
// wrong with (limits of the reader rather than syntax).
std::string_view reader_failure(simdjson::error_code code) {
  switch (code) {
    case simdjson::DEPTH_ERROR:
      return "recursion limit exceeded";
    case simdjson::NUMBER_ERROR:
      return "number out of range";
    case simdjson::UTF8_ERROR:
      return "invalid unicode code point";
    case simdjson::STRING_ERROR:
      return "invalid escape";
    case simdjson::CAPACITY:
      return "document too large";
    case simdjson::MEMALLOC:
      return "out of memory";
    default:
      return simdjson::error_message(code);
  }
}

}  // namespace

namespace {

// Index just past the string whose opening quote is at i (or the text's end).
std::size_t skip_string_at(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

// A nullopt result says that the scanner found nothing wrong, not that simdjson can hold the text;
// it may still refuse it for limits of its own.
std::optional<SyntaxProblem> find_syntax_problem(std::string_view text, std::size_t max_depth) {
  return SyntaxScanner(text, max_depth).run();
}

Result<Element> parse(simdjson::dom::parser& parser, std::string_view text) {
  // Without a promise of padding simdjson works on a padded copy where it needs one, so `text` may
  // end anywhere and need not outlive the call.
  return parse_buffer(parser, text.data(), text.size(), false);
}

std::string with_numbers_in_range(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    // Strings are copied whole, so digits inside them are never taken for numbers.
    if (c == '"') {
      const std::size_t end = skip_string_at(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool integer = true;
    while (end < n) {
      const char d = text[end];
      if (d == '.' || d == 'e' || d == 'E') {
        integer = false;
      } else if (!((d >= '0' && d <= '9') || d == '+' || d == '-')) {
        break;
      }
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    i = end;
    bool fits = false;
    if (integer) {
      // strtoll and strtoull set errno on failure but do not clear it on success, so a leftover
      // ERANGE would make a fitting integer look too large.
      errno = 0;
      if (token.front() == '-') {
        (void)std::strtoll(token.c_str(), nullptr, 10);
      } else {
        (void)std::strtoull(token.c_str(), nullptr, 10);
      }
      fits = errno != ERANGE;
    }
    if (fits) {
      out += token;
      continue;
    }
    double value = std::strtod(token.c_str(), nullptr);
    // A finite number with a point or exponent is copied as it was written, so it loses no digits.
    // An integer gets past this test only when it is beyond 64 bits.
    if (!integer && !std::isinf(value)) {
      out += token;  // the reader holds it (an underflow reads as zero)
      continue;
    }
    // Infinity has no JSON form, so the largest finite double stands in, with the sign kept:
    // -1e400 becomes -1.7976931348623157e+308.
    if (std::isinf(value)) value = std::copysign(std::numeric_limits<double>::max(), value);
    std::string shown = fmt::format("{}", value);
    if (shown.find_first_of(".eE") == std::string::npos) shown += ".0";  // stays floating point
    out += shown;
  }
  return out;
}

// `padded` is the caller's promise that SIMDJSON_PADDING readable bytes follow data + size;
// simdjson then reads in place and may look past the end. Pass false if that is not certain. The
// order is fixed: plain parse, retry for numbers, then the scanner for a message.
Result<Element> parse_buffer(simdjson::dom::parser& parser, const char* data, std::size_t size, bool padded) {
  Element root;
  simdjson::error_code code = parser.parse(data, size, !padded).get(root);
  if (code == simdjson::SUCCESS) return root;
  std::string_view text(data, size);
  // A number the reader cannot hold (an integer beyond 64 bits, a value
  // beyond the double range) does not make the text unreadable: read it
  // again with each such number as the nearest double, so that the message
  // is still understood and an argument that needs the number fails as a
  // floating-point value.
  if (code == simdjson::NUMBER_ERROR) {
    // `tamed` may go away on return: the DOM keeps its values and copies of its strings in the
    // parser's document, so root does not refer to it.
    const std::string tamed = with_numbers_in_range(text);
    if (parser.parse(tamed).get(root) == simdjson::SUCCESS) return root;
  }
  // Scans the original text, not the rewritten one, so that positions match what was sent. Passing
  // the parser's own depth limit makes both agree on what is nested too deeply.
  if (auto problem = find_syntax_problem(text, parser.max_depth())) {
    return error_at(text, problem->index, problem->message);
  }
  // There is no culprit byte to point at here, so the position is the end of the text without its
  // trailing space.
  return error_at(text, value_end(text), reader_failure(code));
}

namespace {

// Index just past the value that starts at i, for text already known to be
// valid JSON.
std::size_t skip_value(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if (i >= n) return n;
  if (text[i] == '"') return skip_string_at(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // One counter serves both kinds of brackets, which is enough because valid JSON always pairs
    // them correctly. The first byte is a bracket, so depth is at least 1 before any closing one
    // is met. Strings are skipped whole, as they may contain brackets.
    std::size_t depth = 0;
    while (i < n) {
      char c = text[i];
      if (c == '"') {
        i = skip_string_at(text, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i;
      }
    }
    return n;
  }
  while (i < n && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

}  // namespace

// Finds a member by its position, counted from 0, so repeated keys count separately. In
// {"a":1,"b":22} member 1 has key_end 10 and value_end 13, each just past its last byte. Gives
// nullopt if the text is not an object or has too few members.
std::optional<MemberSpan> locate_member(std::string_view text, std::size_t member_index) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  skip_space();
  if (i == n || text[i] != '{') return std::nullopt;
  ++i;
  for (std::size_t member = 0;; ++member) {
    skip_space();
    if (i == n || text[i] != '"') return std::nullopt;
    MemberSpan span;
    i = span.key_end = skip_string_at(text, i);
    skip_space();
    if (i == n || text[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    i = span.value_end = skip_value(text, i);
    if (member == member_index) return span;
    skip_space();
    // A closing brace ends up here as well: the object has no further member, so the index asked
    // for does not exist.
    if (i == n || text[i] != ',') return std::nullopt;
    ++i;
  }
}

// The end of the text without trailing space: 2 for `{}` followed by a newline, and 0 for text
// that is empty or all space.
std::size_t value_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return end;
}

}  // namespace mox::json
