// Writing JSON, shared by the wire messages and the services. JsonWriter
// appends compact JSON to a string (callers write object keys in ascending
// byte order; the writer does not sort); append_value writes a parsed value
// back out in the same compact form. Free of shared state and safe on any
// thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "rpc/json_read.hpp"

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

// Appends `value` as compact JSON: object keys in the document's order,
// strings escaped as append_escaped does, floating point numbers in their
// shortest round-trip form (always with a '.' or an exponent).
void append_value(std::string& out, Element value);
void append_value(std::string& out, simdjson::dom::object object);

}  // namespace mox::json
