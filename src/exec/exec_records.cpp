#include "exec/exec_records.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace mox {

namespace {

Error invalid_length(std::size_t length) {
  return Error(fmt::format("invalid length {}, expected struct Pty with 3 elements", length));
}

Result<Pty> read_pty_object(simdjson::dom::object object) {
  // Keys in any order, unknown keys ignored; the first bad value is reported
  // before any missing key.
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  std::optional<bool> echo;
  for (auto field : object) {
    if (field.key == "rows" || field.key == "cols") {
      // One branch serves both numeric keys: slot refers to the matching optional, and a filled
      // slot means the key was seen before. {"rows":24,"rows":25} therefore fails at the second
      // key.
      auto& slot = field.key == "rows" ? rows : cols;
      if (slot) return Error(fmt::format("duplicate field `{}`", field.key));
      auto number = json::read_u16(field.value);
      if (!number) return std::move(number).error();
      slot = *number;
    } else if (field.key == "echo") {
      if (echo) return Error("duplicate field `echo`");
      auto flag = json::read_bool(field.value);
      if (!flag) return std::move(flag).error();
      echo = *flag;
    }
  }
  // Checked in a fixed order, so an empty object reports `rows` alone.
  if (!rows) return Error("missing field `rows`");
  if (!cols) return Error("missing field `cols`");
  if (!echo) return Error("missing field `echo`");
  return Pty{*rows, *cols, *echo};
}

Result<Pty> read_pty_array(simdjson::dom::array array) {
  const std::size_t length = array.size();
  // With exactly three elements ensured here, the iterator below can be read three times without
  // an end check.
  if (length != 3) return invalid_length(length);
  auto it = array.begin();
  auto rows = json::read_u16(*it);
  if (!rows) return std::move(rows).error();
  ++it;
  auto cols = json::read_u16(*it);
  if (!cols) return std::move(cols).error();
  ++it;
  auto echo = json::read_bool(*it);
  if (!echo) return std::move(echo).error();
  return Pty{*rows, *cols, *echo};
}

// The position of a name is the numeric value of its Kind: Kill 0, Interrupt 1, Resize 2. Since
// read_json casts the index, this array and the enum must keep the same order.
constexpr std::array<std::string_view, 3> kCommandNames = {"Kill", "Interrupt", "Resize"};

}  // namespace

Result<Pty> Pty::read_json(json::Element value) {
  simdjson::dom::object object;
  if (value.get(object) == simdjson::SUCCESS) return read_pty_object(object);
  simdjson::dom::array array;
  if (value.get(array) == simdjson::SUCCESS) return read_pty_array(array);
  return json::invalid_type(value, "struct Pty");
}

Result<ProcessCommand> ProcessCommand::read_json(json::Element value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return json::invalid_type(value, "internally tagged enum ProcessCommand");
  json::Element tag;
  // at_key returns the first match, so a repeated key is not an error here, unlike in a Pty
  // object.
  if (object.at_key("type").get(tag) != simdjson::SUCCESS) return Error("missing field `type`");
  auto name = json::read_string(tag);
  if (!name) return std::move(name).error();
  // "Resize" stops the search at index 2. An unknown name runs on to 3, the array size, and is
  // rejected before the cast.
  std::size_t index = 0;
  while (index < kCommandNames.size() && kCommandNames[index] != *name) ++index;
  if (index == kCommandNames.size())
    return Error(fmt::format("unknown variant `{}`, expected one of `Kill`, `Interrupt`, `Resize`", *name));
  ProcessCommand command;
  command.kind = static_cast<Kind>(index);
  // Kill and Interrupt leave rows and cols at 0, and such keys in their objects are ignored.
  if (command.kind != Kind::Resize) return command;
  // Resize carries its size in the same object.
  json::Element rows;
  json::Element cols;
  // Both keys are looked up before either value is read, so a missing `cols` is reported even when
  // `rows` holds a bad value.
  if (object.at_key("rows").get(rows) != simdjson::SUCCESS) return Error("missing field `rows`");
  if (object.at_key("cols").get(cols) != simdjson::SUCCESS) return Error("missing field `cols`");
  auto r = json::read_u16(rows);
  if (!r) return std::move(r).error();
  auto c = json::read_u16(cols);
  if (!c) return std::move(c).error();
  command.rows = *r;
  command.cols = *c;
  return command;
}

void ExitStatus::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  writer.key("exitCode");
  if (exit_code)
    writer.number(*exit_code);
  else
    writer.null();
  writer.end_object();
}

// Qualified because the member function debug hides the free one inside this class.
std::string ExitStatus::debug() const { return fmt::format("ExitStatus {{ exit_code: {} }}", mox::debug(exit_code)); }

std::string debug(const ExitCode& code) { return code ? fmt::format("Some({})", *code) : "None"; }

}  // namespace mox
