// Typed reading of parsed JSON (simdjson DOM elements), shared by the wire
// messages and the services. Errors carry the wording clients see in call
// failures, for example "invalid type: null, expected a boolean". Free of
// shared mutable state and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/error.hpp"

namespace mox::json {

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

}  // namespace mox::json
