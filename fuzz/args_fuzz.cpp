// The typed argument readers, reached the way the executor reaches them: the
// input is the payload of an Envelope; a CallRequest in it goes to the
// daemon's own three providers (built as the server routine builds them) and
// is dispatched inside a call context, which decodes every argument and
// records the stream ends it meets. Nothing that dispatch returns is run. A
// payload that is a plain JSON object instead is dispatched as the arguments
// of every method of the wire table, so that the fuzzer need not find the
// envelope of a call before it reaches the readers.
//
// Properties:
//  - every method of the wire table is known to its service; any other name
//    fails with "Service {} has not method {}";
//  - dispatch succeeds exactly when each argument the wire table lists reads
//    on its own with the reader of its type, and otherwise fails with the
//    first failing argument's text (in the table's order);
//  - a successful dispatch records one stream for each stream end given, under
//    the id the client wrote;
//  - each reader, on every argument value and stream item met: accepts exactly
//    the JSON values of its type (integers only within range), and what it
//    reads, written in a form the client may send, reads back the same.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/io_context.hpp>

#include "api/exec_api.hpp"
#include "api/fs_api.hpp"
#include "api/fs_content.hpp"
#include "api/protocol_path.hpp"
#include "api/watch_api.hpp"
#include "check.hpp"
#include "exec/exec_records.hpp"
#include "rpc/base64.hpp"
#include "rpc/json_parse.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "rpc/protocol.hpp"
#include "rpc/service.hpp"
#include "rpc/streams/serialization_context.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"
#include "watch/watcher.hpp"

namespace {

using namespace mox;
using json::Element;
using simdjson::dom::element_type;

// --- The wire table of every method's arguments ----------------------------

enum class Kind {
  Path,
  Bool,
  String,
  Strings,
  StringMap,
  I32,
  U32,
  OpenMode,
  OptionalBase64,
  OptionalPty,
  Sender,            // a stream the daemon sends
  Receiver,          // a stream the client sends
  OptionalReceiver,  // the same, or null
};

struct Argument {
  std::string_view key;
  Kind kind;
};

struct Method {
  std::string_view service;
  std::string_view name;
  std::vector<Argument> arguments;
};

const std::vector<Method>& wire_table() {
  static const auto* table = new std::vector<Method>{
      {"tolva.api.FsApi", "getGreeting", {}},
      {"tolva.api.FsApi", "userHome", {}},
      {"tolva.api.FsApi", "listDirectory", {{"path", Kind::Path}, {"withAttrs", Kind::Bool}}},
      {"tolva.api.FsApi", "fileAttributes", {{"path", Kind::Path}}},
      {"tolva.api.FsApi", "readFile", {{"path", Kind::Path}, {"byteStream", Kind::Sender}}},
      {"tolva.api.FsApi", "readFileWithAttributes", {{"path", Kind::Path}, {"byteStream", Kind::Sender}}},
      {"tolva.api.FsApi",
       "writeFile",
       {{"path", Kind::Path},
        {"byteStream", Kind::Receiver},
        {"expectedHash", Kind::OptionalBase64},
        {"openMode", Kind::OpenMode}}},
      {"tolva.api.FsApi", "fileHash", {{"path", Kind::Path}}},
      {"tolva.api.FsApi", "createFile", {{"path", Kind::Path}, {"byteStream", Kind::OptionalReceiver}}},
      {"tolva.api.FsApi", "createDirectoryAll", {{"path", Kind::Path}}},
      {"tolva.api.FsApi", "delete", {{"path", Kind::Path}}},
      {"tolva.api.FsApi", "copyFile", {{"source", Kind::Path}, {"target", Kind::Path}}},
      {"tolva.api.FsApi", "moveFile", {{"source", Kind::Path}, {"target", Kind::Path}}},
      {"tolva.api.FsApi", "copyDirectory", {{"source", Kind::Path}, {"target", Kind::Path}}},
      {"tolva.api.FsApi", "readSymlink", {{"path", Kind::Path}}},
      {"tolva.api.FsApi", "createTempDir", {}},
      {"tolva.api.ExecApi", "getPlatform", {}},
      {"tolva.api.ExecApi", "getEnvironment", {}},
      {"tolva.api.ExecApi", "getProcessList", {}},
      {"tolva.api.ExecApi",
       "exec",
       {{"executablePath", Kind::String},
        {"arguments", Kind::Strings},
        {"workingDirectoryPath", Kind::String},
        {"environment", Kind::StringMap},
        {"stdin", Kind::Receiver},
        {"control", Kind::Receiver},
        {"stdout", Kind::Sender},
        {"stderr", Kind::Sender},
        {"termination", Kind::Sender},
        {"pty", Kind::OptionalPty}}},
      {"tolva.api.ExecApi", "kill", {{"pid", Kind::I32}, {"signal", Kind::U32}}},
      {"tolva.api.WatchApi", "watch", {{"path", Kind::Path}, {"stream", Kind::Sender}}},
      {"tolva.api.WatchApi", "watchRecursively", {{"path", Kind::Path}, {"stream", Kind::Sender}}},
  };
  return *table;
}

// --- The daemon's services, as the server routine builds them --------------

struct Services {
  asio::io_context io;  // never run: no method body is started
  BlockingPool blocking;
  Scope root;
  ServiceRegistry registry;

  Services() {
    const Executor executor = io.get_executor();
    root = Scope::root("main", executor);
    auto watcher = Watcher::create(executor, blocking);
    if (!watcher) {
      std::fprintf(stderr, "cannot create the watcher: %s\n", watcher.error().text().c_str());
      std::abort();
    }
    const UID instance = UID::parse("d1d1d1d1-0000-4000-8000-000000000002").value();
    registry.register_provider(
        "tolva.api.FsApi", std::make_shared<FsApiProvider>(Scope::child(root, "fs api"), std::make_shared<TempDirs>(),
                                                           blocking, instance));
    registry.register_provider("tolva.api.ExecApi", std::make_shared<ExecApiProvider>(executor, &blocking));
    registry.register_provider("tolva.api.WatchApi", std::make_shared<WatchApiProvider>(Scope::child(root, "watch api"),
                                                                                        watcher.value(), blocking));
  }
};

Services& services() {
  static auto* built = new Services();  // kept to the end: scopes outlive every input
  return *built;
}

simdjson::dom::parser& parser() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

simdjson::dom::parser& scratch_parser() {
  static auto* parser = new simdjson::dom::parser();
  return *parser;
}

// --- Each reader on one value ------------------------------------------------

// Reads `text` (JSON the harness wrote) with the scratch parser.
Element scratch(const std::string& text) {
  Result<Element> element = json::parse(scratch_parser(), text);
  MOX_FUZZ_CHECK(element, "the harness wrote JSON that does not parse");
  return element.value();
}

template <class T>
std::optional<T> expected_integer(Element value) {
  if (value.type() == element_type::INT64) {
    const std::int64_t v = value.get_int64().value_unsafe();
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(v);
  }
  if (value.type() == element_type::UINT64) {
    const std::uint64_t v = value.get_uint64().value_unsafe();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  }
  return std::nullopt;
}

template <class T>
void check_integer(Element value) {
  Result<T> read = JsonRead<T>::read(value);
  const std::optional<T> expected = expected_integer<T>(value);
  MOX_FUZZ_CHECK(read.ok() == expected.has_value(), "an integer reader accepts another set of values");
  if (read) MOX_FUZZ_CHECK(read.value() == *expected, "an integer reader reads another value");
}

void check_path(Element value) {
  Result<ProtocolPath> read = ProtocolPath::read_json(value);
  if (!read) return;
  std::string text;
  json::JsonWriter writer(text);
  read.value().write_json(writer);
  Result<ProtocolPath> again = ProtocolPath::read_json(scratch(text));
  MOX_FUZZ_CHECK(again && again.value() == read.value(), "a path argument reads back differently");
}

void check_pty(Element value) {
  Result<Pty> read = Pty::read_json(value);
  if (!read) return;
  const Pty pty = read.value();
  const std::string forms[] = {fmt::format("[{},{},{}]", pty.rows, pty.cols, pty.echo),
                               fmt::format(R"({{"echo":{},"cols":{},"rows":{}}})", pty.echo, pty.cols, pty.rows)};
  for (const std::string& form : forms) {
    Result<Pty> again = Pty::read_json(scratch(form));
    MOX_FUZZ_CHECK(
        again && again.value().rows == pty.rows && again.value().cols == pty.cols && again.value().echo == pty.echo,
        "a pty argument reads back differently");
  }
}

void check_process_command(Element value) {
  Result<ProcessCommand> read = ProcessCommand::read_json(value);
  if (!read) return;
  const ProcessCommand command = read.value();
  std::string form;
  switch (command.kind) {
    case ProcessCommand::Kind::Kill:
      form = R"({"type":"Kill"})";
      break;
    case ProcessCommand::Kind::Interrupt:
      form = R"({"type":"Interrupt"})";
      break;
    case ProcessCommand::Kind::Resize:
      form = fmt::format(R"({{"type":"Resize","rows":{},"cols":{}}})", command.rows, command.cols);
      break;
    default:
      MOX_FUZZ_CHECK(false, "a process command of no known kind");
  }
  Result<ProcessCommand> again = ProcessCommand::read_json(scratch(form));
  MOX_FUZZ_CHECK(again && again.value().kind == command.kind &&
                     (command.kind != ProcessCommand::Kind::Resize ||
                      (again.value().rows == command.rows && again.value().cols == command.cols)),
                 "a process command reads back differently");
}

void check_open_mode(Element value) {
  Result<fs_api::OpenMode> read = fs_api::read_open_mode(value);
  if (!read) return;
  const auto mode = read.value();
  MOX_FUZZ_CHECK(
      mode == fs_api::OpenMode::Create || mode == fs_api::OpenMode::Existing || mode == fs_api::OpenMode::New,
      "an open mode of no known kind");
  const std::string name(fs_api::open_mode_name(mode));
  for (const std::string& form : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
    Result<fs_api::OpenMode> again = fs_api::read_open_mode(scratch(form));
    MOX_FUZZ_CHECK(again && again.value() == mode, "an open mode reads back differently");
  }
}

void check_base64(Element value) {
  Result<std::optional<Base64>> read = JsonRead<std::optional<Base64>>::read(value);
  if (value.is_null()) {
    MOX_FUZZ_CHECK(read && !read.value(), "null does not read as an absent Base64");
    return;
  }
  const bool decodes = value.is_string() && base64_decode(value.get_string().value_unsafe()).ok();
  MOX_FUZZ_CHECK(read.ok() == decodes, "a Base64 argument is read when it does not decode, or the reverse");
  if (!read) return;
  std::string text;
  json::JsonWriter writer(text);
  read.value()->write_json(writer);
  Result<Base64> again = Base64::read_json(scratch(text));
  MOX_FUZZ_CHECK(again && again.value() == *read.value(), "a Base64 argument reads back differently");
}

void check_stream_ends(Element value) {
  const bool is_id = value.is_string() && UID::parse(value.get_string().value_unsafe()).ok();
  CallContextScope context;
  MOX_FUZZ_CHECK(JsonRead<Sender<Base64>>::read(value).ok() == is_id, "a sender end read from something else");
  MOX_FUZZ_CHECK(JsonRead<Receiver<Base64>>::read(value).ok() == is_id, "a receiver end read from something else");
  std::vector<StreamRecord> records = context.leave();
  MOX_FUZZ_CHECK(records.size() == (is_id ? 2u : 0u), "stream ends recorded other than as read");
  for (const StreamRecord& record : records)
    MOX_FUZZ_CHECK(record.stream_id.as_text() == value.get_string().value_unsafe(),
                   "a stream recorded under another id");
  if (is_id) {
    MOX_FUZZ_CHECK(records[0].direction == StreamRecord::Direction::ToRemote && records[0].outbound != nullptr &&
                       records[1].direction == StreamRecord::Direction::FromRemote && records[1].inbound != nullptr,
                   "stream ends recorded in the wrong direction");
  }
}

void check_readers(Element value) {
  Result<bool> flag = JsonRead<bool>::read(value);
  MOX_FUZZ_CHECK(flag.ok() == value.is_bool(), "the boolean reader accepts another type");
  if (flag) MOX_FUZZ_CHECK(flag.value() == value.get_bool().value_unsafe(), "the boolean reader reads another value");

  Result<std::string> text = JsonRead<std::string>::read(value);
  MOX_FUZZ_CHECK(text.ok() == value.is_string(), "the string reader accepts another type");
  if (text) MOX_FUZZ_CHECK(text.value() == value.get_string().value_unsafe(), "the string reader reads another text");

  check_integer<std::int32_t>(value);
  check_integer<std::uint32_t>(value);

  Result<std::vector<std::string>> list = JsonRead<std::vector<std::string>>::read(value);
  simdjson::dom::array array;
  bool all_strings = value.get(array) == simdjson::SUCCESS;
  if (all_strings)
    for (Element item : array) all_strings = all_strings && item.is_string();
  MOX_FUZZ_CHECK(list.ok() == all_strings, "the list reader accepts another value");
  if (list) {
    std::vector<std::string> items;
    for (Element item : array) items.emplace_back(item.get_string().value_unsafe());
    MOX_FUZZ_CHECK(list.value() == items, "the list reader reads other items");
  }

  Result<std::map<std::string, std::string>> map = JsonRead<std::map<std::string, std::string>>::read(value);
  simdjson::dom::object object;
  bool string_values = value.get(object) == simdjson::SUCCESS;
  if (string_values)
    for (auto field : object) string_values = string_values && field.value.is_string();
  MOX_FUZZ_CHECK(map.ok() == string_values, "the map reader accepts another value");
  if (map) {
    // Every key, the last of a repeated key winning.
    std::map<std::string, std::string> last;
    for (auto field : object) last[std::string(field.key)] = std::string(field.value.get_string().value_unsafe());
    MOX_FUZZ_CHECK(last == map.value(), "the map reader keeps other entries");
  }

  check_path(value);
  check_pty(value);
  check_process_command(value);
  check_open_mode(value);
  check_base64(value);
  check_stream_ends(value);
}

// --- Dispatch ------------------------------------------------------------------

const Method* find_method(std::string_view service, std::string_view name) {
  for (const Method& method : wire_table())
    if (method.service == service && method.name == name) return &method;
  return nullptr;
}

// The outcome of reading one argument on its own; how many stream ends it gave.
Result<int> read_alone(Element value, Kind kind) {
  auto status = [](const auto& read) -> Result<int> {
    if (!read) return read.error();
    return 0;
  };
  switch (kind) {
    case Kind::Path:
      return status(JsonRead<ProtocolPath>::read(value));
    case Kind::Bool:
      return status(JsonRead<bool>::read(value));
    case Kind::String:
      return status(JsonRead<std::string>::read(value));
    case Kind::Strings:
      return status(JsonRead<std::vector<std::string>>::read(value));
    case Kind::StringMap:
      return status(JsonRead<std::map<std::string, std::string>>::read(value));
    case Kind::I32:
      return status(JsonRead<std::int32_t>::read(value));
    case Kind::U32:
      return status(JsonRead<std::uint32_t>::read(value));
    case Kind::OpenMode:
      return status(fs_api::read_open_mode(value));
    case Kind::OptionalBase64:
      return status(JsonRead<std::optional<Base64>>::read(value));
    case Kind::OptionalPty:
      return status(JsonRead<std::optional<Pty>>::read(value));
    case Kind::OptionalReceiver:
      if (value.is_null()) return 0;
      [[fallthrough]];
    case Kind::Sender:
    case Kind::Receiver: {
      Result<UID> id = detail::read_stream_id(value);
      if (!id) return id.error();
      return 1;
    }
  }
  __builtin_trap();
}

void check_dispatch(std::string_view service, std::string_view name, simdjson::dom::object args) {
  ServiceProvider* provider = services().registry.get(service);
  const Method* method = find_method(service, name);
  MOX_FUZZ_CHECK(provider != nullptr || method == nullptr, "a service of the wire table is not registered");
  if (provider == nullptr) return;  // the executor refuses the call itself

  CallData call{service, name, args};
  Result<MethodBody> body = Error("not dispatched");
  std::vector<StreamRecord> records;
  {
    CallContextScope context;
    body = provider->dispatch(call);
    records = context.leave();
  }
  MOX_FUZZ_CHECK(CallContext::current() == nullptr, "a call context left behind");

  if (method == nullptr) {
    MOX_FUZZ_CHECK(!body && body.error().text() == unknown_method(call).text(),
                   "a method outside the wire table is dispatched, or fails with another text");
    return;
  }
  std::optional<std::string> first_failure;
  std::size_t streams = 0;
  for (const Argument& argument : method->arguments) {
    Result<int> read = read_alone(json::member(args, argument.key), argument.kind);
    if (!read) {
      if (!first_failure) first_failure = read.error().text();
      continue;
    }
    streams += static_cast<std::size_t>(read.value());
  }
  if (first_failure) {
    MOX_FUZZ_CHECK(!body, "a call is dispatched with an argument that does not read");
    MOX_FUZZ_CHECK(body.error().text() == *first_failure, "dispatch fails with another argument's text");
    return;
  }
  MOX_FUZZ_CHECK(body, "a call whose every argument reads is not dispatched");
  MOX_FUZZ_CHECK(records.size() == streams, "dispatch records another number of streams than it was given");
  for (const StreamRecord& record : records) {
    bool named = false;
    for (auto field : args)
      named =
          named || (field.value.is_string() && field.value.get_string().value_unsafe() == record.stream_id.as_text());
    MOX_FUZZ_CHECK(named, "a stream recorded under an id the call does not hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  payload.reserve(size + simdjson::SIMDJSON_PADDING);  // as the transport decoder leaves it
  Result<RpcMessage> message = rpc_from_json(payload, parser());
  if (message) {
    if (auto* call = std::get_if<CallRequest>(&message.value())) {
      for (auto field : call->args) check_readers(field.value);
      check_dispatch(call->service, call->method, call->args);
    } else if (auto* item = std::get_if<StreamData>(&message.value())) {
      check_readers(item->data);  // what a stream from the client reads its items with
    }
    return 0;
  }
  Result<Element> value = json::parse(parser(), payload);
  if (!value || !value.value().is_object()) return 0;
  const simdjson::dom::object args = value.value().get_object().value_unsafe();
  for (auto field : args) check_readers(field.value);
  for (const Method& method : wire_table()) check_dispatch(method.service, method.name, args);
  check_dispatch("tolva.api.FsApi", "listdirectory", args);
  return 0;
}
