// JSON writing and reading shared by the wire messages and the services.
// JsonWriter appends compact JSON to a string (callers write object keys in
// ascending byte order; the writer does not sort). Reading works on simdjson
// DOM elements and reports errors with the wording clients see in call
// failures, for example "invalid type: null, expected a boolean". parse()
// wraps a reused simdjson parser and turns its failures into positioned
// error texts ("expected `,` or `}` at line 1 column 9"). Everything here is
// free of shared state and safe on any thread (a parser is used by one
// thread at a time).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "util/error.hpp"

namespace mox::json {

// Appends `text` as the body of a JSON string (without the quotes): `"` and
// `\` escaped, \b \f \n \r \t, other controls as \u00xx (lowercase hex),
// everything else (slash and non-ASCII included) as it is. Clean runs are
// found with SIMD compares (SSE2, AVX2 where present) and appended in one go;
// escape-dense text is written through a small stack buffer.
void append_escaped(std::string& out, std::string_view text);

// `"` + escaped text + `"`.
void append_string(std::string& out, std::string_view text);

// Values that can also write their JSON as it reads inside a JSON string
// (bulk items, sent without a second escaping pass); false: not written.
template <class T>
concept EscapedWritable = requires(const T& value, std::string& out) {
  { value.write_json_escaped(out) } -> std::same_as<bool>;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The next member's key; the value follows with one of the value calls.
  void key(std::string_view name) {
    separate();
    out_ += '"';
    append_escaped(out_, name);
    out_ += "\":";
    after_key_ = true;
  }

  void string(std::string_view text) {
    separate();
    out_ += '"';
    append_escaped(out_, text);
    out_ += '"';
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void number(std::int64_t value);
  void number(std::uint64_t value);
  void number(int value) { number(static_cast<std::int64_t>(value)); }
  void number(unsigned value) { number(static_cast<std::uint64_t>(value)); }
  // A value already encoded as JSON text.
  void raw(std::string_view json) {
    separate();
    out_ += json;
  }

  // A value that `append(out)` writes straight into the output.
  template <class Append>
  void raw_with(Append&& append) {
    separate();
    append(out_);
  }

  std::string& out() { return out_; }

 private:
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

// A value that writes itself as JSON.
template <class T>
concept JsonWritable = requires(const T& value, JsonWriter& writer) {
  value.write_json(writer);
};

// Typed values as JSON: a value that writes itself, booleans, integers,
// strings, null (std::nullptr_t), optionals (null when empty), vectors
// (arrays), string maps (objects, keys in the map's order, which is
// ascending) and variants (the alternative held).
template <JsonWritable T>
void write_value(JsonWriter& writer, const T& value) {
  value.write_json(writer);
}
inline void write_value(JsonWriter& writer, bool value) { writer.boolean(value); }
template <std::integral T>
requires(!std::same_as<T, bool>) void write_value(JsonWriter& writer, T value) {
  if constexpr (std::is_signed_v<T>)
    writer.number(static_cast<std::int64_t>(value));
  else
    writer.number(static_cast<std::uint64_t>(value));
}
inline void write_value(JsonWriter& writer, std::string_view text) { writer.string(text); }
inline void write_value(JsonWriter& writer, const char* text) { writer.string(text); }
inline void write_value(JsonWriter& writer, std::nullptr_t) { writer.null(); }
template <class T>
void write_value(JsonWriter& writer, const std::optional<T>& value);
template <class T>
void write_value(JsonWriter& writer, const std::vector<T>& values);
template <class V>
void write_value(JsonWriter& writer, const std::map<std::string, V>& values);
template <class... T>
void write_value(JsonWriter& writer, const std::variant<T...>& value);

template <class T>
void write_value(JsonWriter& writer, const std::optional<T>& value) {
  if (value)
    write_value(writer, *value);
  else
    writer.null();
}
template <class T>
void write_value(JsonWriter& writer, const std::vector<T>& values) {
  writer.begin_array();
  for (const T& value : values) write_value(writer, value);
  writer.end_array();
}
template <class V>
void write_value(JsonWriter& writer, const std::map<std::string, V>& values) {
  writer.begin_object();
  for (const auto& [name, value] : values) {
    writer.key(name);
    write_value(writer, value);
  }
  writer.end_object();
}
template <class... T>
void write_value(JsonWriter& writer, const std::variant<T...>& value) {
  std::visit([&writer](const auto& held) { write_value(writer, held); }, value);
}

// The JSON text of a typed value.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  JsonWriter writer(out);
  write_value(writer, value);
  return out;
}

// --- Reading ---------------------------------------------------------------

using Element = simdjson::dom::element;

// The description of a value in "invalid type" errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(Element value);

// "invalid type: {describe(value)}, expected {expected}".
Error invalid_type(Element value, std::string_view expected);

Result<bool> read_bool(Element value);
Result<std::string_view> read_string(Element value);  // valid while the document is
Result<std::int32_t> read_i32(Element value);
Result<std::uint32_t> read_u32(Element value);
Result<std::uint16_t> read_u16(Element value);

// A JSON null that outlives every document.
Element null_element();

// The value of `key` in an object; a missing key reads as JSON null.
Element member(simdjson::dom::object object, std::string_view key);

// Appends `value` as compact JSON: object keys in the document's order,
// strings escaped as append_escaped does, floating point numbers in their
// shortest round-trip form (always with a '.' or an exponent).
void append_value(std::string& out, Element value);
void append_value(std::string& out, simdjson::dom::object object);

// --- Parsing and positions -------------------------------------------------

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
