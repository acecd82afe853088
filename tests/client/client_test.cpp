// mox-client against the real daemon: the client binary is run as a user
// would run it, with real files in a temp directory and real commands, and
// its standard output, standard error and exit status are checked.
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "client/client_runner.hpp"
#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The base64 SHA-1 digest of `bytes`, as the daemon reports content hashes.
std::string sha1_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  std::string out;
  base64_encode(out, {digest, size});
  return out;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Milliseconds since the epoch of the file's modification time.
long long modified_ms(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string exec_args(const std::string& program, const std::string& arguments_json) {
  return fmt::format(R"({{"executablePath":{},"arguments":{},"workingDirectoryPath":"","environment":{{}}}})",
                     json_string(program), arguments_json);
}

// ["/",["tmp","x"]]: a ProtocolPath in the array form.
std::string array_path(const std::string& local_path) {
  const auto object = json_path(local_path);
  const auto begin = object.find('[');
  const auto end = object.rfind(']');
  return "[\"/\"," + object.substr(begin, end - begin + 1) + "]";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    daemon_.emplace(Daemon::serving(port_));
    ASSERT_TRUE(wait_for_port(port_)) << daemon_->err();
    dir_ = fs::canonical(temp_.path());
  }

  // The daemon's address, then `args`.
  std::vector<std::string> with_daemon(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--port", std::to_string(port_), "--instance", WsClient::kDaemonId});
    return args;
  }

  ClientRun client(std::vector<std::string> args, const std::optional<fs::path>& input = {}) const {
    return run_client(with_daemon(std::move(args)), input);
  }

  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
  TempDir temp_;
  fs::path dir_;
};

TEST_F(ClientTest, PlainCallsPrintTheirResultAsOneLineOfJson) {
  const auto file = dir_ / "five.txt";
  write_file(file, "12345");
  struct Case {
    const char* service;
    const char* method;
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"tolva.api.FsApi", "getGreeting", "{}",
       fmt::format(R"({{"caseSensitivity":true,"hostName":{},"moxId":"test-instance","os":"linux","roots":["/"]}})",
                   json_string(host_name()))},
      {"tolva.api.FsApi", "fileAttributes", fmt::format(R"({{"path":{}}})", json_string(file.string())),
       fmt::format(R"({{"type":"success","value":{{"caseSensitivity":true,"lastModified":{},"length":5}}}})",
                   modified_ms(file))},
      {"tolva.api.ExecApi", "getPlatform", "{}", R"({"arch":"x86_64","os":"linux"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto run = client({c.service, c.method, c.args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.expected + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ClientTest, ListDirectoryTakesEveryFormOfPath) {
  fs::create_directory(dir_ / "src");
  write_file(dir_ / "a.txt", "a");
  const std::string path = dir_.string();
  const std::string forms[] = {
      json_string(path),           // a plain path, which the client converts
      json_string(path + "//./"),  // the same with extra separators and "."
      json_path(path),             // the daemon's object form
      array_path(path),            // the daemon's array form
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    const auto run = client({"tolva.api.FsApi", "listDirectory", R"({"withAttrs":false,"path":)" + form + "}"});
    ASSERT_EQ(run.status, 0) << run.err;
    simdjson::dom::parser parser;
    simdjson::dom::element result = parser.parse(run.out);
    EXPECT_EQ(std::string_view(result["type"]), "success");
    std::vector<std::string> entries;
    for (auto entry : result["value"].get_array()) entries.push_back(simdjson::minify(entry));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{R"({"isDirectory":true,"name":"src"})", R"({"name":"a.txt"})"}));
  }
}

// 5 MiB in chunks of 8 KiB: the daemon pauses after every 100 chunks and
// sends no more until the client resumes, six times over.
TEST_F(ClientTest, ReadFileWritesEveryByteToStandardOutput) {
  const auto file = dir_ / "big.bin";
  const auto bytes = random_bytes(5 * 1024 * 1024 + 321, 1);
  write_file(file, bytes);
  const auto run = client({"tolva.api.FsApi", "readFile", fmt::format(R"({{"path":{}}})", json_string(file.string()))});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size(), bytes.size());
  EXPECT_TRUE(run.out == bytes) << "the output differs from the file";
}

// The larger input is 256 chunks of 32 KiB: the client must pause after 100
// and wait for the daemon's resume, twice.
TEST_F(ClientTest, WriteAndCreateTakeTheContentsFromStandardInput) {
  struct Case {
    const char* method;
    const char* extra_args;
    std::size_t size;
    bool prints_hash;
  };
  const Case cases[] = {
      {"writeFile", R"("openMode":"Create",)", 8 * 1024 * 1024 + 11, true},
      {"writeFile", R"("openMode":"Create",)", 0, true},
      {"createFile", "", 3 * 1024 * 1024 + 5, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} bytes", c.method, c.size));
    const auto input = dir_ / fmt::format("input-{}", n);
    const auto target = dir_ / fmt::format("target-{}", n);
    const auto bytes = random_bytes(c.size, 10 + n++);
    write_file(input, bytes);
    const auto run = client(
        {"tolva.api.FsApi", c.method, fmt::format(R"({{{}"path":{}}})", c.extra_args, json_string(target.string()))},
        input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.prints_hash ? fmt::format(R"({{"type":"success","value":"{}"}})", sha1_base64(bytes)) + "\n"
                                     : std::string(R"({"type":"success","value":{}})") + "\n");
    const auto written = read_file(target);
    ASSERT_EQ(written.size(), bytes.size());
    EXPECT_TRUE(written == bytes) << "the file differs from the input";
  }
}

TEST_F(ClientTest, ExecRelaysTheStreamsAndExitsWithTheCommandsStatus) {
  const auto big = random_bytes(4 * 1024 * 1024 + 3, 7);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string args;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"both outputs and a status",
       {},
       exec_args("/bin/sh", R"(["-c","echo out; echo err >&2; exit 3"])"),
       "",
       "out\n",
       "err\n",
       3},
      {"input through cat", {}, exec_args("/bin/cat", "[]"), "line one\nline two", "line one\nline two", "", 0},
      // Both ways past one grant: 128 input chunks, 512 output chunks.
      {"4 MiB through cat", {}, exec_args("/bin/cat", "[]"), big, big, "", 0},
      {"under a terminal", {"--pty"}, exec_args("/bin/echo", R"(["hi"])"), "", "hi\r\n", "", 0},
      {"ended by a signal",
       {},
       exec_args("/bin/sh", R"(["-c","kill -9 $$"])"),
       "",
       "",
       "mox-client: the command ended without an exit status (ended by a signal)\n",
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = dir_ / fmt::format("stdin-{}", n++);
    write_file(input, c.input);
    auto args = c.flags;
    args.insert(args.end(), {"tolva.api.ExecApi", "exec", c.args});
    const auto run = client(args, input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    ASSERT_EQ(run.out.size(), c.out.size());
    EXPECT_TRUE(run.out == c.out) << run.out.substr(0, 200);
  }
}

TEST_F(ClientTest, FailuresExitWithStatusOneAndTheDaemonsText) {
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"unknown method", {"tolva.api.FsApi", "frobnicate"}, "Service tolva.api.FsApi has not method frobnicate"},
      {"unknown service", {"tolva.api.Nope", "x"}, "No implementation registered for service tolva.api.Nope"},
      {"missing argument",
       {"tolva.api.FsApi", "listDirectory", R"({"path":"/"})"},
       "invalid type: null, expected a boolean"},
      {"file-system failure",
       {"tolva.api.FsApi", "fileAttributes", fmt::format(R"({{"path":{}}})", json_string(missing))},
       fmt::format("No such file or directory (os error 2), path: {}", missing)},
      {"read of a missing file",
       {"tolva.api.FsApi", "readFile", fmt::format(R"({{"path":{}}})", json_string(missing))},
       fmt::format("No such file or directory (os error 2), path: {}", missing)},
      {"read of a directory (a failed stream item)",
       {"tolva.api.FsApi", "readFile", fmt::format(R"({{"path":{}}})", json_string(dir_.string()))},
       "Is a directory (os error 21)"},
      {"write to an existing file as New",
       {"tolva.api.FsApi", "writeFile", fmt::format(R"({{"path":{},"openMode":"New"}})", json_string(dir_.string()))},
       fmt::format("File exists (os error 17), path: {}", dir_.string())},
      {"exec of a missing program",
       {"tolva.api.ExecApi", "exec", exec_args(missing, "[]")},
       "No such file or directory (os error 2)"},
      {"refused origin",
       {"--origin", "http://evil.example", "tolva.api.FsApi", "getGreeting"},
       "the daemon refused the WebSocket handshake: 403 Forbidden: Origin not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = client(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "mox-client: " + c.err + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(ClientWithoutDaemon, ConnectionAndUsageErrorsAreReportedWithTheirStatus) {
  const auto port = std::to_string(free_port());  // nothing listens there
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--port", port, "tolva.api.FsApi", "getGreeting"},
       1,
       fmt::format("mox-client: cannot connect to 127.0.0.1:{}: Connection refused", port)},
      {{"tolva.api.FsApi"}, 2, "mox-client: SERVICE and METHOD are required\n"},
      {{"--port", "65536", "tolva.api.FsApi", "getGreeting"}, 2, "mox-client: invalid port '65536'"},
      {{"tolva.api.FsApi", "listDirectory", "[1]"}, 2, "mox-client: ARGS_JSON must be a JSON object, not sequence\n"},
      {{"tolva.api.FsApi", "listDirectory", R"({"path":"relative","withAttrs":true})"},
       2,
       "mox-client: \"path\": paths must be absolute: \"relative\"\n"},
      {{"tolva.api.FsApi", "readFile", R"({"path":"/x","byteStream":"mine"})"},
       2,
       "mox-client: \"byteStream\" is a stream that mox-client fills in"},
      {{"--pty", "tolva.api.FsApi", "getGreeting"}, 2, "mox-client: --pty applies to tolva.api.ExecApi exec only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto run = run_client(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The daemon's Trace log shows each message it receives, in order: the
// client sends 100 items of the stream, then StreamPaused, and only then
// (after the daemon's resume) the next 100.
TEST(ClientFlowControl, WritesPauseAfterEveryHundredItems) {
  const auto port = free_port();
  auto options = Daemon::serving(port);
  options.env["MOX_LOG"] = "server::rpc::executor=trace";
  Daemon daemon(std::move(options));
  ASSERT_TRUE(wait_for_port(port)) << daemon.err();
  TempDir temp;
  const auto input = temp.path() / "input";
  const auto bytes = random_bytes(8 * 1024 * 1024 + 11, 3);
  write_file(input, bytes);
  const auto target = json_string((temp.path() / "out").string());
  const auto run = run_client({"--port", std::to_string(port), "tolva.api.FsApi", "writeFile",
                               fmt::format(R"({{"path":{},"openMode":"New"}})", target)},
                              input);
  ASSERT_EQ(run.status, 0) << run.err;
  daemon.close_stdin();
  ASSERT_EQ(daemon.wait(), 0);

  // D for each item of the stream the daemon received, P for each pause.
  std::string order;
  std::istringstream log(daemon.out());
  for (std::string line; std::getline(log, line);) {
    if (line.find("] Received Envelope") == std::string::npos || line.find("s-byteStream") == std::string::npos)
      continue;
    if (line.find("stream_data") != std::string::npos) order += 'D';
    if (line.find("stream_paused") != std::string::npos) order += 'P';
  }
  ASSERT_GE(order.size(), 203u) << "the input is more than two grants";
  std::size_t since_pause = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == 'D') {
      ++since_pause;
      ASSERT_LE(since_pause, 100u) << "item " << i << " sent past the budget";
    } else {
      ASSERT_EQ(since_pause, 100u) << "a pause after " << since_pause << " items";
      since_pause = 0;
    }
  }
  EXPECT_TRUE(read_file(temp.path() / "out") == bytes) << "the file differs from the input";
}

// A watch prints nothing when its subscription is in place, so files are
// made one after another until an event for one of them appears.
TEST_F(ClientTest, WatchPrintsOneLineForAFileMadeAfterItStarted) {
  Daemon::Options options;
  options.binary = MOX_CLIENT_BINARY;
  options.args =
      with_daemon({"tolva.api.WatchApi", "watch", fmt::format(R"({{"path":{}}})", json_string(dir_.string()))});
  Daemon watch(std::move(options));

  std::vector<std::string> expected_lines;
  std::optional<std::string> seen;
  for (int i = 0; i < 400 && !seen; ++i) {
    const auto file = dir_ / fmt::format("made-{}", i);
    write_file(file, "x");
    expected_lines.push_back(fmt::format(R"({{"path":{},"type":"Dirty"}})", json_path(file.string())));
    for (int poll = 0; poll < 20 && !seen; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto out = watch.out();
      for (const auto& line : expected_lines)
        if (out.find(line + "\n") != std::string::npos) seen = line;
    }
  }
  ASSERT_TRUE(seen) << "no event line; output: " << watch.out() << " errors: " << watch.err();
  // Every line the client printed is one whole event of a file made here.
  std::istringstream lines(watch.out());
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(std::find(expected_lines.begin(), expected_lines.end(), line), expected_lines.end()) << line;
  EXPECT_FALSE(watch.wait(std::chrono::milliseconds(0))) << "the watch ended: " << watch.err();
}

// Signals the client gets during an exec reach the command through the
// control stream: SIGINT asks it to stop (Interrupt), a later one ends it
// (Kill); SIGTERM asks it to stop and leaves at once.
TEST_F(ClientTest, ExecPassesSignalsOnToTheCommand) {
  struct Case {
    const char* name;
    const char* script;  // prints "ready <pid>" once it runs
    int signal;
    int status;
    std::string err;
  };
  const std::string by_signal = "mox-client: the command ended without an exit status (ended by a signal)\n";
  const Case cases[] = {
      {"SIGINT interrupts", "echo ready $$; exec sleep 1000", SIGINT, 1, by_signal},
      {"a second SIGINT kills", "trap '' TERM; echo ready $$; exec sleep 1000", SIGINT, 1, by_signal},
      {"SIGTERM interrupts and leaves", "echo ready $$; exec sleep 1000", SIGTERM, 128 + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options options;
    options.binary = MOX_CLIENT_BINARY;
    options.args = with_daemon(
        {"tolva.api.ExecApi", "exec", exec_args("/bin/sh", fmt::format("[\"-c\",{}]", json_string(c.script)))});
    Daemon client(std::move(options));
    std::string out;
    for (int i = 0; i < 3000 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = client.out();
    }
    ASSERT_TRUE(out.starts_with("ready ")) << out << client.err();
    const pid_t command = std::stoi(out.substr(6));
    // Signals do not queue: repeat until the client has ended.
    std::optional<int> status;
    for (int i = 0; i < 300 && !status; ++i) {
      client.signal(c.signal);
      status = client.wait(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(client.err(), c.err);
    // The command has ended (the daemon reaps it) in every case.
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = ::kill(command, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the command " << command << " still runs";
    if (!gone) ::kill(command, SIGKILL);
  }
}

// Reads the terminal's master side into `seen` until `done(seen)` holds or
// the output ends (or 30 s pass, which fails the caller's check).
template <class Done>
void read_until(int master, std::string& seen, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(seen) && std::chrono::steady_clock::now() < until) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// With --pty on a terminal: the remote terminal gets this one's size and
// later its new size, keys reach the command as typed (the local terminal is
// raw meanwhile), and the local settings are back when the client has ended.
TEST_F(ClientTest, PtyExecRunsOnTheLocalTerminalInRawMode) {
  int master = -1, slave = -1;
  winsize size{30, 100, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(master, &before), 0);

  const std::string script = R"(stty size; while read line; do [ "$line" = q ] && exit 5; stty size; done)";
  auto args = with_daemon(
      {"--pty", "tolva.api.ExecApi", "exec", exec_args("/bin/sh", fmt::format("[\"-c\",{}]", json_string(script)))});
  args.insert(args.begin(), MOX_CLIENT_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);

  std::string seen;
  // How many times the command has reported a size.
  auto reports = [](const std::string& text) {
    return occurrences(text, "30 100\r\n") + occurrences(text, "40 120\r\n");
  };
  read_until(master, seen, [&](const std::string& text) { return reports(text) == 1; });
  ASSERT_EQ(reports(seen), 1u) << seen;
  EXPECT_NE(seen.find("30 100\r\n"), std::string::npos) << seen;
  termios during{};
  ASSERT_EQ(::tcgetattr(master, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the local terminal is not in raw mode";

  size = {40, 120, 0, 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  ::kill(pid, SIGWINCH);  // the client does not own the terminal: tell it as the kernel tells the owner
  // The resize and the typed lines travel on different streams: type empty
  // lines, each answered with the size, until the new size shows.
  for (std::size_t typed = 1; typed <= 100 && seen.find("40 120\r\n") == std::string::npos; ++typed) {
    ASSERT_EQ(::write(master, "\r", 1), 1);
    read_until(master, seen, [&](const std::string& text) { return reports(text) == typed + 1; });
    ASSERT_EQ(reports(seen), typed + 1) << seen;
  }
  EXPECT_NE(seen.find("40 120\r\n"), std::string::npos) << seen;
  ASSERT_EQ(::write(master, "q\r", 2), 2);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  termios after{};
  ASSERT_EQ(::tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(master);
}

}  // namespace
}  // namespace mox::testing
