// End-to-end through the real daemon: FsApi calls that move file contents
// over streams and change the tree, on real files in a temp directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "api/fs_methods.hpp"
#include "api/protocol_path.hpp"
#include "rpc/base64.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFs = "tolva.api.FsApi";
// Both hashes are base64 of a 20-byte SHA-1, hence 28 characters with one '=' at the end: this one
// of no bytes at all, the next of the three bytes "abc".
constexpr const char* kEmptySha1 = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";
constexpr const char* kAbcSha1 = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

// A file that cannot be opened gives the empty string, just as an empty file does; where absence
// matters, the tests ask fs::exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Opening the stream truncates an existing file, and the temporary is closed before the function
// returns.
void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The i / 7 term stretches the period from 256 to 896 bytes. 8192 is not a multiple of 896, so
  // neighbouring chunks of 8192 bytes differ, and swapping them or repeating one shows in a
  // comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

std::string b64(const std::string& bytes) {
  std::string out;
  base64_encode(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return out;
}

// Text that does not decode is recorded as a test failure and becomes an empty string, so the
// caller can finish reading its stream.
std::string unb64(std::string_view text) {
  auto bytes = base64_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The chunks that a read stream carried: the bytes of each success item, and
// the failure item's JSON if one came.
struct ReadChunks {
  std::vector<std::string> chunks;
  // Stays empty when the stream carried no failure item; were there several, the last would be
  // kept.
  std::optional<std::string> failure;
  // Taken over from the drain. The test with a 1 MiB file uses it to see that the sender had to
  // pause.
  int pauses = 0;
  std::string joined() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

ReadChunks read_chunks(const WsClient::Drained& drained) {
  ReadChunks out;
  out.pauses = drained.pauses;
  // One parser serves all items. Each parse invalidates the elements of the one before, so the
  // bytes and the error text are copied out within the same round.
  simdjson::dom::parser parser;
  for (const auto& item : drained.items) {
    simdjson::dom::element root = parser.parse(item).value();
    // An item of any type but "success" is taken as a failure and must have an "error" member.
    if (std::string_view(root["type"]) == "success") {
      out.chunks.push_back(unb64(std::string_view(root["value"])));
    } else {
      out.failure = simdjson::minify(root["error"]);
    }
  }
  return out;
}

// Each test gets its own daemon process, port, connection and directories, so a test may stop the
// daemon or fill a directory without disturbing the others.
class FsService : public ::testing::Test {
 protected:
  // The order is fixed: the environment must be complete before the daemon starts, the port must
  // accept connections before the client connects, and the greeting must be read before a test
  // looks for replies.
  void SetUp() override {
    port_ = free_port();
    auto options = Daemon::serving(port_);
    options.env["MOX_LOG"] = "warn";
    // The daemon's temporary directory is kept apart from dir_, where the tests put their own
    // files, so that a test can list exactly what the daemon made.
    options.env["TMPDIR"] = tmp_.path().string();
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(wait_for_port(port_));
    client_ = std::make_unique<WsClient>(port_);
    ASSERT_EQ(client_->read().type, "greeting");
  }

  void TearDown() override {
    // Runs after a failed SetUp too, when daemon_ may still be null, hence the check. A passing
    // test prints nothing.
    if (HasFailure() && daemon_) std::cerr << "daemon's standard error:\n" << daemon_->err();
  }

  fs::path at(const std::string& name) const { return dir_.path() / name; }

  Frame call(const std::string& method, const std::string& args) { return client_->call_and_wait(kFs, method, args); }

  // Reads `path` through `method`; returns the call's reply and the stream.
  std::pair<Frame, ReadChunks> read(const fs::path& path, const std::string& method = "readFile") {
    // The counter gives each stream on the connection a new name, so items of an earlier call
    // cannot be mistaken for those of this one.
    const std::string stream = fmt::format("read-{}", ++streams_);
    auto reply = call(method, fmt::format(R"({{"path":{},"byteStream":"{}"}})", json_path(path), stream));
    // Both halves are returned because a read can fail in either: in the reply when the file
    // cannot be opened, or as a stream item when reading fails later.
    return {reply, read_chunks(client_->drain_stream(stream))};
  }

  // Starts writeFile of `path`; the caller streams the items on the returned id.
  std::pair<std::string, std::string> start_write(const fs::path& path, const std::string& mode,
                                                  const std::string& expected_hash = "null") {
    // `mode` and `expected_hash` are pasted in as raw JSON, so strings must bring their own
    // quotes; the default null sends no expected hash.
    const std::string stream = fmt::format("write-{}", ++streams_);
    // Does not wait for the reply: writeFile answers with the hash of the written bytes, which it
    // cannot know until the stream has ended.
    auto id = client_->call(kFs, "writeFile",
                            fmt::format(R"({{"path":{},"byteStream":"{}","expectedHash":{},"openMode":{}}})",
                                        json_path(path), stream, expected_hash, mode));
    return {id, stream};
  }

  // Sends the stream to its end, then takes the reply. This also serves calls that are refused
  // early, whose items are sent all the same.
  Frame write(const fs::path& path, const std::string& bytes, const std::string& mode = "\"Create\"",
              const std::string& expected_hash = "null", std::size_t item_size = 5000) {
    auto [id, stream] = start_write(path, mode, expected_hash);
    std::vector<std::string> items;
    // The bytes are cut first and encoded afterwards, so each item is complete base64 with its own
    // padding. 12000 bytes give items of 5000, 5000 and 2000; no bytes give no items, just the end
    // of the stream.
    for (std::size_t at = 0; at < bytes.size(); at += item_size)
      items.push_back(json_string(b64(bytes.substr(at, item_size))));
    client_->produce_stream(stream, items, 100);
    return client_->reply(id);
  }

  // Members are destroyed in reverse order: the client first, then the daemon, and the two
  // directories last, so they outlast the process that works in them.
  TempDir tmp_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<WsClient> client_;
  int streams_ = 0;
};

// `value` is raw JSON, so a string result needs json_string around it first.
std::string success(const std::string& value) { return R"({"type":"success","value":)" + value + "}"; }
// Here the message is escaped, so paths and quotes may appear in it as they are.
std::string failure(const std::string& message, const std::string& type) {
  return R"({"error":{"message":)" + json_string(message) + R"(,"type":")" + type + R"("},"type":"failure"})";
}

TEST_F(FsService, ReadFileStreamsChunksOfAtMost8192Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_sizes;  // empty: not checked
  };
  // Nine full chunks and 5 bytes: more than one read's worth of chunks.
  std::vector<std::size_t> nine_and_a_bit(9, 8192);
  nine_and_a_bit.push_back(5);
  const std::vector<Case> cases = {{0, {}}, {20000, {8192, 8192, 3616}}, {9 * 8192 + 5, nine_and_a_bit}, {1 << 20, {}}};
  for (const auto& c : cases) {
    const auto path = at(fmt::format("file-{}", c.size));
    const std::string bytes = pattern(c.size);
    spit(path, bytes);
    auto [reply, stream] = read(path);
    EXPECT_EQ(reply.value, success("{}")) << c.size;
    EXPECT_FALSE(stream.failure);
    EXPECT_EQ(stream.joined(), bytes) << c.size;
    if (!c.chunk_sizes.empty()) {
      std::vector<std::size_t> sizes;
      for (const auto& chunk : stream.chunks) sizes.push_back(chunk.size());
      EXPECT_EQ(sizes, c.chunk_sizes);
    }
    if (c.size == 0) {
      EXPECT_TRUE(stream.chunks.empty());
    }
    if (c.size == (1 << 20)) {
      EXPECT_GE(stream.pauses, 1);  // 128 chunks or more cross the budget
    }
  }
}

// With a small receive window the daemon's socket takes only part of most
// writes; the rest must follow in order, nothing lost or repeated.
TEST_F(FsService, ReadFileReachesAClientThatReceivesSlowlyWhole) {
  const auto path = at("slow");
  const std::string bytes = pattern(1 << 20);
  spit(path, bytes);
  // A second connection with its own options, beside the fixture's client. It receives its own
  // greeting, which must be read first, and its stream name need not come from the counter.
  WsClient slow(port_, WsClient::Options{{}, std::chrono::seconds(60), 4096});
  ASSERT_EQ(slow.read().type, "greeting");
  auto reply =
      slow.call_and_wait(kFs, "readFile", fmt::format(R"({{"path":{},"byteStream":"slow"}})", json_path(path)));
  EXPECT_EQ(reply.value, success("{}"));
  auto stream = read_chunks(slow.drain_stream("slow"));
  EXPECT_FALSE(stream.failure);
  EXPECT_EQ(stream.joined(), bytes);
}

TEST_F(FsService, ReadFailuresComeAsResultsOrAsTheStreamsOneFailureItem) {
  const auto missing = at("missing");
  auto [missing_reply, missing_stream] = read(missing);
  // Opening fails here, so the error is in the reply, with the path, and the stream ends without
  // carrying anything.
  EXPECT_EQ(missing_reply.value,
            failure("No such file or directory (os error 2), path: " + missing.string(), "FileNotFound"));
  EXPECT_TRUE(missing_stream.chunks.empty());
  EXPECT_FALSE(missing_stream.failure);

  fs::create_directory(at("dir"));
  // Linux lets a directory be opened for reading and refuses the read itself. The call has then
  // already succeeded, and the error arrives in the stream, without a path.
  auto [dir_reply, dir_stream] = read(at("dir"));
  EXPECT_EQ(dir_reply.value, success("{}"));
  EXPECT_TRUE(dir_stream.chunks.empty());
  EXPECT_EQ(dir_stream.failure, R"j({"message":"Is a directory (os error 21)","type":"Other"})j");
}

TEST_F(FsService, ReadFileWithAttributesAnswersTheAttributesThenTheContents) {
  spit(at(".hidden"), "abc");
  auto [reply, stream] = read(at(".hidden"), "readFileWithAttributes");
  // Fragments are checked instead of the whole reply because the file's modification time is not
  // fixed in this test.
  EXPECT_NE(reply.value.find(R"("isHidden":true)"), std::string::npos) << reply.value;
  EXPECT_NE(reply.value.find(R"("length":3)"), std::string::npos) << reply.value;
  EXPECT_EQ(stream.joined(), "abc");
}

TEST_F(FsService, FileHashIsTheSha1OfTheContents) {
  spit(at("empty"), "");
  spit(at("abc"), "abc");
  fs::create_directory(at("dir"));
  struct Case {
    fs::path path;
    std::string result;
  };
  const std::vector<Case> cases = {
      {at("empty"), success(json_string(kEmptySha1))},
      {at("abc"), success(json_string(kAbcSha1))},
      {at("missing"),
       failure("No such file or directory (os error 2), path: " + at("missing").string(), "FileNotFound")},
      {at("dir"), failure("Is a directory (os error 21), path: " + at("dir").string(), "Other")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(c.path) + "}").value, c.result);
}

// A named pipe with nobody at its other end: opening it must not wait for a
// peer (that held a worker for good, and two such calls stopped the daemon),
// and reading or hashing it must not wait for data either.
TEST_F(FsService, NamedPipesWithoutAPeerNeverHoldAWorker) {
  const auto pipe = at("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // Several calls in a row, so that workers held by the earlier ones would leave the later ones
  // without a reply.
  for (const char* method : {"readFile", "readFileWithAttributes", "readFile"}) {
    auto [reply, stream] = read(pipe, method);
    EXPECT_EQ(reply.kind, "call_result") << method << " " << reply.text;
    EXPECT_NE(reply.value.find(R"("type":"success")"), std::string::npos) << method << " " << reply.value;
    EXPECT_TRUE(stream.chunks.empty()) << method;  // no writer: end of file at once
    EXPECT_FALSE(stream.failure) << method;
  }
  // With no writer the pipe is at its end at once, so the hash is that of no bytes.
  EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(pipe) + "}").value, success(json_string(kEmptySha1)));
  EXPECT_EQ(write(pipe, "abc").value,  // a pipe cannot be truncated
            failure("Invalid argument (os error 22), path: " + pipe.string(), "Other"));

  // A writer that stays silent: the read fails at once instead of waiting.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  // On Linux, opening a pipe with O_RDWR does not wait for a peer and counts as a writer. From
  // here on an empty pipe means "no data yet" (EAGAIN) and no longer end of file.
  ASSERT_GE(writer, 0);
  auto [reply, stream] = read(pipe);
  EXPECT_EQ(reply.value, success("{}"));
  EXPECT_TRUE(stream.chunks.empty());
  EXPECT_EQ(stream.failure, R"j({"message":"Resource temporarily unavailable (os error 11)","type":"Other"})j");
  EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(pipe) + "}").value,
            failure("Resource temporarily unavailable (os error 11), path: " + pipe.string(), "Other"));
  ::close(writer);
  // Any reply will do: it shows that the daemon still serves calls after all the pipe operations.
  EXPECT_EQ(call("getGreeting", "{}").kind, "call_result");
}

TEST_F(FsService, WriteFileOpensAsItsModeSays) {
  spit(at("existing"), "old contents");
  struct Case {
    std::string name, mode, expected;
  };
  // The cases run in order on shared files: "existing" is first overwritten and then refused as
  // "New". The mode is accepted both as a plain string and as a map with a null value.
  const std::vector<Case> cases = {
      {"new", "\"New\"", success(json_string(kAbcSha1))},
      {"created", "{\"Create\":null}", success(json_string(kAbcSha1))},
      {"existing", "\"Existing\"", success(json_string(kAbcSha1))},
      {"absent", "\"Existing\"",
       failure("No such file or directory (os error 2), path: " + at("absent").string(), "FileNotFound")},
      {"existing", "\"New\"", failure("File exists (os error 17), path: " + at("existing").string(), "Other")},
  };
  for (const auto& c : cases) {
    auto reply = write(at(c.name), "abc", c.mode);
    EXPECT_EQ(reply.value, c.expected) << c.name << " " << c.mode;
  }
  // Writing 3 bytes over "old contents" without truncation would leave "abc contents". The check
  // also shows that the refused "New" left the file alone.
  EXPECT_EQ(slurp(at("existing")), "abc");
  // "Existing" must not create the file on its way to failing.
  EXPECT_FALSE(fs::exists(at("absent")));
}

TEST_F(FsService, WriteFileOfManyChunksAndOfNone) {
  // 3 MiB makes 630 items of 5000 bytes or 32 of 100000, so both ways of writing are used many
  // times.
  const std::string big = pattern(3 << 20);
  // Small items are gathered before a write; large ones are written alone.
  for (std::size_t item_size : {5000, 100000}) {
    auto reply = write(at("big"), big, "\"Create\"", "null", item_size);
    EXPECT_EQ(reply.kind, "call_result") << reply.text;
    EXPECT_EQ(slurp(at("big")), big) << item_size;
    // The hash answered by the write is compared with one computed from the file as stored, which
    // would expose bytes lost on the way to the disk.
    EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(at("big")) + "}").value, reply.value) << item_size;
  }

  // A stream without items still opens and truncates the file, so the 3 MiB are gone and the hash
  // is that of no bytes.
  EXPECT_EQ(write(at("big"), "").value, success(json_string(kEmptySha1)));
  EXPECT_EQ(fs::file_size(at("big")), 0u);
}

// Items of bytes come in the compact form every encoder writes, which the
// daemon reads without a JSON document, or in any other form JSON allows;
// one stream may mix them, and the file is the same.
TEST_F(FsService, WriteFileTakesItemsInEveryFormAlike) {
  const std::string bytes = pattern(300000);
  auto [id, stream] = start_write(at("mixed"), "\"Create\"");
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); offset += 7000, ++i) {
    const std::string data = json_string(b64(bytes.substr(offset, 7000)));
    switch (i % 3) {
      case 0:
        client_->send_stream_data(stream, data);
        break;
      case 1:
        client_->send_rpc(R"({"streamId":")" + stream + R"(","type":"stream_data","data":)" + data + "}");
        break;
      default:
        client_->send_rpc(R"({"type": "stream_data", "streamId": ")" + stream + R"(", "data": )" + data + "}");
    }
  }
  client_->send_stream_closed(stream);
  auto reply = client_->reply(id);
  EXPECT_EQ(reply.kind, "call_result") << reply.text;
  EXPECT_EQ(slurp(at("mixed")), bytes);
  EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(at("mixed")) + "}").value, reply.value);
}

TEST_F(FsService, WriteFileChecksTheExpectedHashFirst) {
  spit(at("f"), "abc");
  // The expected hash fits the contents "abc", so this write goes through and makes the same hash
  // stale for the loop below.
  EXPECT_EQ(write(at("f"), "xyz", "\"Existing\"", json_string(kAbcSha1)).kind, "call_result");
  EXPECT_EQ(slurp(at("f")), "xyz");
  // The contents changed: the old hash no longer matches, and a value of the
  // wrong length never does.
  for (const std::string& stale : {std::string(kAbcSha1), std::string("YWJj")}) {
    // "YWJj" is valid base64 but decodes to the 3 bytes "abc", where a SHA-1 has 20.
    auto reply = write(at("f"), "lost", "\"Existing\"", json_string(stale));
    // A mismatch fails the call itself with a request error; it is not a result of type "failure".
    // The two assertions stop the test before the error text is dereferenced.
    ASSERT_EQ(reply.kind, "call_failure") << reply.text;
    ASSERT_TRUE(reply.request_error);
    EXPECT_TRUE(reply.request_error->starts_with("path: " + at("f").string())) << *reply.request_error;
    EXPECT_NE(reply.request_error->find("File changed on disk. Expected hash: Base64(" + stale + "), actual: Base64("),
              std::string::npos)
        << *reply.request_error;
    // The old contents must survive, so the comparison has to come before the file is truncated.
    EXPECT_EQ(slurp(at("f")), "xyz");
  }
}

// The answered hash is that of the bytes written. A program that writes to
// the file meanwhile without taking the lock leaves contents that the next
// guarded write finds changed, so its bytes are not silently overwritten.
TEST_F(FsService, AnUnlockedWriterDuringWriteFileIsCaughtByTheNextGuard) {
  spit(at("f"), "old contents");
  auto [id, stream] = start_write(at("f"), "\"Existing\"");
  ASSERT_TRUE(eventually([&] { return fs::file_size(at("f")) == 0; }));  // locked and truncated
  spit(at("f"), "zzzzzzzz");                                             // no lock, no truncation of the daemon's view
  client_->produce_stream(stream, {json_string(b64("abc"))}, 0);
  auto reply = client_->reply(id);
  EXPECT_EQ(reply.value, success(json_string(kAbcSha1)));
  EXPECT_EQ(slurp(at("f")), "abczzzzz");

  auto guarded = write(at("f"), "lost", "\"Existing\"", json_string(kAbcSha1));
  EXPECT_EQ(guarded.kind, "call_failure") << guarded.text;
  EXPECT_EQ(slurp(at("f")), "abczzzzz");
}

TEST_F(FsService, AWriteStreamThatFailsOrCarriesABadItemFailsTheCall) {
  auto [id, stream] = start_write(at("failed"), "\"Create\"");
  // The item goes out before the stream ends with an error, so its bytes reach the file.
  client_->produce_stream(stream, {json_string(b64("kept"))}, 0,
                          R"({"authenticationError":null,"securityError":null,"validationError":null,)"
                          R"("requestError":"editor crashed","transportError":null})");
  auto reply = client_->reply(id);
  EXPECT_EQ(reply.kind, "call_failure");
  EXPECT_NE(reply.request_error.value_or("").find("editor crashed"), std::string::npos) << reply.text;
  // A failed stream fails the call but is not rolled back: what arrived before the error stays in
  // the file.
  EXPECT_EQ(slurp(at("failed")), "kept");

  auto [bad_id, bad_stream] = start_write(at("bad"), "\"Create\"");
  client_->send_stream_data(bad_stream, json_string(b64("one")));
  client_->send_stream_data(bad_stream, "\"not base64!\"");
  // The client has not ended this stream, so the close comes from the daemon, which rejects the
  // second item. The call's own failure follows as a separate reply.
  auto closed = client_->stream_frame(bad_stream);
  EXPECT_EQ(closed.kind, "stream_closed");
  EXPECT_TRUE(closed.closed_with_error);
  auto bad_reply = client_->reply(bad_id);
  EXPECT_EQ(bad_reply.kind, "call_failure") << bad_reply.text;
}

TEST_F(FsService, WriteFileArgumentErrors) {
  struct Case {
    std::string mode, error;
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected string or map"},
      {"\"Append\"", "unknown variant `Append`, expected one of `Create`, `Existing`, `New`"},
  };
  for (const auto& c : cases) {
    // No item is sent and the stream is not ended: the arguments are refused while they are
    // parsed, so the reply comes without waiting for contents.
    auto [id, stream] = start_write(at("x"), c.mode);
    auto reply = client_->reply(id);
    EXPECT_EQ(reply.request_error, c.error) << c.mode;
  }
}

TEST_F(FsService, CreateFileMakesANewFileOnly) {
  // Without a byteStream there are no contents to wait for, so the call can be awaited directly.
  EXPECT_EQ(call("createFile", "{\"path\":" + json_path(at("empty")) + "}").value, success("{}"));
  EXPECT_EQ(slurp(at("empty")), "");

  // With a byteStream the call must be started without waiting, and its reply taken after the
  // items have been sent.
  auto id = client_->call(kFs, "createFile", "{\"path\":" + json_path(at("full")) + ",\"byteStream\":\"c1\"}");
  client_->produce_stream("c1", {json_string(b64("hello ")), json_string(b64("world"))}, 0);
  EXPECT_EQ(client_->reply(id).value, success("{}"));
  EXPECT_EQ(slurp(at("full")), "hello world");

  EXPECT_EQ(call("createFile", "{\"path\":" + json_path(at("full")) + "}").value,
            failure("File exists (os error 17), path: " + at("full").string(), "Other"));
  // The refused call must leave the contents alone, so the existing file may not be opened with
  // truncation first.
  EXPECT_EQ(slurp(at("full")), "hello world");
}

// The kernel ends a name at its first NUL, so "victim\0.x" would name
// "victim": every method that takes a path refuses such a path before it
// touches anything.
TEST_F(FsService, APathHoldingANulFailsEveryMethodAndTouchesNothing) {
  const fs::path victim = at("victim");
  { std::ofstream(victim) << "precious"; }
  const std::string nul = json_path(victim.string() + std::string(1, '\0') + ".x");
  const std::string other = json_path(at("other").string());
  { std::ofstream(at("other")) << "other"; }
  struct Case {
    const char* service;
    const char* method;
    std::string args;
  };
  const char* fs_api = kFs;
  const char* watch_api = "tolva.api.WatchApi";
  const std::vector<Case> cases = {
      {fs_api, "listDirectory", "{\"path\":" + nul + ",\"withAttrs\":true}"},
      {fs_api, "fileAttributes", "{\"path\":" + nul + "}"},
      {fs_api, "readFile", "{\"path\":" + nul + ",\"byteStream\":\"r1\"}"},
      {fs_api, "readFileWithAttributes", "{\"path\":" + nul + ",\"byteStream\":\"r2\"}"},
      {fs_api, "writeFile",
       "{\"path\":" + nul + ",\"byteStream\":\"w1\",\"expectedHash\":null,\"openMode\":\"Create\"}"},
      {fs_api, "fileHash", "{\"path\":" + nul + "}"},
      {fs_api, "createFile", "{\"path\":" + nul + "}"},
      {fs_api, "createDirectoryAll", "{\"path\":" + nul + "}"},
      {fs_api, "delete", "{\"path\":" + nul + "}"},
      {fs_api, "copyFile", "{\"source\":" + other + ",\"target\":" + nul + "}"},
      {fs_api, "moveFile", "{\"source\":" + nul + ",\"target\":" + json_path(at("moved").string()) + "}"},
      {fs_api, "moveFile", "{\"source\":" + other + ",\"target\":" + nul + "}"},
      {fs_api, "copyDirectory", "{\"source\":" + nul + ",\"target\":" + json_path(at("copied").string()) + "}"},
      {fs_api, "readSymlink", "{\"path\":" + nul + "}"},
      {watch_api, "watch", "{\"path\":" + nul + ",\"stream\":\"s1\"}"},
      {watch_api, "watchRecursively", "{\"path\":" + nul + ",\"stream\":\"s2\"}"},
  };
  for (const auto& c : cases) {
    const auto reply = client_->call_and_wait(c.service, c.method, c.args);
    EXPECT_EQ(reply.kind, "call_failure") << c.method << ": " << reply.text;
    EXPECT_NE(reply.request_error.value_or("").find("contains a NUL character, which no file name can hold"),
              std::string::npos)
        << c.method << ": " << reply.request_error.value_or("");
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious");
  EXPECT_TRUE(fs::exists(at("other")));
  EXPECT_FALSE(fs::exists(at("moved")));
  EXPECT_FALSE(fs::exists(at("copied")));
}

TEST_F(FsService, TreeOperationsThroughTheService) {
  fs::create_directories(at("src/sub"));
  spit(at("src/sub/f"), "data");
  EXPECT_EQ(call("createDirectoryAll", "{\"path\":" + json_path(at("a/b/c")) + "}").value, success("{}"));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_EQ(
      call("copyDirectory", "{\"source\":" + json_path(at("src")) + ",\"target\":" + json_path(at("copy")) + "}").value,
      success("{}"));
  EXPECT_EQ(slurp(at("copy/sub/f")), "data");
  EXPECT_EQ(
      call("copyDirectory", "{\"source\":" + json_path(at("src")) + ",\"target\":" + json_path(at("copy")) + "}").value,
      failure("File exists (os error 17)", "Other"));
  EXPECT_EQ(
      call("copyFile", "{\"source\":" + json_path(at("src/sub/f")) + ",\"target\":" + json_path(at("g")) + "}").value,
      success("{}"));
  EXPECT_EQ(call("moveFile", "{\"source\":" + json_path(at("g")) + ",\"target\":" + json_path(at("h")) + "}").value,
            success("{}"));
  EXPECT_EQ(slurp(at("h")), "data");
  fs::create_symlink("../x", at("a/b/link"));
  auto link = call("readSymlink", "{\"path\":" + json_path(at("a/b/link")) + "}");
  EXPECT_EQ(link.value, success(json_path(at("a/b")).insert(json_path(at("a/b")).find("]"), ",\"..\",\"x\"")));
  EXPECT_EQ(call("delete", "{\"path\":" + json_path(at("src")) + "}").value, success("{}"));
  EXPECT_FALSE(fs::exists(at("src")));
}

// A listing's reply is written escaped where it is built: it must read back
// as the plain listing's JSON, whatever the names and the request id hold
// (quotes, backslashes, controls, non-ASCII, bytes that are not UTF-8), for
// replies below and above the size sent without a copy, and for one of
// megabytes, whose text moves to larger buffers on the way.
TEST_F(FsService, ListingRepliesReadBackAsThePlainListing) {
  struct Name {
    std::string created;
    std::string listed;
  };
  const std::vector<Name> tricky = {
      {"quote\"d", "quote\"d"},
      {"back\\slash", "back\\slash"},
      {"ctl\x01\x1f", "ctl\x01\x1f"},
      {"tab\tline\n", "tab\tline\n"},
      {"\xC3\xBCn\xC3\xAF\xF0\x9F\x98\x80", "\xC3\xBCn\xC3\xAF\xF0\x9F\x98\x80"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {".hidden", ".hidden"},
  };
  std::vector<Name> many_tricky;
  for (int i = 0; i < 40; ++i)
    for (const Name& n : tricky) many_tricky.push_back({n.created + std::to_string(i), n.listed + std::to_string(i)});
  std::vector<Name> megabytes;
  for (int i = 0; i < 4000; ++i) {
    const std::string name = fmt::format("{:04}", i) + std::string(98, '"') + std::string(98, '\\');
    megabytes.push_back({name, name});
  }
  struct Case {
    std::string label;
    std::string request_id;
    std::vector<Name> names;
    std::size_t min_frame;  // the reply's frame is at least this long
  };
  const std::vector<Case> cases = {
      {"tricky names, a short reply", "q\"\\\x01\x7f-1", tricky, 0},
      {"tricky names, a reply sent in place", "r-2", many_tricky, 8192},
      {"names of escapes, megabytes", "\\\\\"\"-3", megabytes, std::size_t{3} << 20},
      {"no names", "r-4", {}, 0},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    SCOPED_TRACE(test.label);
    const fs::path dir = at(fmt::format("case-{}", c));
    fs::create_directory(dir);
    std::vector<std::string> expected;
    for (const Name& n : test.names) {
      spit(dir / n.created, "");
      expected.push_back(n.listed);
    }
    client_->send_rpc(R"({"type":"call","requestId":)" + json_string(test.request_id) +
                      R"(,"service":"tolva.api.FsApi","method":"listDirectory","args":{"path":)" + json_path(dir) +
                      R"(,"withAttrs":true}})");
    const Frame reply = client_->reply(test.request_id);
    ASSERT_EQ(reply.kind, "call_result") << reply.text.substr(0, 300);
    EXPECT_GE(reply.text.size(), test.min_frame);

    Result<ProtocolPath> path = ProtocolPath::from_local_path(dir);
    ASSERT_TRUE(path) << path.error().text();
    const std::string plain = R"({"type":"call_result","requestId":)" + json_string(test.request_id) + R"(,"result":)" +
                              fs_api::list_directory(*path, true) + "}";
    EXPECT_TRUE(reply.payload == plain) << "payload of " << reply.payload.size() << " bytes, plain listing of "
                                        << plain.size() << ":\n"
                                        << reply.payload.substr(0, 600);

    std::vector<std::string> listed;
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    ASSERT_EQ(parser.parse(reply.value).get(value), simdjson::SUCCESS);
    for (simdjson::dom::element entry : value["value"].get_array())
      listed.emplace_back(std::string_view(entry["name"]));
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
}

TEST_F(FsService, TempDirsLiveUnderTmpdirUntilAGracefulStop) {
  auto reply = call("createTempDir", "{}");
  ASSERT_EQ(reply.kind, "call_result") << reply.text;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp_.path())) made.push_back(entry.path());
  // Exactly one entry is required, which both identifies the new directory and shows that the
  // daemon put nothing else under TMPDIR.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(reply.value, json_path(made[0]));
  EXPECT_TRUE(made[0].filename().string().starts_with("tolva-"));
  daemon_->signal(SIGINT);
  // Waiting for the exit comes before the last check, since the directory is removed while the
  // daemon stops.
  EXPECT_EQ(daemon_->wait(), 0);
  EXPECT_FALSE(fs::exists(made[0]));
}

TEST_F(FsService, CancellingACopyDirectoryStopsTheWalk) {
  // Large enough that the copy is expected to be still running when the cancellation, sent right
  // after the call, arrives.
  constexpr int kFiles = 4000;
  fs::create_directory(at("many"));
  for (int i = 0; i < kFiles; ++i) spit(at(fmt::format("many/{}", i)), "x");
  auto id = client_->call(kFs, "copyDirectory",
                          "{\"source\":" + json_path(at("many")) + ",\"target\":" + json_path(at("copy")) + "}");
  client_->send_rpc(R"({"type":"cancel_call","requestId":")" + id + "\"}");
  auto count = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator(at("copy"), ec);
    // While the target directory does not exist the iterator reports an error, which counts as no
    // files.
    return ec ? 0 : static_cast<int>(std::distance(it, fs::directory_iterator()));
  };
  // The walk stops at its next entry: the count settles below the total.
  int last = -1;
  ASSERT_TRUE(eventually([&] {
    int now = count();
    // Two equal counts, taken about 50 ms apart, mean that the copy has stopped. `last` starts at
    // -1, which no count can equal, so at least two rounds are needed.
    bool settled = now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return settled;
  }));
  EXPECT_LT(last, kFiles);
  // And the call sends nothing: the next reply is a later call's.
  EXPECT_EQ(call("fileHash", "{\"path\":" + json_path(at("many/0")) + "}").kind, "call_result");
}

}  // namespace
}  // namespace mox::testing
