/*
 * Turns JSON text into simdjson elements and, when that fails, explains the failure with a line
 * and column. The reader runs first; a number it refuses leads to a second attempt on a copy with
 * such numbers rewritten, and then a separate hand-written scan looks for the first problem in the
 * text. Offsets are counted in bytes from the start of the text and become line and column only
 * when the error text is built. The helpers that find member and value ends lean on the text being
 * valid JSON and do no checking of their own.
 */
#include "rpc/json_parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace mox::json {

TextPosition position_after(std::string_view text, std::size_t index) {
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

// The four bytes JSON allows between tokens. std::isspace would also take vertical tab and form
// feed and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, since 0 is a real digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at text[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  // Bytes past the end read as 0, which no continuation range accepts, so a sequence cut off by
  // the end of the text is refused without a separate length check.
  auto byte = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned b0 = byte(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so they fall through to the final 0,
  // as do stray continuation bytes and 0xf5 and above.
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(i + 1) ? 2 : 0;
  // The raised lower bound shuts out overlong three-byte forms. This case and the 0xed case must
  // be tested before the general 0xe1 to 0xef range; otherwise 0xed would match there and
  // surrogates would pass.
  if (b0 == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xe1 && b0 <= 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xf1 && b0 <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // The upper bound 0x8f stops at U+10FFFF, the last code point.
  if (b0 == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// A validating scan of one JSON document, in text order, naming the first
// problem in the wording and with the line and column that clients expect
// ("trailing characters at line 1 column 9").
class SyntaxScanner {
 public:
  SyntaxScanner(std::string_view text, std::size_t max_depth) : text_(text), n_(text.size()), max_depth_(max_depth) {}

  // A state machine over one position, with the open containers kept in stack_ instead of on the
  // call stack. Each state skips whitespace itself, except kKey, which is entered with i_ already
  // on the opening quote because string() steps over that byte unchecked.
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
            // Tested before the push, so exactly max_depth_ containers may be open. With a limit
            // of 2, the third bracket of "[[[" is refused at index 3.
            if (stack_.size() >= max_depth_) return here("recursion limit exceeded");
            stack_.push_back(c);
            ++i_;
            skip_space();
            if (i_ == n_) {
              return eof(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
            }
            // Only here, right after the opening bracket, is an immediate close accepted; after a
            // comma the same byte is a trailing comma. A non-empty list leaves `next` at kValue,
            // and the loop then reads its first element.
            if (text_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              stack_.pop_back();
              next = Next::kAfterValue;
            } else if (c == '{') {
              if (text_[i_] != '"') return here("key must be a string");
              next = Next::kKey;
            }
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
        case Next::kKey: {
          if (auto problem = string()) return problem;
          skip_space();
          if (i_ == n_) return eof("EOF while parsing an object");
          if (text_[i_] != ':') return here("expected `:`");
          ++i_;
          next = Next::kValue;
          break;
        }
        // Reached after a scalar and after a closing bracket alike. A close pops one level and
        // stays in this state, so "]]" unwinds step by step until the stack is empty and only
        // whitespace may follow.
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
            break;
          }
          if (c != ',') return here(object ? "expected `,` or `}`" : "expected `,` or `]`");
          ++i_;
          skip_space();
          if (i_ == n_) return eof("EOF while parsing a value");
          // The culprit is the bracket, not the comma: "[1,]" gives index 4, just after `]`.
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
  SyntaxProblem eof(std::string_view message) const { return {message, n_}; }

  // Checks only the letters of the word. In "truex" the word passes and the `x` is reported by the
  // state that follows the value.
  std::optional<SyntaxProblem> ident(std::string_view word) {
    for (char expected : word) {
      if (i_ == n_) return eof("EOF while parsing a value");
      if (text_[i_] != expected) return here("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  // Needs at least one digit, which is what refuses "1." and "1e".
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
    // A leading zero must stand alone: "01" fails at index 2, on the digit after the zero.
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
    // from_chars does not skip a leading plus or whitespace, but neither can occur here, as the
    // grammar above has already been checked.
    const char* last = text_.data() + i_;
    bool in_range;
    // The sign picks the type: negative integers go down to the int64 minimum, others up to the
    // uint64 maximum. So 18446744073709551615 passes and 18446744073709551616 does not.
    if (integer && *first == '-') {
      std::int64_t v;
      in_range = std::from_chars(first, last, v).ec == std::errc();
    } else if (integer) {
      std::uint64_t v;
      in_range = std::from_chars(first, last, v).ec == std::errc();
    } else {
      double v;
      // from_chars reports the same error for overflow and underflow, so a failure needs the
      // second look: 1e400 becomes infinite and is refused, while 1e-400 becomes zero and is
      // accepted.
      auto r = std::from_chars(first, last, v);
      // Underflow reads as zero; only overflow is out of range.
      in_range = r.ec == std::errc() || !huge_exponent(first, last);
    }
    // i_ is already past the last digit, so it is used directly; here() would add one byte too
    // many.
    if (!in_range) return SyntaxProblem{"number out of range", i_};
    return std::nullopt;
  }

  // Whether a decimal number that failed to convert overflowed rather than
  // underflowed: its value is at least 1.
  static bool huge_exponent(const char* first, const char* last) {
    // strtod needs a terminated string, and the text runs on past the number without one.
    std::string token(first, last);
    return std::isinf(std::strtod(token.c_str(), nullptr));
  }

  std::optional<SyntaxProblem> hex_escape(unsigned& code) {
    code = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return eof("EOF while parsing a string");
      int v = hex_value(text_[i_]);
      if (v < 0) return here("invalid escape");
      // Builds the code unit digit by digit: "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233.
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
      // i_ now stands on the byte after the backslash, so an escaped quote is consumed here and
      // cannot end the string.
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
      // A low surrogate may only follow a high one. hex_escape() has moved past the fourth digit,
      // so stepping back makes here() point just after that digit instead of one byte further.
      if (code >= 0xdc00 && code <= 0xdfff) {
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

  // A view, so the text must outlive the scanner. The messages handed out are string literals and
  // do not depend on either.
  std::string_view text_;
  std::size_t n_;
  std::size_t max_depth_;
  // Never passes n_: steps are single bytes or the length of a checked UTF-8 sequence. That is why
  // testing for equality with n_ is enough before a read.
  std::size_t i_ = 0;
  // The opening bytes of the containers still open, innermost last; the last one decides which
  // closing byte and which messages apply.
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

std::optional<SyntaxProblem> find_syntax_problem(std::string_view text, std::size_t max_depth) {
  return SyntaxScanner(text, max_depth).run();
}

Result<Element> parse(simdjson::dom::parser& parser, std::string_view text) {
  return parse_buffer(parser, text.data(), text.size(), false);
}

std::string with_numbers_in_range(std::string_view text) {
  std::string out;
  // Only a first guess at the size: a short 1e999 grows to 23 characters, and the string
  // reallocates if needed.
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    // Strings are copied whole so that digits and minus signs inside them are not taken for
    // numbers.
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
    // In valid JSON a number is followed by whitespace, a comma, a closing bracket or the end, so
    // the run of digits, signs, points and exponent letters is the whole number.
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
      // The conversion sets errno on overflow but does not clear it on success, so a leftover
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
    // A floating-point number that stays finite keeps its spelling. An integer that reaches this
    // point did not fit and is rewritten even though its double is finite: 18446744073709551616
    // becomes 1.8446744073709552e+19.
    if (!integer && !std::isinf(value)) {
      out += token;  // the reader holds it (an underflow reads as zero)
      continue;
    }
    // JSON has no infinity, so the largest finite double stands in, with the sign kept.
    if (std::isinf(value)) value = std::copysign(std::numeric_limits<double>::max(), value);
    std::string shown = fmt::format("{}", value);
    if (shown.find_first_of(".eE") == std::string::npos) shown += ".0";  // stays floating point
    out += shown;
  }
  return out;
}

Result<Element> parse_buffer(simdjson::dom::parser& parser, const char* data, std::size_t size, bool padded) {
  Element root;
  // The last argument asks simdjson to copy the text into a padded buffer of its own. It may be
  // false only when the bytes past the end are readable, because the parser reads in blocks beyond
  // `size`.
  simdjson::error_code code = parser.parse(data, size, !padded).get(root);
  if (code == simdjson::SUCCESS) return root;
  std::string_view text(data, size);
  // A number the reader cannot hold (an integer beyond 64 bits, a value
  // beyond the double range) does not make the text unreadable: read it
  // again with each such number as the nearest double, so that the message
  // is still understood and an argument that needs the number fails as a
  // floating-point value.
  if (code == simdjson::NUMBER_ERROR) {
    const std::string tamed = with_numbers_in_range(text);
    // The returned element does not refer to `tamed`: simdjson's DOM keeps values and strings in
    // the parser's own document, so the copy may go out of scope here.
    if (parser.parse(tamed).get(root) == simdjson::SUCCESS) return root;
  }
  // The scan reads the caller's text, not the rewritten copy, and uses the parser's own depth
  // limit so that both agree on what is too deep.
  if (auto problem = find_syntax_problem(text, parser.max_depth())) {
    return error_at(text, problem->index, problem->message);
  }
  // Nothing was found at a particular byte, so the error is placed at the end of the value. `code`
  // still holds the result of the first attempt.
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
    // Counts both bracket kinds together, which is enough because valid JSON pairs them correctly.
    // Strings are skipped whole, so the bracket inside the string of [1,{"a":"]"}] does not count,
    // and the value ends at 13.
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

// Walks the members from the first, so the cost grows with the index. In {"a":1,"b":[2]}, index 1
// gives key_end 10 and value_end 14. Keys are not compared, so a repeated key counts as a member
// of its own.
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
    // Also the way out for an empty object, where the closing brace stands in place of a key.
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
    if (i == n || text[i] != ',') return std::nullopt;
    ++i;
  }
}

// Gives 0 for a text that is empty or all whitespace.
std::size_t value_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return end;
}

}  // namespace mox::json
