// Writing JSON, shared by the wire messages and the services. JsonWriter
// appends compact JSON to a string (callers write object keys in ascending
// byte order; the writer does not sort); write_value writes typed values
// (records that write themselves, scalars, optionals, vectors, maps,
// variants); append_value writes a parsed value back out in the same compact
// form. Free of shared state and safe on any
// thread.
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

}  // namespace mox::json
