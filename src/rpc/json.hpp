// JSON writing and reading shared by the wire messages and the services.
// JsonWriter appends compact JSON to a string (callers write object keys in
// ascending byte order; the writer does not sort). Reading works on simdjson
// DOM elements and reports errors with the wording clients see in call
// failures, for example "invalid type: null, expected a boolean".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/error.hpp"

namespace mox::json {

// Appends `text` as the body of a JSON string (without the quotes): `"` and
// `\` escaped, \b \f \n \r \t, other controls as \u00xx (lowercase hex),
// everything else (slash and non-ASCII included) as it is.
void append_escaped(std::string& out, std::string_view text);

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

// --- Reading ---------------------------------------------------------------

using Element = simdjson::dom::element;

// serde-style description of a value for "invalid type" errors:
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

}  // namespace mox::json
