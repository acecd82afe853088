/*
 * Checks the JSON layer from text to parsed elements and back. The escaper is compared with a
 * plain byte-by-byte version and with what simdjson reads back, and values are written out again
 * in compact form. Parsing tests fix the exact error texts and positions, and what happens at the
 * limits of number range and nesting depth. The last test covers finding where a member's key and
 * value end in the raw text. Expected positions are byte counts, so a change in how bytes are
 * consumed shows up as a changed column.
 */
#include "rpc/json_parse.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mox::json {
namespace {

using namespace std::string_literals;

// The escaping rules written out one byte at a time.
std::string reference_escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass the c < 0x20
    // test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[c >> 4];
          out += "0123456789abcdef"[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  // append_escaped adds no surrounding quotes, whereas append_string, used further down, does.
  append_escaped(out, text);
  return out;
}

TEST(Escaping, WritesTheShortAndTheUnicodeForms) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The s suffix keeps the embedded zero byte, at which a plain literal would end. Slash, 0x7f and
  // multi-byte characters must come through unchanged.
  for (const Case& c : {
           Case{"", ""},
           Case{"\b\f\n\r\t", R"(\b\f\n\r\t)"},
           Case{"\"quoted\" back\\slash", R"(\"quoted\" back\\slash)"},
           Case{"\x1f\x01\x0b"s, R"(\u001f\u0001\u000b)"},
           Case{"nul\0end"s, R"(nul\u0000end)"},
           Case{"a/b</script>", "a/b</script>"},
           Case{"del\x7f", "del\x7f"},
           Case{"é€😀 ünïcödé", "é€😀 ünïcödé"},
       }) {
    EXPECT_EQ(escaped(c.text), c.json) << c.text;
  }
}

TEST(Escaping, FindsEveryEscapeWhateverItsPlaceInABlock) {
  // Long clean runs go through the block scan: put each escapable byte at
  // every offset of a text longer than the widest block, with a second one
  // further on, and compare with the byte-by-byte rules.
  const std::string clean = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\x7f\x80\xff é";
  // The clean text includes 0x7f, 0x80 and 0xff, which lie just outside the escaped range or would
  // be negative as signed chars. A block comparison with the wrong signedness would escape them.
  std::string base;
  while (base.size() < 300) base += clean;
  // Quote, backslash and control characters, among them both ends of the control range, 0x00 and
  // 0x1f.
  for (char special : {'"', '\\', '\n', '\x00', '\x1f', '\x01'}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = special;
      // The offset wraps around, so the second escape may lie before or after the first: at 0 puts
      // it at 3, at 1 puts it at 10. Should the two offsets meet, the quote replaces the other
      // byte.
      text[(at * 7 + 3) % text.size()] = '"';
      // Fatal, so that a broken escaper stops at its first mismatch and does not report thousands.
      ASSERT_EQ(escaped(text), reference_escape(text)) << "byte " << int(special) << " at " << at;
    }
  }
  EXPECT_EQ(escaped(base), base);
}

TEST(Escaping, AppendsAndReadsBack) {
  std::string text;
  // Every ASCII byte, zero included. Comparing as string_view keeps the length in play, so text
  // cut off at the zero would be noticed.
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  text += "é€😀";
  std::string out = "[";
  append_string(out, text);
  out += "]";
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  ASSERT_EQ(parser.parse(out).get(element), simdjson::SUCCESS) << out;
  EXPECT_EQ(std::string_view(element.at(0).get_string()), text);
}

TEST(Values, AppendValueWritesCompactJsonInDocumentOrder) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Elements refer to memory the parser owns, and the next parse replaces it. Each round therefore
  // finishes with its element before the parser is used again.
  simdjson::dom::parser parser;
  for (const Case& c : {
           Case{R"( { "b" : [ 1 , -2 , 18446744073709551615 ] , "a" : { } } )",
                R"({"b":[1,-2,18446744073709551615],"a":{}})"},
           Case{R"([1.5, 1.0, 1e300, -0.25, 2e-5])", R"([1.5,1.0,1e300,-0.25,2e-05])"},
           Case{R"({"s":"\u00e9\n\u0001\/","t":true,"f":false,"n":null})",
                R"({"s":"é\n\u0001/","t":true,"f":false,"n":null})"},
       }) {
    simdjson::dom::element element;
    ASSERT_EQ(parser.parse(c.input).get(element), simdjson::SUCCESS) << c.input;
    std::string out;
    append_value(out, element);
    EXPECT_EQ(out, c.output);
  }
}

TEST(Positions, CountLinesAndColumnsLikeTheReaderReportsThem) {
  struct Case {
    std::string text;
    std::size_t index;
    std::size_t line;
    std::size_t column;
  };
  for (const Case& c : {
           Case{"", 0, 1, 0}, Case{"abc", 3, 1, 3}, Case{"abc", 1, 1, 1}, Case{"a\nbc", 2, 2, 0},
           Case{"a\nbc", 4, 2, 2}, Case{"\n\n\nx", 4, 4, 1}, Case{"ab", 99, 1, 2},  // clamped to the end
       }) {
    TextPosition at = position_after(c.text, c.index);
    EXPECT_EQ(at.line, c.line) << c.text << " @" << c.index;
    EXPECT_EQ(at.column, c.column) << c.text << " @" << c.index;
  }
}

TEST(Parse, SyntaxErrorsNameTheFirstProblemAndWhereItIs) {
  struct Case {
    std::string text;
    std::string error;
  };
  simdjson::dom::parser parser;
  for (const Case& c : {
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{" \n ", "EOF while parsing a value at line 2 column 1"},
           Case{"{", "EOF while parsing an object at line 1 column 1"},
           Case{R"({"a")", "EOF while parsing an object at line 1 column 4"},
           Case{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
           Case{"[", "EOF while parsing a list at line 1 column 1"},
           Case{"[1,", "EOF while parsing a value at line 1 column 3"},
           Case{R"("abc)", "EOF while parsing a string at line 1 column 4"},
           Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
           Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
           Case{"[1,]", "trailing comma at line 1 column 4"},
           Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Case{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           Case{"{1:2}", "key must be a string at line 1 column 2"},
           Case{R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
           Case{"tru", "EOF while parsing a value at line 1 column 3"},
           Case{"trux", "expected ident at line 1 column 4"},
           Case{"nul", "EOF while parsing a value at line 1 column 3"},
           Case{"@", "expected value at line 1 column 1"},
           Case{R"("\x")", "invalid escape at line 1 column 3"},
           Case{R"("\u12G4")", "invalid escape at line 1 column 6"},
           Case{"\"a\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
                "3"},
           Case{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
           Case{"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
           Case{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
           Case{R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
           Case{R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
           Case{R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
           Case{"01", "invalid number at line 1 column 2"},
           Case{"-", "EOF while parsing a value at line 1 column 1"},
           Case{"-x", "invalid number at line 1 column 2"},
           Case{"1.", "EOF while parsing a value at line 1 column 2"},
           Case{"1.e5", "invalid number at line 1 column 3"},
           Case{"1e+", "EOF while parsing a value at line 1 column 3"},
           Case{R"({"a":1} x)", "trailing characters at line 1 column 9"},
           Case{"[1]\n\n]", "trailing characters at line 3 column 1"},
           Case{"{} {}", "trailing characters at line 1 column 4"},
       }) {
    Result<Element> parsed = parse(parser, c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

TEST(Parse, AcceptsWhatTheScannerMustNotFlag) {
  // Valid documents the scanner walks when a later problem makes the reader
  // fail: it must get past each of them to the trailing byte.
  simdjson::dom::parser parser;
  // Covers signed zero, exponents, each short escape, a surrogate pair, multi-byte text, a number
  // too small for a double, and spaces around and inside an empty list.
  for (std::string valid : {
           R"({"a":[1,-0,0.5e-3,1E+2,true,false,null,{}],"b":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})"s,
           "\"é€😀\""s,
           "1e-400"s,
           " [ ] "s,
       }) {
    EXPECT_FALSE(find_syntax_problem(valid, 1024)) << valid;
    EXPECT_TRUE(parse(parser, valid)) << valid;
    Result<Element> trailing = parse(parser, valid + "x");
    ASSERT_FALSE(trailing);
    // The added x is one past the valid text. size() counts bytes, so the multi-byte case also
    // shows that columns count bytes and not characters. This works because the documents have no
    // newline.
    EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column " + std::to_string(valid.size() + 1));
  }
}

// A number the reader cannot hold makes no text unreadable: it is read as
// the nearest double, and the numbers and strings around it are untouched.
TEST(Parse, NumbersBeyondTheReadersRangeAreReadAsTheNearestDouble) {
  struct Case {
    std::string text;
    std::string tamed;
  };
  // Integers are kept up to the ends of the unsigned and signed 64-bit ranges; one step beyond, at
  // 18446744073709551616 and -9223372036854775809, they become doubles. 1e400 becomes the largest
  // finite double, whereas 1e-400 is left as it is. Digits within strings stay untouched, even
  // after an escaped quote that could be taken for the string's end.
  const std::vector<Case> cases = {
      {"[1,-2,3.5,1e-400]", "[1,-2,3.5,1e-400]"},
      {"[18446744073709551615,-9223372036854775808]", "[18446744073709551615,-9223372036854775808]"},
      {"[18446744073709551616]", "[1.8446744073709552e+19]"},
      {"[-9223372036854775809]", "[-9.223372036854776e+18]"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e400", "1.7976931348623157e+308"},
      {"[1e400,-1e400]", "[1.7976931348623157e+308,-1.7976931348623157e+308]"},
      {R"({"s":"123456789012345678901234567890","e":"\"1e400"})",
       R"({"s":"123456789012345678901234567890","e":"\"1e400"})"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    EXPECT_EQ(with_numbers_in_range(c.text), c.tamed) << c.text;
    EXPECT_TRUE(parse(parser, c.text)) << c.text;
  }
  // The huge number is a member that is not asked for; it must not keep b from being read.
  Result<Element> read = parse(parser, std::string_view(R"({"unread":123456789012345678901234567890,"b":2})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(int64_t(read->at_key("b")), 2);
}

TEST(Parse, DepthBeyondTheReadersLimitIsAnError) {
  simdjson::dom::parser parser;
  // Taken from the parser, so the test follows its limit. Nesting of exactly that depth is
  // accepted, and the first bracket beyond it is where the error points.
  const std::size_t limit = parser.max_depth();
  std::string at_limit = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(parse(parser, at_limit));
  std::string beyond = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  Result<Element> parsed = parse(parser, beyond);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
}

TEST(Members, LocateFindsKeyAndValueEnds) {
  // The second key holds an escaped quote and a brace, and its value a bracket inside a string.
  // Counting brackets without regard to strings would end the member too early.
  const std::string text = R"( { "a" : 1 , "b\"}" : {"x":[1,"]"]} ,"c":"v"} )";
  struct Case {
    std::size_t member;
    std::string_view key_through;    // text up to the key's end
    std::string_view value_through;  // text up to the value's end
  };
  // Expected offsets are written as the text leading up to them. For member 0 the prefixes are 6
  // and 10 bytes long, so key_end is 6 and value_end 10, each one past the last byte.
  for (const Case& c : {
           Case{0, R"( { "a")", R"( { "a" : 1)"},
           Case{1, R"( { "a" : 1 , "b\"}")", R"( { "a" : 1 , "b\"}" : {"x":[1,"]"]})"},
           Case{2, R"( { "a" : 1 , "b\"}" : {"x":[1,"]"]} ,"c")", R"( { "a" : 1 , "b\"}" : {"x":[1,"]"]} ,"c":"v")"},
       }) {
    std::optional<MemberSpan> span = locate_member(text, c.member);
    ASSERT_TRUE(span) << c.member;
    EXPECT_EQ(span->key_end, c.key_through.size()) << c.member;
    EXPECT_EQ(span->value_end, c.value_through.size()) << c.member;
  }
  // Nothing is found for an index past the last member, for a value that is not an object, or for
  // an empty object.
  EXPECT_FALSE(locate_member(text, 3));
  EXPECT_FALSE(locate_member("[1]", 0));
  EXPECT_FALSE(locate_member("{}", 0));
  // The end lies just after the closing brace: the leading space is counted, the trailing one is
  // not.
  EXPECT_EQ(value_end(text), text.size() - 1);
}

}  // namespace
}  // namespace mox::json
