// docs/PROTOCOL.md checked against the real daemon. The document's
// annotated session (its ```session blocks) is replayed over a real
// WebSocket: every "->" frame is sent as written, every "<-" frame the daemon
// sends must match the documented one (placeholders stand for the values that
// differ from run to run), and nothing else may arrive. Frames documented
// between two "->" lines may come in any order except that frames about one
// stream or one call keep their order; a "<~" frame may come at any time
// after it was caused. The ```unanswered block is replayed too: each of its
// messages must get no reply and leave the documented log line. A session
// whose documented frames were changed must fail, so the check has teeth.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

// The daemon's instance id and the client's route, as the document's session
// uses them (its command line and its envelopes).
constexpr const char* kInstance = "mox-demo";
constexpr const char* kRoute = "editor-1";
// The file the session reads: 100 chunks of 8192 bytes, then "tail\n".
constexpr std::size_t kBigChunks = 100;
constexpr std::size_t kChunk = 8192;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shorten(const std::string& text, std::size_t most = 240) {
  if (text.size() <= most) return text;
  return text.substr(0, most / 2) + " ... " + text.substr(text.size() - most / 2);
}

// The body of a JSON string holding `text` (quotes and backslashes escaped).
std::string json_escape(const std::string& text) {
  std::string out = json_string(text);
  return out.substr(1, out.size() - 2);
}

// --- JSON values ---------------------------------------------------------------

// A JSON value kept after its parser is reused. An envelope's payload string
// is kept parsed, as a Payload node, so that it is compared as a message
// while a payload that is not a string still differs from every pattern.
struct Json {
  enum class Kind { Null, Bool, Integer, Double, String, Array, Object, Payload };
  Kind kind = Kind::Null;
  bool flag = false;
  std::string text;  // a string's value, an integer's decimal digits
  double number = 0;
  std::vector<Json> items;                           // array items; the parsed payload
  std::vector<std::pair<std::string, Json>> fields;  // object members in order

  const Json* member(std::string_view key) const {
    for (const auto& [name, value] : fields)
      if (name == key) return &value;
    return nullptr;
  }
};

Json from_element(simdjson::dom::element element) {
  Json out;
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      break;
    case simdjson::dom::element_type::BOOL:
      out.kind = Json::Kind::Bool;
      out.flag = element.get_bool().value_unsafe();
      break;
    case simdjson::dom::element_type::INT64:
      out.kind = Json::Kind::Integer;
      out.text = std::to_string(element.get_int64().value_unsafe());
      break;
    case simdjson::dom::element_type::UINT64:
      out.kind = Json::Kind::Integer;
      out.text = std::to_string(element.get_uint64().value_unsafe());
      break;
    case simdjson::dom::element_type::DOUBLE:
      out.kind = Json::Kind::Double;
      out.number = element.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::STRING:
      out.kind = Json::Kind::String;
      out.text = std::string(element.get_string().value_unsafe());
      break;
    case simdjson::dom::element_type::ARRAY: {
      out.kind = Json::Kind::Array;
      const simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element item : array) out.items.push_back(from_element(item));
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      out.kind = Json::Kind::Object;
      const simdjson::dom::object object = element.get_object().value_unsafe();
      for (auto field : object) out.fields.emplace_back(std::string(field.key), from_element(field.value));
      break;
    }
  }
  return out;
}

Json parse_json(const std::string& text, std::string_view what) {
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  if (auto error = parser.parse(text).get(element); error != simdjson::SUCCESS) {
    throw std::runtime_error(fmt::format("{} is not JSON ({}): {}", what, simdjson::error_message(error), text));
  }
  return from_element(element);
}

// Placeholders. In a pattern a bare one (outside any string) becomes a
// string led by \x01; a string one is the string "<name>".
constexpr char kBareMark = '\x01';

// Turns each bare <name> of a pattern's payload text into the JSON string
// "\u0001name", leaving strings alone.
std::string quote_bare_placeholders(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '<') {
      const std::size_t close = text.find('>', i);
      if (close == std::string::npos) throw std::runtime_error("unclosed placeholder in " + text);
      out += "\"\\u0001" + text.substr(i + 1, close - i - 1) + "\"";
      i = close;
      continue;
    }
    out += c;
  }
  return out;
}

// Replaces an envelope's payload string with its parsed message.
void embed_payload(Json& frame, bool pattern) {
  if (frame.kind != Json::Kind::Object) return;
  const Json* type = frame.member("type");
  if (type == nullptr || type->kind != Json::Kind::String || type->text != "envelope") return;
  for (auto& [key, value] : frame.fields) {
    if (key != "payload" || value.kind != Json::Kind::String) continue;
    const std::string text = pattern ? quote_bare_placeholders(value.text) : value.text;
    Json parsed = parse_json(text, "payload");
    value = Json{};
    value.kind = Json::Kind::Payload;
    value.items.push_back(std::move(parsed));
  }
}

Json parse_frame(const std::string& text, bool pattern) {
  Json frame = parse_json(text, pattern ? "documented frame" : "frame");
  embed_payload(frame, pattern);
  return frame;
}

// Base64 text (standard alphabet, padded) and the number of bytes it holds.
std::optional<std::size_t> base64_size(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (letter && padding == 0) continue;
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
      continue;
    }
    return std::nullopt;
  }
  return text.size() / 4 * 3 - padding;
}

bool is_placeholder_name(const std::string& name, bool bare) {
  if (bare) return name == "pid" || name == "time";
  return name == "text" || name == "base64" || std::regex_match(name, std::regex("base64:[0-9]+"));
}

// Why `got` does not have the shape `want` documents, or nullopt.
std::optional<std::string> mismatch(const Json& want, const Json& got, const std::string& where) {
  auto differ = [&](std::string why) { return std::optional<std::string>(where + ": " + why); };
  if (want.kind == Json::Kind::String && !want.text.empty() && want.text[0] == kBareMark) {
    const std::string name = want.text.substr(1);
    if (got.kind != Json::Kind::Integer) return differ("<" + name + "> wants an integer");
    if (got.text.starts_with('-')) return differ("<" + name + "> wants a non-negative integer, got " + got.text);
    if (name == "pid" && got.text == "0") return differ("<pid> wants a positive integer");
    return std::nullopt;
  }
  if (want.kind == Json::Kind::String && want.text.size() > 2 && want.text.front() == '<' && want.text.back() == '>') {
    const std::string name = want.text.substr(1, want.text.size() - 2);
    if (got.kind != Json::Kind::String) return differ(want.text + " wants a string");
    if (name == "text") return std::nullopt;
    const auto size = base64_size(got.text);
    if (!size) return differ(want.text + " wants base64 text, got \"" + shorten(got.text, 60) + "\"");
    if (name.starts_with("base64:") && std::to_string(*size) != name.substr(7)) {
      return differ(fmt::format("{} wants {} bytes, got {}", want.text, name.substr(7), *size));
    }
    return std::nullopt;
  }
  if (want.kind != got.kind) return differ("another kind of value");
  switch (want.kind) {
    case Json::Kind::Null:
      return std::nullopt;
    case Json::Kind::Bool:
      return want.flag == got.flag ? std::nullopt : differ(got.flag ? "true, not false" : "false, not true");
    case Json::Kind::Integer:
    case Json::Kind::String:
      return want.text == got.text ? std::nullopt
                                   : differ("\"" + shorten(got.text, 80) + "\", not \"" + want.text + "\"");
    case Json::Kind::Double:
      return want.number == got.number ? std::nullopt : differ("another number");
    case Json::Kind::Array:
    case Json::Kind::Payload:
      if (want.items.size() != got.items.size()) {
        return differ(fmt::format("{} items, not {}", got.items.size(), want.items.size()));
      }
      for (std::size_t i = 0; i < want.items.size(); ++i) {
        const std::string inner = want.kind == Json::Kind::Payload ? where : fmt::format("{}[{}]", where, i);
        if (auto why = mismatch(want.items[i], got.items[i], inner)) return why;
      }
      return std::nullopt;
    case Json::Kind::Object:
      for (const auto& [key, value] : want.fields) {
        const Json* other = got.member(key);
        if (other == nullptr) return differ("no \"" + key + "\"");
        if (auto why = mismatch(value, *other, where + "." + key)) return why;
      }
      for (const auto& field : got.fields) {
        if (want.member(field.first) == nullptr) return differ("an undocumented \"" + field.first + "\"");
      }
      return std::nullopt;
  }
  return differ("unknown kind");
}

// Every placeholder in a pattern must be one the document defines.
void check_placeholders(const Json& pattern, int line) {
  if (pattern.kind == Json::Kind::String) {
    const std::string& t = pattern.text;
    if (!t.empty() && t[0] == kBareMark && !is_placeholder_name(t.substr(1), true)) {
      throw std::runtime_error(fmt::format("line {}: unknown placeholder <{}>", line, t.substr(1)));
    }
    if (t.size() > 2 && t.front() == '<' && t.back() == '>' && !is_placeholder_name(t.substr(1, t.size() - 2), false)) {
      throw std::runtime_error(fmt::format("line {}: unknown placeholder \"{}\"", line, t));
    }
  }
  for (const auto& item : pattern.items) check_placeholders(item, line);
  for (const auto& [key, value] : pattern.fields) check_placeholders(value, line);
}

// --- The document ----------------------------------------------------------------

struct DocLine {
  int number;  // in the document, from 1
  std::string text;
};

// The lines of every fenced block whose info string is `kind`, in order.
std::vector<DocLine> blocks(const std::string& doc, std::string_view kind) {
  std::vector<DocLine> out;
  std::istringstream in(doc);
  std::string line;
  int number = 0;
  bool fenced = false;  // inside some block
  bool wanted = false;  // inside a block of `kind`
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("```")) {
      wanted = !fenced && line.substr(3) == kind;
      fenced = !fenced;
      continue;
    }
    if (wanted && !line.empty()) out.push_back({number, line});
  }
  return out;
}

// What the session works on: the directory that stands for <dir>.
struct Place {
  fs::path dir;  // canonical: the daemon reports canonical paths
  // <dir>, as it reads inside an envelope's payload string.
  std::string components() const {
    std::string list;
    for (const auto& name : dir.relative_path()) {
      if (!list.empty()) list += ',';
      list += json_string(name.string());
    }
    return json_escape(list);
  }
  std::string local() const { return json_escape(json_escape(dir.string())); }

  std::string substitute(std::string text) const {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"<dir>", components()},
                                      std::pair<std::string, std::string>{"<dir-path>", local()}}) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }
};

struct Expected {
  Json pattern;
  std::string key;  // frames with the same key keep their order
  bool floating = false;
  int line = 0;
  std::string text;
};

struct Step {
  bool send = false;
  std::string text;  // the frame to send
  Expected expected;
};

std::string order_key(const Json& pattern) {
  const Json* payload = pattern.member("payload");
  if (payload == nullptr || payload->kind != Json::Kind::Payload) return "transport";
  const Json& message = payload->items.front();
  if (const Json* id = message.member("streamId")) return "stream " + id->text;
  if (const Json* id = message.member("requestId")) return "call " + id->text;
  return "message";
}

std::vector<Step> parse_session(const std::string& doc, const Place& place) {
  static const std::regex kLine(R"(^(->|<-|<~)(?:\[([0-9]+)\])? (.+)$)");
  static const std::regex kLeftover(R"(<[a-z][a-z0-9:-]*>)");
  std::vector<Step> steps;
  for (const DocLine& line : blocks(doc, "session")) {
    std::smatch match;
    if (!std::regex_match(line.text, match, kLine)) {
      throw std::runtime_error(fmt::format("line {}: not a session line: {}", line.number, line.text));
    }
    const std::string arrow = match[1];
    const int repeat = match[2].matched ? std::stoi(match[2]) : 1;
    const std::string text = place.substitute(match[3]);
    Step step;
    if (arrow == "->") {
      if (std::regex_search(text, kLeftover)) {
        throw std::runtime_error(fmt::format("line {}: a client frame holds a placeholder: {}", line.number, text));
      }
      step.send = true;
      step.text = text;
    } else {
      step.expected.pattern = parse_frame(text, true);
      check_placeholders(step.expected.pattern, line.number);
      step.expected.key = order_key(step.expected.pattern);
      step.expected.floating = arrow == "<~";
      step.expected.line = line.number;
      step.expected.text = text;
    }
    for (int i = 0; i < repeat; ++i) steps.push_back(step);
  }
  if (steps.empty()) throw std::runtime_error("the document has no session");
  return steps;
}

// --- Replay ------------------------------------------------------------------------

// Receives and matches the daemon's frames against what the document says
// may come next. Errors start with "unexpected frame" when a frame has
// another shape, "no frame" when the daemon fell silent.
class Replay {
 public:
  explicit Replay(WsClient& client) : client_(client) {}

  void expect(Expected expected) { outstanding_.push_back(std::move(expected)); }

  // Receives until every documented frame (floating ones too, when asked)
  // has come.
  std::optional<std::string> settle(bool floating_too) {
    auto waiting = [&] {
      return std::any_of(outstanding_.begin(), outstanding_.end(),
                         [&](const Expected& e) { return floating_too || !e.floating; });
    };
    while (waiting()) {
      if (auto error = receive_one()) return error;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> receive_one() {
    std::string text;
    try {
      text = client_.read().text;
    } catch (const std::exception& e) {
      std::string left;
      for (const auto& e2 : outstanding_) left += fmt::format("\n  line {}: {}", e2.line, shorten(e2.text));
      return fmt::format("no frame from the daemon ({}); still documented:{}", e.what(), left);
    }
    Json frame;
    try {
      frame = parse_frame(text, false);
    } catch (const std::exception& e) {
      return fmt::format("unexpected frame: {}", e.what());
    }
    // The frames that may come now: the first outstanding one of each key.
    std::vector<std::string> seen;
    std::string reasons;
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
      if (std::find(seen.begin(), seen.end(), it->key) != seen.end()) continue;
      seen.push_back(it->key);
      auto why = mismatch(it->pattern, frame, "frame");
      if (!why) {
        outstanding_.erase(it);
        return std::nullopt;
      }
      reasons += fmt::format("\n  line {} ({}): {}\n    {}", it->line, it->key, *why, shorten(it->text));
    }
    if (reasons.empty()) reasons = "\n  (nothing: the document has no frame here)";
    return fmt::format("unexpected frame {}\nthe frames the document lets come now, and why each differs:{}",
                       shorten(text, 400), reasons);
  }

  WsClient& client_;
  std::vector<Expected> outstanding_;
};

// An envelope from the client's route to the daemon, and one back.
std::string envelope(const std::string& payload, bool reply = false) {
  return fmt::format(R"({{"type":"envelope","destination":"{}","origin":"{}","payload":{}}})",
                     reply ? kRoute : kInstance, reply ? kInstance : kRoute, json_string(payload));
}

// A call the document does not show, sent after the documented messages:
// its answer must be the next frame, so nothing undocumented came before.
std::optional<std::string> nothing_more(WsClient& client, const std::string& request_id) {
  client.send_text(envelope(fmt::format(
      R"({{"type":"call","requestId":"{}","service":"tolva.api.ExecApi","method":"getPlatform","args":{{}}}})",
      request_id)));
  Replay replay(client);
  Expected answer;
  answer.pattern = parse_frame(
      envelope(fmt::format(R"({{"type":"call_result","requestId":"{}","result":{{"arch":"<text>","os":"linux"}}}})",
                           request_id),
               true),
      true);
  answer.text = "the answer to the test's own call " + request_id;
  replay.expect(std::move(answer));
  return replay.settle(true);
}

class ProtocolDoc : public ::testing::Test {
 protected:
  void SetUp() override { doc_ = read_text(MOX_PROTOCOL_DOC); }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "daemon's output:\n" << daemon_->out() << daemon_->err();
  }

  // A daemon as the document starts it, with the default log filter.
  void start() {
    port_ = free_port();
    Daemon::Options options;
    options.args = {"--port", std::to_string(port_), "--instance", kInstance};
    options.env["MOX_LOG"] = std::nullopt;
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
  }

  // Stops the daemon as its parent does, by ending its standard input. It
  // must stop cleanly: under the sanitizers a fault of the daemon's shows in
  // its exit status.
  void stop() {
    if (!daemon_) return;
    daemon_->close_stdin();
    const auto status = daemon_->wait();
    EXPECT_EQ(status, 0) << "daemon's output:\n" << daemon_->out() << daemon_->err();
    daemon_.reset();
  }

  // The session's directory, as the document describes it before the session.
  Place prepare(const TempDir& dir) {
    Place place{fs::canonical(dir.path())};
    std::string big;
    for (std::size_t i = 0; i < kBigChunks * kChunk; ++i) big += static_cast<char>(i * 7 % 251);
    big += "tail\n";
    std::ofstream(place.dir / "big.bin", std::ios::binary) << big;
    return place;
  }

  // Starts a daemon and replays the session of `doc` on it; the first way in
  // which the daemon differs from the document, or nullopt.
  std::optional<std::string> replay_session(const std::string& doc) {
    TempDir dir;
    const Place place = prepare(dir);
    const std::vector<Step> steps = parse_session(doc, place);
    start();
    if (HasFatalFailure()) return "the daemon did not start";
    auto difference = [&]() -> std::optional<std::string> {
      WsClient client(port_);
      Replay replay(client);
      for (const Step& step : steps) {
        if (!step.send) {
          replay.expect(step.expected);
          continue;
        }
        if (auto error = replay.settle(false)) return error;
        client.send_text(step.text);
      }
      if (auto error = replay.settle(true)) return error;
      return nothing_more(client, "after-session");
    }();
    stop();
    return difference;
  }

  std::string doc_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ProtocolDoc, TheAnnotatedSessionIsWhatTheDaemonDoes) {
  const auto error = replay_session(doc_);
  EXPECT_FALSE(error.has_value()) << *error;
}

// The replay must notice a document that says something the daemon does not
// do: each case changes one documented detail (a field of a daemon's frame,
// the size of a grant, an argument of the client's) and must fail on a frame
// of another shape, not by timing out.
TEST_F(ProtocolDoc, AChangedDocumentFailsTheReplay) {
  struct Case {
    std::string what, from, to;
  };
  const std::vector<Case> cases = {
      {"the greeting's instance id", R"(\"moxId\":\"mox-demo\")", R"(\"moxId\":\"mox-other\")"},
      {"the grant before the pause", "<-[100] ", "<-[99] "},
      {"the exit status", R"({\"exitCode\":0})", R"({\"exitCode\":1})"},
      {"a watch event's field", R"(\"isDirectory\":true,)", ""},
      {"a client's argument", R"(\"openMode\":\"New\")", R"(\"openMode\":\"Existing\")"},
  };
  const std::size_t session = doc_.find("```session");
  ASSERT_NE(session, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t at = doc_.find(c.from, session);
    ASSERT_NE(at, std::string::npos) << "the session no longer holds " << c.from;
    std::string changed = doc_;
    changed.replace(at, c.from.size(), c.to);
    const auto error = replay_session(changed);
    ASSERT_TRUE(error.has_value()) << "the changed session replayed without a difference";
    EXPECT_TRUE(error->starts_with("unexpected frame")) << *error;
  }
}

// One record of the daemon's log: "[time LEVEL target] message", the message
// possibly over several lines.
struct LogRecord {
  std::string level, target, message;
};

std::vector<LogRecord> log_records(const std::string& output) {
  static const std::regex kHead(R"(^\[[0-9][^ ]* ([A-Z]+) ([^\]]+)\] (.*)$)");
  std::vector<LogRecord> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kHead)) {
      out.push_back({match[1], match[2], match[3]});
    } else if (!out.empty()) {
      out.back().message += "\n" + line;
    }
  }
  return out;
}

TEST_F(ProtocolDoc, GuessworkGetsNoReplyAndTheLogSaysWhy) {
  struct Unanswered {
    int line;
    std::string frame;
    std::string level, target, text;  // the documented log record
  };
  static const std::regex kLog(R"(^log ([A-Z]+) (\S+) (.+)$)");
  std::vector<Unanswered> cases;
  for (const DocLine& line : blocks(doc_, "unanswered")) {
    std::smatch match;
    if (line.text.starts_with("-> ")) {
      cases.push_back({line.number, line.text.substr(3), {}, {}, {}});
    } else if (std::regex_match(line.text, match, kLog) && !cases.empty() && cases.back().level.empty()) {
      cases.back().level = match[1];
      cases.back().target = match[2];
      cases.back().text = match[3];
    } else {
      FAIL() << "line " << line.number << ": not an unanswered line: " << line.text;
    }
  }
  ASSERT_FALSE(cases.empty()) << "the document has no unanswered block";
  start();
  WsClient client(port_);
  ASSERT_EQ(client.read().text, R"({"type":"greeting"})");
  for (const auto& c : cases) {
    ASSERT_FALSE(c.level.empty()) << "line " << c.line << " has no log line after it";
    client.send_text(c.frame);
  }
  // Each message above was handled before this call: had any been
  // answered, its answer would come first.
  const auto error = nothing_more(client, "after-guesswork");
  ASSERT_FALSE(error.has_value()) << *error;
  const auto records = log_records(daemon_->out());
  stop();
  for (const auto& c : cases) {
    const bool logged = std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
      return r.level == c.level && r.target == c.target && r.message.find(c.text) != std::string::npos;
    });
    EXPECT_TRUE(logged) << "line " << c.line << ": no " << c.level << " record of " << c.target << " holding \""
                        << c.text << "\"";
  }
}

}  // namespace
}  // namespace mox::testing
