#include "client/call_plan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "rpc/json_parse.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"

namespace mox::client {

namespace {

constexpr std::string_view kFsApi = "tolva.api.FsApi";
constexpr std::string_view kExecApi = "tolva.api.ExecApi";
constexpr std::string_view kWatchApi = "tolva.api.WatchApi";

struct StreamArgument {
  std::string_view service;
  std::string_view method;
  std::string_view key;
  StreamUse use;
};

// Every stream argument of the three services.
constexpr std::array kStreamArguments = {
    StreamArgument{kFsApi, "readFile", "byteStream", StreamUse::FileChunks},
    StreamArgument{kFsApi, "readFileWithAttributes", "byteStream", StreamUse::FileChunks},
    StreamArgument{kFsApi, "writeFile", "byteStream", StreamUse::StdinBytes},
    StreamArgument{kFsApi, "createFile", "byteStream", StreamUse::StdinBytes},
    StreamArgument{kExecApi, "exec", "stdin", StreamUse::StdinBytes},
    StreamArgument{kExecApi, "exec", "control", StreamUse::Control},
    StreamArgument{kExecApi, "exec", "stdout", StreamUse::StdoutBytes},
    StreamArgument{kExecApi, "exec", "stderr", StreamUse::StderrBytes},
    StreamArgument{kExecApi, "exec", "termination", StreamUse::ExitStatus},
    StreamArgument{kWatchApi, "watch", "stream", StreamUse::Events},
    StreamArgument{kWatchApi, "watchRecursively", "stream", StreamUse::Events},
};

// Arguments that hold a ProtocolPath.
constexpr std::array<std::string_view, 3> kPathKeys = {"path", "source", "target"};

bool writes_stdout(StreamUse use) {
  return use == StreamUse::FileChunks || use == StreamUse::StdoutBytes || use == StreamUse::Events;
}

}  // namespace

bool flows_to_daemon(StreamUse use) { return use == StreamUse::StdinBytes || use == StreamUse::Control; }

Result<std::string> protocol_path_json(std::string_view local_path) {
  if (!local_path.starts_with('/')) return Error(fmt::format("paths must be absolute: \"{}\"", local_path));
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_object();
  writer.key("components");
  writer.begin_array();
  while (!local_path.empty()) {
    const auto slash = local_path.find('/');
    const auto name = local_path.substr(0, slash);
    if (!name.empty() && name != ".") writer.string(name);
    local_path.remove_prefix(slash == std::string_view::npos ? local_path.size() : slash + 1);
  }
  writer.end_array();
  writer.key("root");
  writer.string("/");
  writer.end_object();
  return out;
}

Result<CallPlan> plan_call(std::string_view service, std::string_view method, std::string_view args_json,
                           std::optional<PtySize> pty) {
  simdjson::dom::parser parser;
  auto parsed = json::parse(parser, args_json);
  if (!parsed) return Error(fmt::format("ARGS_JSON is not valid JSON: {}", parsed.error().text()));
  simdjson::dom::object args;
  if (parsed.value().get(args) != simdjson::SUCCESS)
    return Error(fmt::format("ARGS_JSON must be a JSON object, not {}", json::describe(parsed.value())));

  CallPlan plan;
  plan.fs_result = service == kFsApi;
  const bool has_paths = service == kFsApi || service == kWatchApi;
  auto stream_use = [&](std::string_view key) -> std::optional<StreamUse> {
    for (const auto& argument : kStreamArguments)
      if (argument.service == service && argument.method == method && argument.key == key) return argument.use;
    return std::nullopt;
  };

  std::string& out = plan.args_json;
  json::JsonWriter writer(out);
  writer.begin_object();
  std::vector<std::string_view> left_out;  // stream arguments the user set to null
  for (auto [key, value] : args) {
    if (stream_use(key)) {
      if (!value.is_null())
        return Error(fmt::format("\"{}\" is a stream that mox-client fills in; give null or leave it out", key));
      left_out.push_back(key);
      writer.key(key);
      writer.null();
      continue;
    }
    if (pty && key == "pty") continue;  // --pty's record wins
    writer.key(key);
    std::string_view text;
    if (has_paths && std::ranges::find(kPathKeys, key) != kPathKeys.end() && value.get(text) == simdjson::SUCCESS) {
      auto path = protocol_path_json(text);
      if (!path) return Error(fmt::format("\"{}\": {}", key, path.error().text()));
      writer.raw(*path);
    } else {
      writer.raw_with([&](std::string& o) { json::append_value(o, value); });
    }
  }
  for (const auto& argument : kStreamArguments) {
    if (argument.service != service || argument.method != method) continue;
    if (std::ranges::find(left_out, argument.key) != left_out.end()) continue;
    StreamPlan stream{fmt::format("s-{}", argument.key), argument.use};
    writer.key(argument.key);
    writer.string(stream.stream_id);
    if (writes_stdout(argument.use)) plan.prints_result = false;
    plan.streams.push_back(std::move(stream));
  }
  if (pty) {
    writer.key("pty");
    writer.begin_object();
    writer.key("cols");
    writer.number(unsigned{pty->cols});
    writer.key("echo");
    writer.boolean(pty->echo);
    writer.key("rows");
    writer.number(unsigned{pty->rows});
    writer.end_object();
  }
  writer.end_object();
  return plan;
}

}  // namespace mox::client
