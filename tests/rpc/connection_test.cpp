// End-to-end: the real daemon on 127.0.0.1 and a real WebSocket client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client_frames.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

// The client side of the wire by hand: the upgrade request and frames in
// one write, and the daemon's frames read back byte by byte.
class RawClient {
 public:
  // opcode holds the low four bits of the first byte; payload is the data without its header.
  struct ServerFrame {
    int opcode;
    std::string payload;
  };

  explicit RawClient(std::uint16_t port) : fd_(connect_tcp("127.0.0.1", port)) {
    // A recv that waits ten seconds fails, and fill reports that like a closed stream. A silent
    // daemon therefore ends the test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { ::close(fd_); }

  // Sends the upgrade request with `frames` right behind it; true when the
  // daemon switched protocols.
  bool upgrade(const std::string& frames) {
    // Request and frames go out in one send, so the daemon may find the frames in its buffer while
    // it is still handling the handshake.
    send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        frames);
    // The blank line ends the response headers, and it may take several reads to arrive.
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return false;
    bool switched = pending_.starts_with("HTTP/1.1 101");
    // Removes the headers alone. Frames that came in the same read, such as the greeting, stay in
    // pending_ for read_frame.
    pending_.erase(0, pending_.find("\r\n\r\n") + 4);
    return switched;
  }

  // Sends a whole request of its own and returns the status line of the
  // answer ("" when the daemon closed without one).
  std::string status_of(const std::string& request) {
    send(request);
    while (pending_.find("\r\n") == std::string::npos)
      if (!fill()) return "";
    // The answer is left in pending_, so a client used for this cannot go on to read frames.
    return pending_.substr(0, pending_.find("\r\n"));
  }

  void send(const std::string& bytes) {
    // A fatal gtest assertion needs a function returning void, hence no result here. MSG_NOSIGNAL
    // turns a write to a closed connection into an error, where SIGPIPE would end the test
    // process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // The next frame, or nothing once the daemon has closed the stream.
  std::optional<ServerFrame> read_frame() {
    // The first two bytes hold the opcode and the length code, which tells how long the header is.
    // Nothing is erased until the whole frame is there.
    while (pending_.size() < 2)
      if (!fill()) return std::nullopt;
    const auto length_byte = static_cast<unsigned char>(pending_[1]);
    EXPECT_EQ(length_byte & 0x80, 0) << "the daemon's frames are not masked";
    // Lengths up to 125 stand in the second byte itself. Code 126 means two more length bytes and
    // a header of 4, code 127 means eight more and a header of 10. With no masking key, the
    // payload follows directly.
    size_t header = 2, length = length_byte & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    while (pending_.size() < header)
      if (!fill()) return std::nullopt;
    if (header > 2) {
      length = 0;
      // Length bytes come most significant first: 0x01 0x2C gives (1 << 8) | 0x2C = 300. The cast
      // keeps bytes from 0x80 up from being sign-extended into the higher bits.
      for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[i]);
    }
    while (pending_.size() < header + length)
      if (!fill()) return std::nullopt;
    // The mask also removes sign extension: a first byte of 0x81 is negative as a signed char, yet
    // yields opcode 1.
    ServerFrame frame{pending_[0] & 0x0F, pending_.substr(header, length)};
    EXPECT_EQ(pending_[0] & 0xF0, 0x80) << "final frame without reserved bits";
    // Bytes after this frame belong to the next one and stay for the next call.
    pending_.erase(0, header + length);
    return frame;
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the daemon closed its side, a negative value an error or the receive timeout.
    // Callers see no difference between them.
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // Without a further newline, find gives npos and min turns it into the end of the text. A
    // final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string getgreeting_call_envelope() {
  // The payload is itself JSON inside a JSON string, so its quotes are escaped. Request id r1 is
  // what the fragment test looks for in the reply.
  return R"({"type":"envelope","destination":"d","origin":"c0ffee00-0000-4000-8000-000000000001",)"
         R"("payload":"{\"type\":\"call\",\"requestId\":\"r1\",\"service\":\"tolva.api.FsApi\",)"
         R"(\"method\":\"getGreeting\",\"args\":{}}"})";
}

class DaemonConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen first because the daemon's options depend on it. SetUp then waits until
    // the port answers, so that tests can connect at once.
    port_ = free_port();
    auto options = Daemon::serving(port_);
    // The executor logs at trace because FragmentsPingsAndCloseOnTheWire waits for the shutdown
    // line in this output. The warnings that other tests look for come through the general warn
    // level.
    options.env["MOX_LOG"] = "warn,server::rpc::executor=trace";
    // Both entries are used by the origin and the Host tests; the space after the comma must not
    // become part of the second origin.
    options.env["MOX_ALLOWED_ORIGINS"] = "app://editor, http://trusted.example";
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
  }

  // A connected client that has read its greeting.
  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(port_);
    EXPECT_EQ(client->read().text, "{\"type\":\"greeting\"}");
    return client;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonConnection, GreetingComesFirstAndRepliesAreAddressedBack) {
  auto client = connect();
  auto reply = client->call_and_wait("tolva.api.FsApi", "getGreeting", "{}");
  EXPECT_EQ(reply.type, "envelope");
  EXPECT_EQ(reply.kind, "call_result");
  // The reply goes back along the call's route: its destination is the client's id and its origin
  // the daemon's.
  EXPECT_EQ(reply.destination, WsClient::kClientId);
  EXPECT_EQ(reply.origin, WsClient::kDaemonId);
  EXPECT_NE(reply.value.find("\"moxId\":\"test-instance\""), std::string::npos) << reply.value;
  EXPECT_NE(reply.value.find("\"os\":\"linux\",\"roots\":[\"/\"]"), std::string::npos) << reply.value;
}

TEST_F(DaemonConnection, NothingButTheGreetingComesUnasked) {
  WsClient::Options options;
  // A passing run waits out this whole deadline, so it is kept short.
  options.read_deadline = std::chrono::milliseconds(300);
  WsClient client(port_, options);
  EXPECT_EQ(client.read().type, "greeting");
  // The next read meets a silent connection and gives up at its deadline.
  EXPECT_THROW(client.read(), std::runtime_error);
}

TEST_F(DaemonConnection, CallFailuresCarryTheErrorText) {
  struct Case {
    std::string service, method, args, error;
  };
  // Method names are case-sensitive, as ListDirectory shows. An argument that is left out is
  // reported as null: the third case lacks withAttrs, the fourth lacks path. A value of the wrong
  // type is quoted in the error.
  const std::vector<Case> cases = {
      {"tolva.api.Nope", "x", "{}", "No implementation registered for service tolva.api.Nope"},
      {"tolva.api.FsApi", "ListDirectory", "{}", "Service tolva.api.FsApi has not method ListDirectory"},
      {"tolva.api.FsApi", "listDirectory", R"({"path":{"root":"/","components":[]}})",
       "invalid type: null, expected a boolean"},
      {"tolva.api.FsApi", "listDirectory", R"({"withAttrs":true})", "invalid type: null, expected struct ProtocolPath"},
      {"tolva.api.FsApi", "listDirectory", R"({"path":{"root":"/","components":[]},"withAttrs":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  auto client = connect();
  for (const auto& c : cases) {
    auto reply = client->call_and_wait(c.service, c.method, c.args);
    EXPECT_EQ(reply.kind, "call_failure") << c.method;
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(reply.request_error.has_value()) << reply.text;
    EXPECT_EQ(*reply.request_error, c.error);
    // All five keys are always written.
    EXPECT_NE(reply.payload.find("\"authenticationError\":null,\"securityError\":null,\"validationError\":null,"
                                 "\"requestError\":"),
              std::string::npos)
        << reply.payload;
  }
}

TEST_F(DaemonConnection, BadFramesAreDroppedAndTheConnectionStaysUsable) {
  auto client = connect();
  // One character longer than a UUID in text form, such as the 36-character origin in
  // getgreeting_call_envelope. It serves below as an address and as a request id, and both
  // messages are dropped.
  const std::string long_id(37, 'x');
  client->send_text("this is not json");
  client->send_text(R"({"type":"envelope","destination":"d","origin":"o","payload":"not a message"})");
  client->send_text(R"({"type":"envelope","destination":"d","origin":"o","payload":{"type":"call"}})");
  client->send_text(R"({"type":"closed","address":")" + long_id + "\"}");
  client->send_text(R"({"type":"bogus"})");
  client->send_binary("\x01\x02");
  client->ping();
  // This message and the stream data and cancel below are well formed but refer to nothing that is
  // open: no call awaits this result, and the stream and request ids are unknown.
  client->send_rpc(R"({"type":"call_result","requestId":"r","result":1})");
  client->send_rpc(R"({"type":"call","requestId":")" + long_id +
                   R"(","service":"tolva.api.FsApi","method":"getGreeting","args":{}})");
  client->send_rpc(R"({"type":"stream_data","streamId":"never-registered","data":"aGk="})");
  client->send_rpc(R"({"type":"cancel_call","requestId":"unknown"})");
  // Nothing above is answered: the next reply is the one to this call.
  auto reply = client->call_and_wait("tolva.api.FsApi", "getGreeting", "{}");
  EXPECT_EQ(reply.kind, "call_result");
  client->send_rpc(R"({"type":"call","requestId":"r-x","service":"tolva.api.FsApi","method":"getGreeting","args":{}})");
  // Takes whatever frame comes next, so a late answer to one of the bad frames would show up here
  // under another id.
  auto next = client->read();
  EXPECT_EQ(next.id, "r-x") << next.text;  // nothing was queued in between
}

// A client that repeats what the daemon warns about cannot fill the log:
// each such line is written a few times per interval at most.
TEST_F(DaemonConnection, RepeatedWarningsFromOneClientAreBounded) {
  auto client = connect();
  constexpr int kRepeats = 500;
  for (int i = 0; i < kRepeats; ++i) {
    // Each round sets off two different warnings, one for a binary frame and one for a call to an
    // unknown service. They are counted apart below, as each kind must be bounded by itself.
    client->send_binary("\x01");
    client->send_rpc(R"({"type":"call","requestId":"w","service":"nowhere","method":"m","args":{}})");
  }
  // Messages on one connection arrive in order, so an answer here means the daemon has read the
  // thousand before it, and the log can be examined.
  EXPECT_EQ(client->call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
  size_t ignored = 0, failed = 0;
  for (const auto& line : split_lines(daemon_->out())) {
    if (line.find("Ignoring received Binary") != std::string::npos) ++ignored;
    if (line.find("Call to nowhere/m has failed") != std::string::npos) ++failed;
  }
  // The lower bound shows that the warning is written at all, without which the upper one would
  // prove nothing. Twenty out of 500 leaves room for a slow run that spans several intervals.
  EXPECT_GE(ignored, 1u);
  EXPECT_LE(ignored, 20u);
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 20u);
}

TEST_F(DaemonConnection, CloseFrameEndsTheConnectionAndOthersGoOn) {
  auto first = connect();
  // Opened before the first one closes, to show that a connection already running is not affected.
  auto second = connect();
  first->close();
  EXPECT_TRUE(first->connection_closed());
  EXPECT_EQ(second->call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
}

TEST_F(DaemonConnection, OversizedMessageEndsOnlyThatConnection) {
  auto client = connect();
  // One byte more than 64 MiB. The content is irrelevant, as the connection is expected to end
  // before it could be taken as a message.
  client->send_text(std::string(64 * 1024 * 1024 + 1, ' '));
  EXPECT_TRUE(client->connection_closed());
  auto other = connect();
  EXPECT_EQ(other->call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
}

TEST_F(DaemonConnection, FragmentsPingsAndCloseOnTheWire) {
  RawClient client(port_);
  // A call in two fragments with a ping between them, sent together with
  // the upgrade request.
  const auto call = getgreeting_call_envelope();
  // The split falls in the middle of the JSON text, so neither half can be parsed alone. The first
  // fragment goes out as kText without kFin, the last as kContinuation with it, and the ping is a
  // complete frame between them.
  const auto half = call.size() / 2;
  ASSERT_TRUE(client.upgrade(client_frame(kText, call.substr(0, half)) + client_frame(kFin | kPing, "p1") +
                             client_frame(kFin | kContinuation, call.substr(half))));
  bool greeting = false, pong = false;
  std::string reply;
  // The loop ends with the first frame that is neither pong nor greeting. Both must therefore have
  // come before the reply, though in either order between themselves.
  while (reply.empty()) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame->opcode == kPong) {
      EXPECT_EQ(frame->payload, "p1");
      pong = true;
    } else if (frame->payload == R"({"type":"greeting"})") {
      EXPECT_TRUE(reply.empty());
      greeting = true;
    } else {
      EXPECT_EQ(frame->opcode, kText);
      reply = frame->payload;
    }
  }
  EXPECT_TRUE(greeting && pong);
  EXPECT_NE(reply.find("call_result"), std::string::npos) << reply;
  EXPECT_NE(reply.find("r1"), std::string::npos) << reply;

  // A close with a code is answered with the same code; the connection's
  // executor ends at once, although this client keeps its side open, and
  // the daemon ends its side of the stream.
  client.send(client_frame(kFin | kClose, std::string("\x03\xe8", 2) + "bye"));
  // A close payload starts with a two-byte code, high byte first: 0x03E8 is 1000, normal closure.
  // The answer repeats the code but not the reason "bye".
  auto answer = client.read_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, kClose);
  EXPECT_EQ(answer->payload, std::string("\x03\xe8", 2));
  // The log line is written at its own time, so it is polled for. The client's socket is still
  // open here, which shows that the executor did not wait for it to close.
  EXPECT_TRUE(eventually([&] { return daemon_->out().find("Receiver job shut down") != std::string::npos; }))
      << daemon_->out();
  EXPECT_FALSE(client.read_frame().has_value());
}

TEST_F(DaemonConnection, ProtocolViolationClosesWithItsCodeAndOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string code;
  };
  // The codes are 0x03EA = 1002 for a protocol error, 0x03EF = 1007 for data that does not fit its
  // type and 0x03F1 = 1009 for a message too big. The last frame is a bare header announcing one
  // byte over 16 MiB, so the daemon has to refuse it without waiting for the payload.
  const std::vector<Case> cases = {
      {"unmasked text", client_frame(kFin | kText, "{}", false), "\x03\xea"},
      {"text not UTF-8", client_frame(kFin | kText, "\"\xff\""), "\x03\xef"},
      {"frame over 16 MiB", client_frame(kFin | kBinary, "", true, 16 * 1024 * 1024 + 1), "\x03\xf1"},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, as the one before has been closed by the daemon.
    RawClient client(port_);
    ASSERT_TRUE(client.upgrade(""));
    // The greeting has to be taken first, or it would be read as the answer to the bad frame.
    EXPECT_EQ(client.read_frame()->payload, R"({"type":"greeting"})");
    client.send(c.frame);
    auto close = client.read_frame();
    ASSERT_TRUE(close.has_value()) << c.name;
    EXPECT_EQ(close->opcode, kClose) << c.name;
    EXPECT_EQ(close->payload, c.code) << c.name;
    EXPECT_FALSE(client.read_frame().has_value()) << c.name;
  }
  auto other = connect();
  EXPECT_EQ(other->call_and_wait("tolva.api.FsApi", "getGreeting", "{}").kind, "call_result");
}

TEST_F(DaemonConnection, OriginsOtherThanTheDaemonsOwnAreRefused) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://evil.example", false},
      {"http://127.0.0.1:" + std::to_string(port_ + 1), false},
      {"http://127.0.0.1:" + std::to_string(port_), true},
      {"http://localhost:" + std::to_string(port_), true},
      {"app://editor", true},
      {"http://trusted.example", true},
  };
  for (const auto& c : cases) {
    // A refused handshake shows as an exception from the client, so getting through the block
    // without one counts as accepted.
    bool accepted = true;
    try {
      WsClient client(port_, WsClient::Options{c.origin});
      EXPECT_EQ(client.read().type, "greeting");
    } catch (const std::exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.origin;
  }
}

// A page that reached the port under a name of its own names that name in
// Host; a second Origin or Host header is refused whatever its value.
TEST_F(DaemonConnection, HandshakesNamingOtherHostsOrRepeatingHeadersAreRefused) {
  struct Case {
    std::string headers;  // besides the upgrade headers
    bool accepted;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: 127.0.0.1:80a\r\n", false},
      {"Host: :" + port + "\r\n", false},
      {"", false},  // no Host at all
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: app://editor\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: app://editor\r\nOrigin: app://editor\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: localhost:9000\r\n", true},  // an ssh forward's local port
      {"Host: LocalHost\r\n", true},
      {"Host: [::1]:9000\r\n", true},
      {"Host: trusted.example:3000\r\n", true},  // the host of an allowed origin
      {"Host: editor\r\nOrigin: app://editor\r\n", true},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since status_of leaves the answer in its buffer.
    RawClient client(port_);
    const std::string status =
        client.status_of("GET / HTTP/1.1\r\n" + c.headers +
                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(status, c.accepted ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden") << c.headers;
  }
  // A request too large to read is answered all the same.
  RawClient oversized(port_);
  EXPECT_EQ(oversized.status_of("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(9000, 'a') +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // Refusals must leave a warning that starts with the client's address; the next check wants the
  // refused host quoted, here the one from the first case.
  EXPECT_NE(daemon_->out().find("WARN server] [127.0.0.1:"), std::string::npos);
  EXPECT_NE(daemon_->out().find("Refused WebSocket handshake for host \"evil.example:" + port + "\""),
            std::string::npos)
      << daemon_->out();
}

// Adds a small directory tree with one entry for each attribute the listing can report, and runs
// against the same kind of daemon.
class FsApiLookups : public DaemonConnection {
 protected:
  void SetUp() override {
    DaemonConnection::SetUp();
    root_ = dir_.path().string();
    fs::create_directory(dir_.path() / "src");
    // Five bytes, which FileAttributesAndErrorsAsResults expects as "length":5. The temporary
    // stream is closed at the end of the statement, so the content is on disk before a test looks.
    std::ofstream(dir_.path() / "a.txt") << "hello";
    std::ofstream(dir_.path() / ".profile") << "x";
    std::ofstream(dir_.path() / "ro.txt") << "r";
    fs::permissions(dir_.path() / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Points to a directory on purpose: the listing must show the link itself, without
    // isDirectory.
    fs::create_directory_symlink(dir_.path() / "src", dir_.path() / "link");
    ::mkfifo((dir_.path() / "pipe").c_str(), 0644);
  }

  // Yields a JSON value to be put into the arguments without further quotes; an empty name stands
  // for the root of the tree.
  std::string path(const std::string& name = "") const { return json_path(name.empty() ? root_ : root_ + "/" + name); }

  TempDir dir_;
  std::string root_;
};

TEST_F(FsApiLookups, ListDirectoryWithAndWithoutAttributes) {
  auto client = connect();
  auto plain =
      client->call_and_wait("tolva.api.FsApi", "listDirectory", "{\"path\":" + path() + ",\"withAttrs\":false}");
  ASSERT_EQ(plain.kind, "call_result") << plain.text;
  // Without attributes an entry carries its name, and isDirectory when it is one; link and pipe
  // have the name alone. Each entry is searched for separately, so their order does not matter.
  for (const char* entry : {R"({"isDirectory":true,"name":"src"})", R"({"name":"a.txt"})", R"({"name":"link"})",
                            R"({"name":"pipe"})", R"({"name":".profile"})"})
    EXPECT_NE(plain.value.find(entry), std::string::npos) << entry << " in " << plain.value;
  EXPECT_TRUE(plain.value.starts_with(R"({"type":"success","value":[)")) << plain.value;

  auto rich = client->call_and_wait("tolva.api.FsApi", "listDirectory", "{\"path\":" + path() + ",\"withAttrs\":true}");
  // These come from .profile, ro.txt, pipe and link in that order. The search covers the whole
  // reply and does not tie a flag to its entry.
  for (const char* fragment :
       {R"("isHidden":true)", R"("isReadonly":true)", R"("isSpecial":true)", R"("isSymlink":true)"})
    EXPECT_NE(rich.value.find(fragment), std::string::npos) << fragment << " in " << rich.value;
}

TEST_F(FsApiLookups, FileAttributesAndErrorsAsResults) {
  auto client = connect();
  auto dir = client->call_and_wait("tolva.api.FsApi", "fileAttributes", "{\"path\":" + path("src") + "}");
  // Compares up to lastModified and no further, because the time differs from run to run.
  EXPECT_TRUE(
      dir.value.starts_with(R"({"type":"success","value":{"caseSensitivity":true,"isDirectory":true,"lastModified":)"))
      << dir.value;
  auto file = client->call_and_wait("tolva.api.FsApi", "fileAttributes", "{\"path\":" + path("a.txt") + "}");
  EXPECT_NE(file.value.find(R"("length":5})"), std::string::npos) << file.value;

  auto missing =
      client->call_and_wait("tolva.api.FsApi", "listDirectory", "{\"path\":" + path("nope") + ",\"withAttrs\":false}");
  // A failing file operation is reported inside the value, unlike the call_failure replies for bad
  // calls. The message carries the system's text, its error number and the path; error 2 has a
  // type of its own, while error 20 below falls under Other.
  EXPECT_EQ(missing.value, R"({"error":{"message":"No such file or directory (os error 2), path: )" + root_ +
                               R"(/nope","type":"FileNotFound"},"type":"failure"})");
  auto not_dir =
      client->call_and_wait("tolva.api.FsApi", "listDirectory", "{\"path\":" + path("a.txt") + ",\"withAttrs\":false}");
  EXPECT_EQ(not_dir.value, R"({"error":{"message":"Not a directory (os error 20), path: )" + root_ +
                               R"(/a.txt","type":"Other"},"type":"failure"})");
}

TEST_F(FsApiLookups, UserHomeFollowsHome) {
  auto client = connect();
  auto home = client->call_and_wait("tolva.api.FsApi", "userHome", "{}");
  // Read from the test's own environment, so the comparison holds as long as the daemon runs with
  // the same HOME.
  const char* env_home = std::getenv("HOME");
  ASSERT_NE(env_home, nullptr);
  EXPECT_EQ(home.value, json_path(env_home));
}

}  // namespace
}  // namespace mox::testing
