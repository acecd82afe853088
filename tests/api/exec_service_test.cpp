// End-to-end through the real daemon: "tolva.api.ExecApi" sessions of real
// children (ordinary and under a pseudo-terminal) with their five streams,
// and the process-table, environment and kill methods.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "rpc/base64.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExec = "tolva.api.ExecApi";
constexpr const char* kNoPty = "null";
constexpr const char* kPty = R"({"rows":24,"cols":80,"echo":false})";
constexpr const char* kExitNull = R"({"exitCode":null})";
// Children meant to be ended by a test end by themselves after this, with
// exit code 0, so a lost signal fails the test instead of hanging it.
constexpr const char* kSleepSeconds = "60";

std::string b64(std::string_view bytes) {
  std::string out;
  base64_encode(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return json_string(out);
}

// The bytes of one Base64 item as it travels ("\"aGk=\"").
std::string item_bytes(std::string_view item_json) {
  EXPECT_TRUE(item_json.size() >= 2 && item_json.front() == '"') << item_json;
  auto bytes = base64_decode(item_json.substr(1, item_json.size() - 2));
  EXPECT_TRUE(bytes) << item_json;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string joined(const WsClient::Drained& drained) {
  std::string out;
  for (const auto& item : drained.items) out += item_bytes(item);
  return out;
}

std::string exit_code(int code) { return fmt::format(R"({{"exitCode":{}}})", code); }

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
  return out + "]";
}

std::string json_map(const std::map<std::string, std::string>& items) {
  std::string out = "{";
  for (const auto& [name, value] : items)
    out += (out.size() > 1 ? "," : "") + json_string(name) + ":" + json_string(value);
  return out + "}";
}

bool process_exists(std::int64_t pid) { return fs::exists(fmt::format("/proc/{}", pid)); }

// The stream ids of one exec call.
struct Session {
  std::string request;
  std::string in, control, out, err, term;
};

// What a session's output streams carried until they closed.
struct Outcome {
  std::string out;
  std::string err;
  std::vector<std::string> termination;  // the items, as JSON
  bool any_failed = false;               // some stream closed with an error
};

class ExecService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    auto options = Daemon::serving(port_);
    options.env["MOX_LOG"] = log_filter();
    options.env["MOX_EXEC_TEST_VAR"] = "daemon";
    options.env["MOX_EXEC_TEST_BYTES"] =
        "a\xff"
        "b";
    daemon_env_ = options.env;
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
    client_ = std::make_unique<WsClient>(port_);
    ASSERT_EQ(client_->read().type, "greeting");
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "daemon's standard output:\n" << daemon_->out();
  }

  virtual std::string log_filter() const { return "warn"; }

  Frame call(const std::string& method, const std::string& args) { return client_->call_and_wait(kExec, method, args); }

  Session start(const std::string& program, const std::vector<std::string>& arguments, const std::string& pty = kNoPty,
                const std::map<std::string, std::string>& env = {}, const std::string& working_dir = "") {
    return start_raw(json_string(program), json_list(arguments), pty, json_map(env), working_dir);
  }

  Session start_raw(const std::string& program_json, const std::string& arguments_json, const std::string& pty,
                    const std::string& env_json, const std::string& working_dir) {
    const int n = ++sessions_;
    Session s;
    s.in = fmt::format("in-{}", n);
    s.control = fmt::format("control-{}", n);
    s.out = fmt::format("out-{}", n);
    s.err = fmt::format("err-{}", n);
    s.term = fmt::format("term-{}", n);
    s.request = client_->call(
        kExec, "exec",
        fmt::format(R"({{"executablePath":{},"arguments":{},"workingDirectoryPath":{},"environment":{},)"
                    R"("stdin":"{}","control":"{}","stdout":"{}","stderr":"{}","termination":"{}","pty":{}}})",
                    program_json, arguments_json, json_string(working_dir), env_json, s.in, s.control, s.out, s.err,
                    s.term, pty));
    return s;
  }

  // The pid the call answered; fails the test for a call failure.
  std::int64_t pid_of(const Session& s) {
    Frame reply = client_->reply(s.request);
    EXPECT_EQ(reply.kind, "call_result") << reply.text;
    if (reply.kind != "call_result") return -1;
    const std::int64_t pid = std::stoll(reply.value);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Drains the three streams the daemon sends, then closes the client's two.
  Outcome finish(const Session& s) {
    Outcome o;
    auto out = client_->drain_stream(s.out);
    auto err = client_->drain_stream(s.err);
    auto term = client_->drain_stream(s.term);
    o.out = joined(out);
    o.err = joined(err);
    o.termination = term.items;
    o.any_failed = out.failed || err.failed || term.failed;
    client_->send_stream_closed(s.in);
    client_->send_stream_closed(s.control);
    return o;
  }

  // Reads `stream` until `seen` holds `needle`; answers pauses. False when
  // the stream closed first.
  bool read_until(const std::string& stream, const std::string& needle, std::string& seen) {
    while (seen.find(needle) == std::string::npos) {
      Frame f = client_->stream_frame(stream);
      if (f.kind == "stream_data")
        seen += item_bytes(f.value);
      else if (f.kind == "stream_paused")
        client_->send_stream_resumed(stream);
      else
        return false;
    }
    return true;
  }

  void send_control(const Session& s, const std::string& command) { client_->send_stream_data(s.control, command); }
  void send_input(const Session& s, const std::string& bytes) { client_->send_stream_data(s.in, b64(bytes)); }

  // The process list as parsed JSON (kept alive by the parser member).
  simdjson::dom::array process_list() {
    Frame reply = call("getProcessList", "{}");
    EXPECT_EQ(reply.kind, "call_result") << reply.text;
    list_text_ = reply.value;
    return parser_.parse(list_text_).get_array().value();
  }

  std::uint16_t port_ = 0;
  std::map<std::string, std::optional<std::string>> daemon_env_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<WsClient> client_;
  int sessions_ = 0;
  simdjson::dom::parser parser_;
  std::string list_text_;
};

TEST_F(ExecService, ShortChildrenRelayTheirOutputAndExitStatus) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    std::string pty;
    std::string out;
    std::string err;
    std::string termination;
  };
  const std::string both = "echo out; echo err >&2; exit 3";
  const std::vector<Case> cases = {
      {"echo", "/bin/echo", {"hi"}, kNoPty, "hi\n", "", exit_code(0)},
      {"echo under pty", "/bin/echo", {"hi"}, kPty, "hi\r\n", "", exit_code(0)},
      {"pty as array", "/bin/echo", {"hi"}, "[24,80,false]", "hi\r\n", "", exit_code(0)},
      {"both outputs, exit 3", "/bin/sh", {"-c", both}, kNoPty, "out\n", "err\n", exit_code(3)},
      {"pty merges stderr", "/bin/sh", {"-c", both}, kPty, "out\r\nerr\r\n", "", exit_code(3)},
      {"ended by a signal", "/bin/sh", {"-c", "echo x; kill -9 $$"}, kNoPty, "x\n", "", kExitNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.program, c.arguments, c.pty);
    EXPECT_GT(pid_of(s), 0);
    auto o = finish(s);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.termination, std::vector<std::string>{c.termination});
    EXPECT_FALSE(o.any_failed);
  }
}

TEST_F(ExecService, StdinReachesTheChildInOrderAndItEndsOnlyAfterStdinCloses) {
  auto s = start("/bin/cat", {});
  pid_of(s);
  // Each echo proves cat still runs with its input open.
  std::string seen;
  send_input(s, "first\n");
  ASSERT_TRUE(read_until(s.out, "first\n", seen));
  send_input(s, "");  // an empty chunk writes nothing
  send_input(s, "second\n");
  ASSERT_TRUE(read_until(s.out, "second\n", seen));

  // Then binary chunks covering every byte value, written whole and in order.
  std::string rest;
  std::vector<std::string> items;
  for (int i = 0; i < 60; ++i) {
    std::string chunk(3000, '\0');
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 7 + j) & 0xff);
    rest += chunk;
    items.push_back(b64(chunk));
  }
  client_->produce_stream(s.in, items, 100);  // ends with StreamClosed: cat reads end of file
  auto o = finish(s);
  EXPECT_EQ(seen + o.out, "first\nsecond\n" + rest);
  EXPECT_EQ(o.termination, std::vector<std::string>{exit_code(0)});
}

TEST_F(ExecService, KillAndInterruptEndTheChildWithoutExitCode) {
  struct Case {
    std::string command;
    std::string pty;
  };
  const std::vector<Case> cases = {{R"({"type":"Kill"})", kNoPty},
                                   {R"({"type":"Kill"})", kPty},
                                   {R"({"type":"Interrupt"})", kNoPty},
                                   {R"({"type":"Interrupt"})", kPty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " pty " + c.pty);
    auto s = start("/bin/sleep", {kSleepSeconds}, c.pty);
    const auto pid = pid_of(s);
    send_control(s, c.command);
    auto o = finish(s);
    EXPECT_EQ(o.termination, std::vector<std::string>{kExitNull});
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "child " << pid << " left unreaped";
  }
}

// A string on the command stream is not a command, whichever form its frame
// has: one that reads as base64 (and so is read without a JSON document)
// fails the stream with the same error as one in any other form.
TEST_F(ExecService, AStringOnTheCommandStreamFailsItInEveryForm) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {R"({"type":"stream_data","streamId":")", R"(","data":"Kill"})"},
      {R"({"type": "stream_data", "streamId": ")", R"(", "data": "Kill"})"}};
  for (const auto& [head, tail] : forms) {
    SCOPED_TRACE(head);
    auto s = start("/bin/cat", {});
    pid_of(s);
    client_->send_rpc(head + s.control + tail);
    Frame closed = client_->stream_frame(s.control);
    EXPECT_EQ(closed.kind, "stream_closed") << closed.text;
    EXPECT_EQ(closed.request_error, R"(invalid type: string "Kill", expected internally tagged enum ProcessCommand)")
        << closed.text;
    client_->send_stream_closed(s.in);  // cat ends at the end of its input
    auto o = finish(s);
    EXPECT_TRUE(o.termination.empty());  // a failed control stream ends the session's control at once
  }
}

TEST_F(ExecService, InterruptOfAChildIgnoringSigtermChangesNothing) {
  auto s = start("/bin/sh", {"-c", "trap '' TERM; echo ready; read line; echo got $line; exit 7"});
  pid_of(s);
  std::string seen;
  ASSERT_TRUE(read_until(s.out, "ready\n", seen));
  send_control(s, R"({"type":"Interrupt"})");
  // Commands are handled in order: once the resize of this ordinary child
  // has been refused, SIGTERM has been sent.
  send_control(s, R"({"type":"Resize","rows":40,"cols":120})");
  ASSERT_TRUE(
      eventually([&] { return daemon_->out().find("This process has not pty attached") != std::string::npos; }));
  send_input(s, "go\n");
  auto o = finish(s);
  EXPECT_EQ(seen + o.out, "ready\ngot go\n");
  EXPECT_EQ(o.termination, std::vector<std::string>{exit_code(7)});
}

TEST_F(ExecService, ResizeChangesTheSizeThePtyChildSees) {
  // The child gives up after about 20 s (exit 9), so a lost resize fails
  // the test instead of hanging it.
  auto s = start("/bin/sh",
                 {"-c",
                  "trap 'stty size; exit 0' WINCH; stty size; i=0; "
                  "while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 9"},
                 kPty, {{"PATH", "/usr/bin:/bin"}});
  pid_of(s);
  std::string seen;
  ASSERT_TRUE(read_until(s.out, "24 80\r\n", seen));  // the trap is set by now
  send_control(s, R"({"type":"Resize","rows":40,"cols":120})");
  auto o = finish(s);
  EXPECT_EQ(seen + o.out, "24 80\r\n40 120\r\n");
  EXPECT_EQ(o.termination, std::vector<std::string>{exit_code(0)});
}

TEST_F(ExecService, ClosingControlClosesTerminationWithoutItemWhileOutputFlows) {
  struct Case {
    std::string pty;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {{kNoPty, "one\ntwo later\n", "err\n"}, {kPty, "one\r\ntwo later\r\nerr\r\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pty);
    auto s = start("/bin/sh", {"-c", "echo one; read x; echo two $x; echo err >&2"}, c.pty);
    const auto pid = pid_of(s);
    std::string seen;
    ASSERT_TRUE(read_until(s.out, "one", seen));
    client_->send_stream_closed(s.control);
    auto term = client_->drain_stream(s.term);
    EXPECT_TRUE(term.items.empty());
    EXPECT_FALSE(term.failed);
    EXPECT_TRUE(process_exists(pid));  // it waits for input: nothing ended it

    send_input(s, "later\n");
    client_->send_stream_closed(s.in);
    auto out = client_->drain_stream(s.out);
    auto err = client_->drain_stream(s.err);
    EXPECT_EQ(seen + joined(out), c.out);
    EXPECT_EQ(joined(err), c.err);
    // Nobody waits for the child any more, yet it does not stay a zombie.
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "child " << pid << " left unreaped";
  }
}

TEST_F(ExecService, ProgramLookupAndWorkingDirectory) {
  TempDir dir;
  const auto tool = dir.path() / "mox-exec-tool";
  std::ofstream(tool) << "#!/bin/sh\necho tool\n";
  fs::permissions(tool, fs::perms::owner_all);
  const std::string daemon_cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", daemon_->pid())).string();
  const std::string missing = (dir.path() / "missing").string();

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    std::string pty;
    std::map<std::string, std::string> env;
    std::string working_dir;
    std::string out;           // expected output (a substring for the execve failure)
    std::string call_failure;  // expected failure text instead, when not empty
  };
  const std::string d = dir.path().string();
  const std::vector<Case> cases = {
      {"bare name through PATH", "echo", {"hi"}, kNoPty, {}, "", "hi\n", ""},
      {"bare name through the given PATH", "mox-exec-tool", {}, kNoPty, {{"PATH", d}}, "", "tool\n", ""},
      {"no search for a pty child",
       "echo",
       {"hi"},
       kPty,
       {{"PATH", "/usr/bin:/bin"}},
       "",
       "Failed to execute execve for echo: Sys(ENOENT)",
       ""},
      {"daemon's directory", "/bin/pwd", {}, kNoPty, {}, "", daemon_cwd + "\n", ""},
      {"daemon's directory under pty", "/bin/pwd", {}, kPty, {}, "", daemon_cwd + "\r\n", ""},
      {"given directory", "/bin/pwd", {}, kNoPty, {}, d, d + "\n", ""},
      {"given directory under pty", "/bin/pwd", {}, kPty, {}, d, d + "\r\n", ""},
      {"missing directory", "/bin/pwd", {}, kNoPty, {}, missing, "", "No such file or directory (os error 2)"},
      {"missing directory under pty", "/bin/pwd", {}, kPty, {}, missing, "", "Path does not exist [" + missing + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.program, c.arguments, c.pty, c.env, c.working_dir);
    if (!c.call_failure.empty()) {
      Frame reply = client_->reply(s.request);
      EXPECT_EQ(reply.kind, "call_failure");
      EXPECT_EQ(reply.request_error, c.call_failure);
      // Nothing started: every stream closes at once, empty and without error.
      auto o = finish(s);
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.termination.empty());
      EXPECT_FALSE(o.any_failed);
      continue;
    }
    pid_of(s);
    auto o = finish(s);
    if (c.out.starts_with("Failed")) {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
      ASSERT_EQ(o.termination.size(), 1u);
      EXPECT_NE(o.termination[0], exit_code(0));
    } else {
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.termination, std::vector<std::string>{exit_code(0)});
    }
  }
}

TEST_F(ExecService, EnvironmentAndSignalDispositionsOfChildren) {
  struct Case {
    std::string name;
    std::string pty;
    std::map<std::string, std::string> env;
    std::vector<std::string> present;  // lines the child's environment must hold
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"ordinary child inherits", kNoPty, {}, {"MOX_EXEC_TEST_VAR=daemon"}, {}},
      {"ordinary child overrides",
       kNoPty,
       {{"MOX_EXEC_TEST_VAR", "child"}, {"B", "2"}},
       {"MOX_EXEC_TEST_VAR=child", "B=2"},
       {"MOX_EXEC_TEST_VAR=daemon"}},
      {"pty child gets only what is given", kPty, {{"A", "1"}}, {"A=1"}, {"MOX_EXEC_TEST_VAR=daemon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start("/usr/bin/env", {}, c.pty, c.env);
    pid_of(s);
    auto o = finish(s);
    const std::string eol = c.pty == kNoPty ? "\n" : "\r\n";
    for (const auto& line : c.present) EXPECT_NE(o.out.find(line + eol), std::string::npos) << o.out;
    for (const auto& line : c.absent) EXPECT_EQ(o.out.find(line + eol), std::string::npos) << o.out;
  }
  // An empty map gives a pty child an empty environment.
  auto empty = start("/usr/bin/env", {}, kPty, {});
  pid_of(empty);
  EXPECT_EQ(finish(empty).out, "");

  // SIGPIPE: back to its default in an ordinary child, still ignored (as in
  // the daemon) in a pty child. Bit 12 of the ignore mask is SIGPIPE (13).
  for (const auto& [pty, ignored] : std::vector<std::pair<std::string, bool>>{{kNoPty, false}, {kPty, true}}) {
    auto s = start("/bin/grep", {"SigIgn", "/proc/self/status"}, pty);
    pid_of(s);
    auto o = finish(s);
    const auto tab = o.out.find('\t');
    ASSERT_NE(tab, std::string::npos) << o.out;
    const auto mask = std::stoull(o.out.substr(tab + 1), nullptr, 16);
    EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1, ignored ? 1u : 0u) << pty << ": " << o.out;
  }
}

TEST_F(ExecService, ProcessListShowsTheDaemonAndItsChildrenAndKillSignalsThem) {
  auto s = start("/bin/sleep", {kSleepSeconds});
  const auto child = pid_of(s);
  // A child that has only just started may still be running its loader.
  const std::string proc_stat = "/proc/" + std::to_string(child) + "/stat";
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat(proc_stat);
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") S ") == 0;
  }));

  bool daemon_seen = false;
  bool child_seen = false;
  for (simdjson::dom::element p : process_list()) {
    const std::int64_t pid = p["pid"].get_int64().value();
    if (pid == daemon_->pid()) {
      daemon_seen = true;
      EXPECT_EQ(p["parent"].get_int64().value(), ::getpid());
      EXPECT_EQ(std::string_view(p["name"]), "mox");
      EXPECT_EQ(std::string_view(p["exe"]), fs::canonical(MOX_BINARY).string());
    }
    if (pid == child) {
      child_seen = true;
      EXPECT_EQ(p["parent"].get_int64().value(), daemon_->pid());
      EXPECT_EQ(std::string_view(p["name"]), "sleep");
      EXPECT_EQ(simdjson::minify(p["cmd"]), R"(["/bin/sleep",")" + std::string(kSleepSeconds) + R"("])");
      EXPECT_EQ(std::string_view(p["exe"]), fs::canonical("/bin/sleep").string());
      EXPECT_EQ(simdjson::minify(p["status"]), R"({"type":"Sleep"})");
    }
  }
  EXPECT_TRUE(daemon_seen);
  EXPECT_TRUE(child_seen);

  Frame killed = call("kill", fmt::format(R"({{"pid":{},"signal":15}})", child));
  EXPECT_EQ(killed.value, "true") << killed.text;
  EXPECT_EQ(finish(s).termination, std::vector<std::string>{kExitNull});
}

TEST_F(ExecService, KillRejectsWhatItCannotSignal) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::int64_t pid_max = 0;
  pid_max_file >> pid_max;
  ASSERT_GT(pid_max, 0);
  const std::string daemon = std::to_string(daemon_->pid());
  struct Case {
    std::string args;
    std::string result;   // call_result value, or
    std::string failure;  // call_failure text
  };
  const std::vector<Case> cases = {
      // pids are below pid_max; 0 and -1 would reach a process group or everyone.
      {fmt::format(R"({{"pid":{},"signal":0}})", pid_max), "", fmt::format("No process with pid {} found", pid_max)},
      {R"({"pid":0,"signal":15})", "", "No process with pid 0 found"},
      {R"({"pid":-1,"signal":15})", "", "No process with pid -1 found"},
      {R"({"pid":"1","signal":15})", "", R"(invalid type: string "1", expected i32)"},
      {R"({"pid":2147483648,"signal":15})", "", "invalid value: integer `2147483648`, expected i32"},
      {R"({"pid":1,"signal":-1})", "", "invalid value: integer `-1`, expected u32"},
      // Numbers no 64-bit integer or double holds are read as the nearest
      // double: the message is understood, the argument refused.
      {R"({"pid":1e400,"signal":15})", "", "invalid type: floating point `1.7976931348623157e+308`, expected i32"},
      {R"({"pid":1234567890123456789012345678901234567890,"signal":15})", "",
       "invalid type: floating point `1.2345678901234568e+39`, expected i32"},
      // The system call refuses a signal number that does not exist.
      {R"({"pid":)" + daemon + R"(,"signal":4294967295})", "false", ""},
      {R"({"pid":)" + daemon + R"(,"signal":0})", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Frame reply = call("kill", c.args);
    if (c.failure.empty()) {
      EXPECT_EQ(reply.kind, "call_result");
      EXPECT_EQ(reply.value, c.result);
    } else {
      EXPECT_EQ(reply.kind, "call_failure");
      EXPECT_EQ(reply.request_error, c.failure);
    }
  }
}

TEST_F(ExecService, BadExecArgumentsFailTheCall) {
  struct Case {
    std::string program;    // JSON
    std::string arguments;  // JSON
    std::string pty;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"5", "[]", kNoPty, "invalid type: integer `5`, expected a string"},
      {R"("/bin/echo")", "null", kNoPty, "invalid type: null, expected a sequence"},
      {R"("/bin/echo")", R"(["a\u0000b"])", kNoPty, "nul byte found in provided data"},
      {R"("/bin/echo")", "[]", R"({"rows":70000,"cols":80,"echo":false})",
       "invalid value: integer `70000`, expected u16"},
      {R"("/bin/echo")", "[]", "[24,80]", "invalid length 2, expected struct Pty with 3 elements"},
      {R"("/bin/echo")", "[]", R"({"rows":24,"cols":80})", "missing field `echo`"},
      {R"("/bin/echo")", "[]", "true", "invalid type: boolean `true`, expected struct Pty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arguments + " " + c.pty);
    auto s = start_raw(c.program, c.arguments, c.pty, "{}", "");
    Frame reply = client_->reply(s.request);
    EXPECT_EQ(reply.kind, "call_failure");
    EXPECT_EQ(reply.request_error, c.failure);
  }
  // The connection still serves calls.
  EXPECT_EQ(call("getPlatform", "{}").value, R"({"arch":"x86_64","os":"linux"})");
}

TEST_F(ExecService, UnknownControlCommandEndsControlButNotTheChild) {
  auto s = start("/bin/sleep", {kSleepSeconds});
  const auto pid = pid_of(s);
  send_control(s, R"({"type":"Stop"})");
  Frame closed = client_->stream_frame(s.control);
  EXPECT_EQ(closed.kind, "stream_closed");
  EXPECT_EQ(closed.request_error, "unknown variant `Stop`, expected one of `Kill`, `Interrupt`, `Resize`");
  auto term = client_->drain_stream(s.term);
  EXPECT_TRUE(term.items.empty());
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(call("kill", fmt::format(R"({{"pid":{},"signal":9}})", pid)).value, "true");
  EXPECT_TRUE(client_->drain_stream(s.out).items.empty());
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "child " << pid << " left unreaped";
  client_->send_stream_closed(s.in);
}

TEST_F(ExecService, LongOutputArrivesCompleteAndInOrderWhileBudgetIsGrantedSlowly) {
  constexpr int kLines = 300000;  // about 2 MB: several hundred chunks
  for (const auto& pty : {std::string(kNoPty), std::string(kPty)}) {
    SCOPED_TRACE(pty);
    auto s = start("/usr/bin/seq", {"1", std::to_string(kLines)}, pty);
    pid_of(s);
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + (pty == kNoPty ? "\n" : "\r\n");

    std::string out;
    std::size_t items = 0;
    std::vector<std::size_t> pause_at;
    for (;;) {
      Frame f = client_->stream_frame(s.out);
      if (f.kind == "stream_data") {
        auto bytes = item_bytes(f.value);
        EXPECT_LE(bytes.size(), 8192u);
        out += bytes;
        ++items;
      } else if (f.kind == "stream_paused") {
        pause_at.push_back(items);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow consumer
        client_->send_stream_resumed(s.out);
      } else {
        ASSERT_EQ(f.kind, "stream_closed");
        EXPECT_FALSE(f.closed_with_error);
        break;
      }
    }
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << "output differs from seq's";
    EXPECT_GT(items, 200u);
    // One pause per 100 items, none early.
    ASSERT_EQ(pause_at.size(), (items - 1) / 100);
    for (std::size_t i = 0; i < pause_at.size(); ++i) EXPECT_EQ(pause_at[i], (i + 1) * 100);
    EXPECT_TRUE(client_->drain_stream(s.err).items.empty());
    EXPECT_EQ(client_->drain_stream(s.term).items, std::vector<std::string>{exit_code(0)});
    client_->send_stream_closed(s.in);
    client_->send_stream_closed(s.control);
  }
}

TEST_F(ExecService, PlatformAndEnvironmentOfTheDaemon) {
  EXPECT_EQ(call("getPlatform", "{}").value, R"({"arch":"x86_64","os":"linux"})");

  // The daemon's environment: this process's with the test's changes.
  std::map<std::string, std::string> expected;
  for (char** e = environ; *e; ++e) {
    std::string_view text(*e);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos) expected[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : daemon_env_) {
    if (value)
      expected[name] = *value;
    else
      expected.erase(name);
  }
  expected["MOX_EXEC_TEST_BYTES"] =
      "a\xEF\xBF\xBD"
      "b";  // not UTF-8: replaced
  Frame reply = call("getEnvironment", "{}");
  EXPECT_EQ(reply.value, json_map(expected));  // keys in ascending byte order
}

// The session's log lines, with Trace enabled for the service.
class ExecServiceLogs : public ExecService {
  std::string log_filter() const override { return "warn,server::api::exec_api=trace"; }
};

TEST_F(ExecServiceLogs, OneSessionLogsEachStep) {
  auto s = start("/bin/echo", {"hi"});
  pid_of(s);
  finish(s);
  const std::vector<std::string> lines = {
      R"(ExecApi#exec /bin/echo ["hi"])",
      R"(Spawn ordinal process Command { program: "/bin/echo", arguments: ["hi"], current_dir: None, env: {} })",
      "Spawn stdin coroutine",
      "Spawn stdout coroutine",
      "Spawn stderr coroutine",
      "Received stdout [hi\n]",
      "stdout is closed",
      "stdout loop is finished",
      "stderr is closed",
      "stderr loop is finished",
      "Exit status is Ok(Some(0))",
      "Child is terminated ExitStatus { exit_code: Some(0) }",
  };
  for (const auto& line : lines) {
    EXPECT_TRUE(eventually([&] { return daemon_->out().find("server::api::exec_api] " + line) != std::string::npos; }))
        << line;
  }
}

}  // namespace
}  // namespace mox::testing
