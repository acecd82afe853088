// Parsing JSON text and positioning its faults. parse() wraps a reused
// simdjson parser and turns its failures into positioned error texts
// ("expected `,` or `}` at line 1 column 9"); the scans here also find where
// a member or the value of a parsed text sits. Free of shared state and safe
// on any thread (a parser is used by one thread at a time).
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "rpc/json_read.hpp"
#include "util/error.hpp"

namespace mox::json {

// Line (1-based) and column of the point after the first `index` bytes of a
// text. The column counts the bytes since the last line feed, so the point
// after a character is at that character's 1-based column, and the start of a
// line is column 0.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_after(std::string_view text, std::size_t index);

// An error whose text is `message` + " at line {L} column {C}", the position
// being that of the point after `index` bytes of `text`.
Error error_at(std::string_view text, std::size_t index, std::string_view message);

// The first syntax problem of `text` read as exactly one JSON document
// (optionally surrounded by space, tab, line feed and carriage return), in
// text order. `index` is the point just after the offending byte, or the
// text's size when the text ends too early. Containers nested deeper than
// `max_depth` are a problem ("recursion limit exceeded"). Linear time, no
// recursion; meant for the error path.
struct SyntaxProblem {
  std::string_view message;
  std::size_t index = 0;
};
std::optional<SyntaxProblem> find_syntax_problem(std::string_view text, std::size_t max_depth);

// Parses `text` as one JSON document with a reused parser. The element lives
// in the parser's document: it is valid until the parser parses again. On
// failure the error text names the first problem in text order and its
// position, e.g. "trailing characters at line 1 column 9".
Result<Element> parse(simdjson::dom::parser& parser, std::string_view text);

// The same for a buffer whose SIMDJSON_PADDING bytes past `size` may be read
// (`padded`), which spares the parser a copy of the text. A number the reader
// cannot hold (an integer beyond 64 bits, a value beyond the double range)
// does not make the text unreadable: it is read as the nearest double.
// Error positions in such a text are those of that rewritten form.
Result<Element> parse_buffer(simdjson::dom::parser& parser, const char* data, std::size_t size, bool padded);

// `text` (valid JSON) with each number that no 64-bit integer or finite
// double holds written as the nearest double (beyond the range: the largest
// finite one), always in floating-point form; strings are copied as they are.
std::string with_numbers_in_range(std::string_view text);

// A std::string with SIMDJSON_PADDING spare capacity is parsed in place.
// (A template so that string literals still pick the string_view overload.)
template <std::same_as<std::string> S>
Result<Element> parse(simdjson::dom::parser& parser, const S& text) {
  return parse_buffer(parser, text.data(), text.size(), text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING);
}

// Where the member at `member_index` (0-based, in text order) of the
// top-level object of `text` sits: the points just after its key's closing
// quote and just after its value. `text` must be valid JSON (it was parsed);
// nullopt when the top level is not an object or has fewer members.
struct MemberSpan {
  std::size_t key_end = 0;
  std::size_t value_end = 0;
};
std::optional<MemberSpan> locate_member(std::string_view text, std::size_t member_index);

// The point just after the last byte that is not whitespace: the end of the
// top-level value of a parsed text.
std::size_t value_end(std::string_view text);

}  // namespace mox::json
