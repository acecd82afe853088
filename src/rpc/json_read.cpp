#include "rpc/json_read.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "rpc/json_write.hpp"

namespace mox::json {

std::string describe(Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return fmt::format("boolean `{}`", bool(value.get_bool()) ? "true" : "false");
    case element_type::INT64:
      return fmt::format("integer `{}`", int64_t(value.get_int64()));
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

Result<std::string_view> read_string(Element value) {
  std::string_view out;
  if (value.get(out) != simdjson::SUCCESS) return invalid_type(value, "a string");
  return out;
}

namespace {

template <class T>
Result<T> read_integer(Element value, std::string_view type_name) {
  using simdjson::dom::element_type;
  auto out_of_range = [&](auto v) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  };
  if (value.type() == element_type::INT64) {
    int64_t v = value.get_int64();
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

Element member(simdjson::dom::object object, std::string_view key) {
  Element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return null_element();
  return value;
}

}  // namespace mox::json
