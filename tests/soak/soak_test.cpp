// Soak: one real daemon, 100 connections at once for MOX_SOAK_SECONDS
// (default 120), each doing a random mix of everything a front end does,
// every answer checked against what the client knows:
//
// - writeFile of random contents (a few bytes to a few MiB, random chunk
//   sizes, pausing every 100 items), then readFile and fileHash of it,
//   against the SHA-1 the client computed itself; guarded rewrites with the
//   right and with a wrong expected hash;
// - listDirectory against the client's own picture of its directory;
// - exec of echo, cat (of its input and of a file), sh with an exit status
//   and error output, echo under a pseudo-terminal;
// - copyFile, moveFile, copyDirectory and delete, each checked by hash,
//   listing or a missing file;
// - a watch on the connection's own directory: every name it creates must
//   be reported Dirty, every name it removes Deleted, nothing else;
// - pipelined calls and a read stream in flight at once.
//
// Every 10 s a random tenth of the connections is dropped in the middle of
// a stream (a write, a read, the input of a child or of a terminal, a
// child's endless output): a TCP reset, a close handshake, or reads stopped
// for a while and the socket closed. Each is replaced by a new connection.
//
// Checked: no mismatch, every call on a connection that was not dropped
// answered, no stray message, the daemon alive, and once the load is over
// its descriptors and threads back to their idle count and no child of it
// left; nothing from the sanitizers in its output. A table of calls, bytes
// and the daemon's memory, descriptors and threads is printed as it runs.
// MOX_SOAK_SEED repeats a run's choices.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "soak/connection.hpp"
#include "soak/content.hpp"
#include "soak/process_probe.hpp"
#include "support/daemon.hpp"

namespace mox::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Daemon;
using testing::TempDir;

constexpr const char* kFs = "tolva.api.FsApi";
constexpr const char* kExec = "tolva.api.ExecApi";
constexpr const char* kWatch = "tolva.api.WatchApi";

constexpr int kConnections = 100;
constexpr int kDropPerRound = kConnections / 10;
constexpr auto kDropRound = 10s;
constexpr std::size_t kItemsPerPause = 100;     // the Pause/Resume budget
constexpr std::size_t kQueuedLimit = 4u << 20;  // client bytes queued before it waits for its writes

// How hard each connection works. Sanitizer and debug builds run the same
// mix with smaller files and a pause between operations; the connection
// count stays.
struct Profile {
  const char* name;
  std::uint64_t max_file_bytes;
  std::size_t max_chunk_bytes;
  std::uint64_t dir_bytes_cap;  // past this, the connection deletes before it writes
  std::chrono::milliseconds think;
  std::chrono::milliseconds deadline;  // for any one answer
};
#if defined(__SANITIZE_THREAD__)
constexpr Profile kProfile{"TSan", 256u << 10, 32u << 10, 2u << 20, 400ms, 120s};
#elif defined(__SANITIZE_ADDRESS__)
constexpr Profile kProfile{"ASan", 1u << 20, 64u << 10, 6u << 20, 60ms, 120s};
#elif !defined(NDEBUG)
constexpr Profile kProfile{"debug", 1u << 20, 64u << 10, 6u << 20, 60ms, 120s};
#else
constexpr Profile kProfile{"release", 4u << 20, 128u << 10, 12u << 20, 0ms, 60s};
#endif

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Raised inside an operation once its connection has been dropped on purpose.
struct Dropped {};

// What the whole run counts.
struct Totals {
  CallCounters calls;
  std::atomic<std::uint64_t> ops{0};
  std::atomic<std::uint64_t> bytes_written{0};   // contents the daemon took and answered with their digest
  std::atomic<std::uint64_t> bytes_verified{0};  // contents read back (readFile, cat) and compared
  std::atomic<std::uint64_t> hashes_verified{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> unanswered{0};  // calls on live connections with no answer
  std::atomic<std::uint64_t> stuck{0};       // waits that reached the deadline
  std::atomic<std::uint64_t> lost{0};        // live connections the daemon ended
  std::atomic<std::uint64_t> connect_failures{0};
  std::atomic<std::uint64_t> close_unanswered{0};
  std::atomic<std::uint64_t> stray{0};
  std::atomic<std::uint64_t> drops{0};
  std::atomic<std::uint64_t> drops_by_mode[3] = {};
  std::atomic<std::uint64_t> drops_by_stream[5] = {};
  std::atomic<std::uint64_t> abandoned_calls{0};  // outstanding on dropped connections
  std::atomic<std::uint64_t> connections{0};
  std::atomic<int> live{0};
  std::atomic<std::uint64_t> watch_events{0};
  std::atomic<std::uint64_t> overflow_notices{0};
  std::atomic<std::int64_t> slowest_reply_ms{0};

  std::mutex mutex;
  std::vector<std::string> details;  // the first faults, for the report

  void note(std::string text) {
    std::lock_guard lock(mutex);
    if (details.size() < 40) details.push_back(std::move(text));
  }
  void slowest(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    auto seen = slowest_reply_ms.load();
    while (ms > seen && !slowest_reply_ms.compare_exchange_weak(seen, ms)) {
    }
  }
};

struct Shared {
  std::uint16_t port = 0;
  fs::path root;
  std::uint64_t seed = 0;
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> drop_next = std::vector<std::atomic<bool>>(kConnections);
  Totals totals;
};

struct FileEntry {
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
  std::string digest;  // base64 SHA-1
};

// What a connection's directory holds, as the client made it.
struct Model {
  std::map<std::string, FileEntry> files;
  std::map<std::string, std::map<std::string, FileEntry>> dirs;  // each with the files directly in it
  std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const auto& [name, f] : files) n += f.size;
    for (const auto& [name, d] : dirs)
      for (const auto& [file, f] : d) n += f.size;
    return n;
  }
};

// The watch on a connection's directory and what it still owes.
struct WatchBook {
  std::string dir;
  std::set<std::string> ever;       // names this connection created
  std::set<std::string> dirs;       // those that are directories
  std::set<std::string> gone_sent;  // names a delete or a move away was sent for
  std::set<std::string> want_dirty;
  std::set<std::string> want_deleted;
  bool closed = false;
  std::uint64_t events = 0;
};

// Unregisters a stream handler however the operation ends.
class Follow {
 public:
  Follow(Connection& c, std::string id, StreamHandler handler) : c_(c), id_(std::move(id)) {
    c_.follow(id_, std::move(handler));
  }
  ~Follow() { c_.forget(id_); }
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;
  const std::string& id() const { return id_; }

 private:
  Connection& c_;
  std::string id_;
};

// A daemon-to-client byte stream (readFile items or a child's output),
// checked as it arrives against known content or collected as text.
struct ByteSink {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> content;  // seed and size it must match
  std::string text;                                                // collected when there is no content to match
  std::uint64_t received = 0;
  std::uint64_t items = 0;
  std::string problem;  // the first thing that was wrong
  bool closed = false;
  bool failed = false;
  std::string error;

  void take(std::string_view b64) {
    auto bytes = unbase64(b64);
    if (!bytes) {
      if (problem.empty()) problem = fmt::format("item {} is not base64", items);
      return;
    }
    ++items;
    if (content) {
      if (received + bytes->size() > content->second) {
        if (problem.empty())
          problem = fmt::format("{} bytes past the end of {}", received + bytes->size(), content->second);
      } else if (!content_matches(content->first, received, *bytes)) {
        if (problem.empty())
          problem = fmt::format("bytes differ in the {} bytes from offset {}", bytes->size(), received);
      }
    } else if (text.size() < (1u << 16)) {
      text.append(bytes->begin(), bytes->end());
    }
    received += bytes->size();
  }
};

// A client-to-daemon stream's side of the convention: the resumes it got.
struct Producer {
  std::size_t resumes = 0;
  bool closed = false;
  std::string error;
  std::string problem;
};

enum class DropMode { Reset, CloseHandshake, StallThenClose };
const char* drop_mode_name(DropMode m) {
  switch (m) {
    case DropMode::Reset:
      return "reset";
    case DropMode::CloseHandshake:
      return "close handshake";
    case DropMode::StallThenClose:
      return "stalled reads";
  }
  return "?";
}

struct DropPlan {
  DropMode mode;
  std::uint64_t after_items;
};

class Worker {
 public:
  Worker(int index, Shared& shared)
      : index_(index), shared_(shared), totals_(shared.totals), rng_(shared.seed * 1000003 + index) {}

  void run() {
    while (!shared_.stop) {
      if (!open()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      try {
        while (!shared_.stop) {
          if (shared_.drop_next[index_].exchange(false)) drop_mid_stream();
          one_op();
          ++totals_.ops;
          if (kProfile.think.count() > 0)
            conn_->run_for(
                std::chrono::milliseconds(uniform(0, 2 * static_cast<std::uint64_t>(kProfile.think.count()))));
        }
        finish();
      } catch (const Dropped&) {
        // dropped on purpose; a new connection follows
      } catch (const Stuck& e) {
        ++totals_.stuck;
        totals_.unanswered += conn_->outstanding();
        totals_.note(fmt::format("connection {}: {} ({} calls unanswered)", label(), e.what(), conn_->outstanding()));
        conn_->reset();
      } catch (const Lost& e) {
        ++totals_.lost;
        totals_.unanswered += conn_->outstanding();
        totals_.note(fmt::format("connection {}: lost: {}", label(), e.what()));
      }
      totals_.stray += conn_->stray_messages();
      totals_.slowest(conn_->slowest_reply());
      conn_.reset();
      --totals_.live;
    }
  }

 private:
  // ---- connection life ----

  std::string label() const { return fmt::format("w{}.{}", index_, generation_); }

  bool open() {
    ++generation_;
    model_ = Model{};
    watch_ = WatchBook{};
    dir_ = (shared_.root / fmt::format("w{}-{}", index_, generation_)).string();
    watch_.dir = dir_;
    try {
      conn_ = std::make_unique<Connection>(shared_.port, fmt::format("soak-{}-{}", index_, generation_),
                                           kProfile.deadline, totals_.calls);
    } catch (const std::exception& e) {
      ++totals_.connect_failures;
      totals_.note(fmt::format("connection {}: could not connect: {}", label(), e.what()));
      return false;
    }
    ++totals_.connections;
    ++totals_.live;
    try {
      auto made = fs_call("createDirectoryAll", fmt::format(R"({{"path":{}}})", protocol_path(dir_)));
      if (!made) throw Lost("could not create the connection's directory");
      const std::string stream = conn_->new_stream_id();
      conn_->follow(stream, [this, stream](const StreamEvent& e) { on_watch(stream, e); });
      Reply r = conn_->reply(
          conn_->call(kWatch, "watch", fmt::format(R"({{"path":{},"stream":"{}"}})", protocol_path(dir_), stream)));
      if (r.failed || r.result != "null") mismatch(fmt::format("watch answered {}{}", r.result, r.error));
    } catch (const std::exception& e) {
      ++totals_.lost;
      totals_.unanswered += conn_->outstanding();
      totals_.note(fmt::format("connection {}: setting up: {}", label(), e.what()));
      conn_.reset();
      --totals_.live;
      return false;
    }
    return true;
  }

  // The end of the run on a live connection: the watch has reported
  // everything, the directory is as the client made it, nothing is left
  // unanswered, and the close handshake is answered.
  void finish() {
    settle_watch();
    list_check(dir_, true);
    if (watch_.closed) mismatch("the watch stream closed while the connection was live");
    if (conn_->outstanding() != 0) {
      totals_.unanswered += conn_->outstanding();
      totals_.note(fmt::format("connection {}: {} calls unanswered at the end", label(), conn_->outstanding()));
    }
    if (!conn_->close_handshake()) {
      ++totals_.close_unanswered;
      totals_.note(fmt::format("connection {}: the close handshake was not answered", label()));
    }
  }

  void mismatch(const std::string& what) {
    ++totals_.mismatches;
    totals_.note(fmt::format("connection {}: {}", label(), what));
  }

  // ---- random choices ----

  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Log-uniform in [0, max]: as many files of a few bytes as of a few MiB.
  std::uint64_t log_size(std::uint64_t max) {
    const double x = std::uniform_real_distribution<double>(0.0, std::log(static_cast<double>(max) + 1))(rng_);
    return std::min<std::uint64_t>(max, static_cast<std::uint64_t>(std::exp(x)) - 1);
  }
  std::string token() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out(uniform(4, 24), 'x');
    for (char& c : out) c = kAlphabet[uniform(0, sizeof kAlphabet - 2)];
    return out;
  }
  // A fresh name in the connection's directory: some hidden, some with a
  // space and non-ASCII letters.
  std::string new_name(const char* prefix) {
    const int n = ++names_;
    if (n % 7 == 0) return fmt::format("{}{} ü ж.txt", prefix, n);
    if (n % 11 == 0) return fmt::format(".{}{}", prefix, n);
    return fmt::format("{}{}", prefix, n);
  }
  template <class Map>
  const typename Map::key_type* pick(const Map& map) {
    if (map.empty()) return nullptr;
    auto it = map.begin();
    std::advance(it, static_cast<long>(uniform(0, map.size() - 1)));
    return &it->first;
  }
  std::string in_dir(const std::string& name) const { return dir_ + "/" + name; }

  // ---- calls ----

  // An FsResult: its value, or nullopt (with a mismatch noted) for a
  // failure or a call failure.
  std::optional<std::string> fs_call(const char* method, const std::string& args) {
    Reply r = conn_->reply(conn_->call(kFs, method, args));
    return fs_value(r, method);
  }
  std::optional<std::string> fs_value(const Reply& r, const std::string& what) {
    if (r.failed) {
      mismatch(fmt::format("{} failed: {}", what, r.error));
      return std::nullopt;
    }
    simdjson::dom::element root;
    std::string_view type;
    if (parser_.parse(r.result).get(root) || root["type"].get(type)) {
      mismatch(fmt::format("{} answered {}", what, r.result));
      return std::nullopt;
    }
    if (type != "success") {
      mismatch(fmt::format("{} answered {}", what, r.result));
      return std::nullopt;
    }
    simdjson::dom::element value;
    if (root["value"].get(value)) return std::string("{}");
    return simdjson::minify(value);
  }
  // The type of an FsResult failure ("FileNotFound", ...), or nullopt when
  // it is not one.
  std::optional<std::string> fs_failure_type(const Reply& r) {
    simdjson::dom::element root;
    std::string_view type, error_type;
    if (r.failed || parser_.parse(r.result).get(root) || root["type"].get(type) || type != "failure" ||
        root["error"]["type"].get(error_type))
      return std::nullopt;
    return std::string(error_type);
  }

  void expect_hash(const std::string& local, const std::string& digest, const std::string& what) {
    auto value = fs_call("fileHash", fmt::format(R"({{"path":{}}})", protocol_path(local)));
    if (!value) return;
    if (*value != json_quoted(digest)) {
      mismatch(fmt::format("fileHash of {} ({}) is {}, the client computed {}", local, what, *value, digest));
      return;
    }
    ++totals_.hashes_verified;
  }

  // ---- the watch ----

  void on_watch(const std::string& stream, const StreamEvent& e) {
    switch (e.kind) {
      case StreamEvent::Kind::Paused:
        conn_->send_resumed(stream);
        return;
      case StreamEvent::Kind::Closed:
        watch_.closed = true;
        return;
      case StreamEvent::Kind::Resumed:
        mismatch("a resume on the watch stream, which the daemon produces");
        return;
      case StreamEvent::Kind::Data:
        break;
    }
    ++watch_.events;
    ++totals_.watch_events;
    std::string_view type;
    simdjson::dom::array components;
    if (e.data["type"].get(type) || e.data["path"]["components"].get(components)) {
      mismatch("a watch event without type or path: " + simdjson::minify(e.data));
      return;
    }
    std::string path;
    for (auto c : components) {
      std::string_view s;
      if (c.get(s)) continue;
      path += '/';
      path += s;
    }
    if (path == watch_.dir) {
      // The daemon reports the watched path itself after the kernel's
      // queue overflowed: changes were lost, the client should look again.
      ++totals_.overflow_notices;
      watch_.want_dirty.clear();
      watch_.want_deleted.clear();
      return;
    }
    if (!path.starts_with(watch_.dir + "/")) {
      mismatch("a watch event for a path outside the watched directory: " + path);
      return;
    }
    const std::string name = path.substr(watch_.dir.size() + 1);
    if (name.find('/') != std::string::npos) {
      mismatch("a flat watch reported a path below a child: " + path);
      return;
    }
    if (!watch_.ever.count(name)) {
      mismatch("a watch event for a name this connection never made: " + path);
      return;
    }
    if (type == "Dirty") {
      bool is_directory = false;
      if (e.data["isDirectory"].get(is_directory) == simdjson::SUCCESS && !is_directory)
        mismatch("isDirectory written as false: " + simdjson::minify(e.data));
      if (!watch_.gone_sent.count(name) && is_directory != (watch_.dirs.count(name) != 0))
        mismatch(fmt::format("Dirty for {} says isDirectory {}", name, is_directory));
      watch_.want_dirty.erase(name);
    } else if (type == "Deleted") {
      watch_.want_deleted.erase(name);
    } else {
      mismatch("a watch event of unknown type: " + simdjson::minify(e.data));
    }
  }

  // Names are registered before the call that makes or removes them is
  // sent, since the event may come before the reply.
  void will_create(const std::string& name, bool directory) {
    watch_.ever.insert(name);
    if (directory) watch_.dirs.insert(name);
    watch_.want_dirty.insert(name);
  }
  void will_remove(const std::string& name) {
    watch_.gone_sent.insert(name);
    watch_.want_dirty.erase(name);  // its creation may be reported as Deleted now
    watch_.want_deleted.insert(name);
  }

  void settle_watch() {
    try {
      conn_->run_until([this] { return watch_.want_dirty.empty() && watch_.want_deleted.empty(); }, "watch events");
    } catch (const Stuck&) {
      std::string missing;
      for (const auto& n : watch_.want_dirty) missing += " Dirty(" + n + ")";
      for (const auto& n : watch_.want_deleted) missing += " Deleted(" + n + ")";
      mismatch(fmt::format("watch events never came ({} events seen):{}", watch_.events, missing));
      watch_.want_dirty.clear();
      watch_.want_deleted.clear();
    }
  }

  // ---- operations ----

  void one_op() {
    if (model_.bytes() > kProfile.dir_bytes_cap) {
      delete_entry();
      return;
    }
    struct Choice {
      int weight;
      void (Worker::*op)();
    };
    static constexpr Choice kChoices[] = {
        {24, &Worker::write_new},     {5, &Worker::rewrite},        {3, &Worker::guarded_mismatch},
        {10, &Worker::read_back},     {8, &Worker::pipelined},      {7, &Worker::list_own},
        {5, &Worker::exec_echo},      {5, &Worker::exec_cat_input}, {4, &Worker::exec_status},
        {4, &Worker::exec_cat_file},  {2, &Worker::exec_pty_echo},  {6, &Worker::copy_file},
        {4, &Worker::copy_directory}, {3, &Worker::move_file},      {8, &Worker::delete_entry},
        {4, &Worker::settle_op},
    };
    int total = 0;
    for (const auto& c : kChoices) total += c.weight;
    int roll = static_cast<int>(uniform(0, static_cast<std::uint64_t>(total - 1)));
    for (const auto& c : kChoices) {
      if (roll < c.weight) {
        (this->*c.op)();
        return;
      }
      roll -= c.weight;
    }
  }

  void settle_op() { settle_watch(); }

  // writeFile of `size` bytes of `seed`'s content; true when the daemon
  // answered the digest the client computed (into `digest_out`). `drop`
  // ends the connection after that many items.
  bool write_file(const std::string& local, std::uint64_t seed, std::uint64_t size, const char* mode,
                  const std::optional<std::string>& expected_hash, std::string* digest_out = nullptr,
                  const DropPlan* drop = nullptr, bool expect_refusal = false) {
    Connection& c = *conn_;
    Producer producer;
    Follow stream(c, c.new_stream_id(), [&](const StreamEvent& e) {
      if (e.kind == StreamEvent::Kind::Resumed)
        ++producer.resumes;
      else if (e.kind == StreamEvent::Kind::Closed) {
        producer.closed = true;
        producer.error = std::string(e.error);
      } else if (producer.problem.empty()) {
        producer.problem = "the daemon sent data or a pause on a stream it consumes";
      }
    });
    const std::string id =
        c.call(kFs, "writeFile",
               fmt::format(R"({{"byteStream":"{}","expectedHash":{},"openMode":"{}","path":{}}})", stream.id(),
                           expected_hash ? json_quoted(*expected_hash) : "null", mode, protocol_path(local)));
    Sha1 digest;
    std::vector<std::uint8_t> chunk;
    std::uint64_t offset = 0;
    std::size_t items = 0;
    while (offset < size) {
      // Now and then an empty item, which must change nothing.
      const std::size_t n = chance(0.02) ? 0
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                                               size - offset, 1 + log_size(kProfile.max_chunk_bytes - 1)));
      chunk.resize(n);
      content_bytes(seed, offset, chunk);
      digest.update(chunk);
      c.send_data(stream.id(), json_quoted(base64(chunk)));
      offset += n;
      ++items;
      if (drop != nullptr && items == drop->after_items) drop_now(*drop);
      if (items % kItemsPerPause == 0) {
        c.send_paused(stream.id());
        const std::size_t want = items / kItemsPerPause;
        c.run_until([&] { return producer.resumes >= want || producer.closed || c.answered(id); },
                    fmt::format("the resume of a writeFile stream after {} items ({} bytes)", items, offset));
        if (producer.closed || c.answered(id)) break;
      }
      if (c.queued_bytes() > kQueuedLimit)
        c.run_until([&] { return c.queued_bytes() <= kQueuedLimit / 2; }, "the client's own writes");
    }
    if (!producer.closed) c.send_closed(stream.id());
    Reply r = c.reply(id);
    if (!producer.problem.empty()) mismatch(producer.problem);
    if (expect_refusal) {
      if (!r.failed || r.error.find("File changed on disk") == std::string::npos)
        mismatch(fmt::format("writeFile with a wrong expected hash answered {}{}", r.result, r.error));
      return false;
    }
    if (producer.closed) mismatch(fmt::format("the daemon closed a writeFile stream: {}", producer.error));
    const std::string expected = base64(digest.finish());
    if (digest_out != nullptr) *digest_out = expected;
    auto value = fs_value(r, "writeFile of " + local);
    if (!value) return false;
    if (*value != json_quoted(expected)) {
      mismatch(fmt::format("writeFile of {} ({} bytes) answered digest {}, the client computed {}", local, size, *value,
                           expected));
      return false;
    }
    totals_.bytes_written += size;
    ++totals_.hashes_verified;
    return true;
  }

  // readFile of a file whose content the client knows; `drop` ends the
  // connection after that many items.
  void read_file(const std::string& local, const FileEntry& entry, const DropPlan* drop = nullptr) {
    Connection& c = *conn_;
    ByteSink sink;
    sink.content.emplace(entry.seed, entry.size);
    const std::string sid = c.new_stream_id();
    Follow stream(c, sid, [&, sid](const StreamEvent& e) { on_bytes(sink, c, sid, e, true); });
    const std::string id =
        c.call(kFs, "readFile", fmt::format(R"({{"byteStream":"{}","path":{}}})", stream.id(), protocol_path(local)));
    if (drop != nullptr) {
      c.run_until([&] { return sink.items >= drop->after_items || sink.closed; }, "readFile items");
      drop_now(*drop);
    }
    auto value = fs_value(c.reply(id), "readFile of " + local);
    c.run_until([&] { return sink.closed; }, fmt::format("the end of the readFile stream of {}", local));
    if (!value) return;
    if (*value != "{}") mismatch("readFile answered " + *value);
    check_sink(sink, "readFile of " + local);
  }

  // A daemon-to-client byte stream's messages: items checked or kept,
  // each pause answered at once (every earlier item has been taken).
  void on_bytes(ByteSink& sink, Connection& c, const std::string& stream, const StreamEvent& e, bool fs_items) {
    switch (e.kind) {
      case StreamEvent::Kind::Data: {
        std::string_view b64;
        if (fs_items) {
          std::string_view type;
          if (e.data["type"].get(type) || type != "success" || e.data["value"].get(b64)) {
            if (sink.problem.empty()) sink.problem = "a failed item: " + simdjson::minify(e.data);
            return;
          }
        } else if (e.data.get(b64)) {
          if (sink.problem.empty()) sink.problem = "an item that is not a string: " + simdjson::minify(e.data);
          return;
        }
        sink.take(b64);
        return;
      }
      case StreamEvent::Kind::Paused:
        c.send_resumed(stream);
        return;
      case StreamEvent::Kind::Closed:
        sink.closed = true;
        sink.failed = e.failed;
        sink.error = std::string(e.error);
        return;
      case StreamEvent::Kind::Resumed:
        if (sink.problem.empty()) sink.problem = "a resume on a stream the daemon produces";
        return;
    }
  }
  void check_sink(const ByteSink& sink, const std::string& what) {
    if (!sink.problem.empty())
      mismatch(what + ": " + sink.problem);
    else if (sink.failed)
      mismatch(what + ": the stream closed with an error: " + sink.error);
    else if (sink.content && sink.received != sink.content->second)
      mismatch(fmt::format("{}: {} bytes received of {}", what, sink.received, sink.content->second));
    else if (sink.content)
      totals_.bytes_verified += sink.received;
  }

  void write_new() {
    const std::string name = new_name("f");
    FileEntry entry{rng_(), chance(0.03) ? 0 : log_size(kProfile.max_file_bytes), {}};
    will_create(name, false);
    const bool ok =
        write_file(in_dir(name), entry.seed, entry.size, chance(0.5) ? "New" : "Create", std::nullopt, &entry.digest);
    model_.files[name] = entry;  // the file exists whatever the answer
    if (!ok) return;
    read_file(in_dir(name), entry);
    expect_hash(in_dir(name), entry.digest, "after writeFile");
  }

  // A guarded rewrite with the digest of the current contents.
  void rewrite() {
    const std::string* name = pick(model_.files);
    if (name == nullptr) return write_new();
    FileEntry& entry = model_.files[*name];
    FileEntry next{rng_(), log_size(kProfile.max_file_bytes), {}};
    const bool ok = write_file(in_dir(*name), next.seed, next.size, "Existing", entry.digest, &next.digest);
    if (!ok) return;
    entry = next;
    read_file(in_dir(*name), entry);
  }

  // A guarded rewrite with a digest that does not match: refused, and the
  // file keeps its contents.
  void guarded_mismatch() {
    const std::string* name = pick(model_.files);
    if (name == nullptr) return write_new();
    const FileEntry& entry = model_.files[*name];
    std::vector<std::uint8_t> wrong(20);
    for (auto& b : wrong) b = static_cast<std::uint8_t>(rng_());
    write_file(in_dir(*name), rng_(), uniform(0, 4096), "Existing", base64(wrong), nullptr, nullptr, true);
    expect_hash(in_dir(*name), entry.digest, "after a refused writeFile");
  }

  void read_back() {
    const std::string* name = pick(model_.files);
    if (name == nullptr) return write_new();
    read_file(in_dir(*name), model_.files[*name]);
  }

  // Several calls and a read stream in flight at once, answered in any order.
  void pipelined() {
    if (model_.files.empty()) return write_new();
    Connection& c = *conn_;
    std::vector<std::pair<std::string, std::string>> hashes;  // request, name
    for (int i = 0, n = static_cast<int>(uniform(1, 5)); i < n; ++i) {
      const std::string name = *pick(model_.files);
      hashes.emplace_back(c.call(kFs, "fileHash", fmt::format(R"({{"path":{}}})", protocol_path(in_dir(name)))), name);
    }
    const std::string attributes_of = *pick(model_.files);
    const std::string attributes =
        c.call(kFs, "fileAttributes", fmt::format(R"({{"path":{}}})", protocol_path(in_dir(attributes_of))));
    const std::string listing =
        c.call(kFs, "listDirectory", fmt::format(R"({{"path":{},"withAttrs":true}})", protocol_path(dir_)));
    const std::string read_name = *pick(model_.files);
    const FileEntry& read_entry = model_.files[read_name];
    ByteSink sink;
    sink.content.emplace(read_entry.seed, read_entry.size);
    const std::string sid = c.new_stream_id();
    Follow stream(c, sid, [&, sid](const StreamEvent& e) { on_bytes(sink, c, sid, e, true); });
    const std::string read =
        c.call(kFs, "readFile",
               fmt::format(R"({{"byteStream":"{}","path":{}}})", stream.id(), protocol_path(in_dir(read_name))));
    for (const auto& [request, name] : hashes) {
      auto value = fs_value(c.reply(request), "fileHash of " + name);
      if (value && *value != json_quoted(model_.files[name].digest))
        mismatch(fmt::format("pipelined fileHash of {} is {}, the client computed {}", name, *value,
                             model_.files[name].digest));
      else if (value)
        ++totals_.hashes_verified;
    }
    if (auto value = fs_value(c.reply(attributes), "fileAttributes")) {
      simdjson::dom::element root;
      std::uint64_t length = 0;
      if (parser_.parse(*value).get(root) || root["length"].get(length) || length != model_.files[attributes_of].size)
        mismatch(fmt::format("fileAttributes of {} ({} bytes) answered {}", attributes_of,
                             model_.files[attributes_of].size, *value));
    }
    check_listing(c.reply(listing), dir_, true);
    auto value = fs_value(c.reply(read), "readFile");
    c.run_until([&] { return sink.closed; }, "the end of a pipelined readFile stream");
    if (value) check_sink(sink, "pipelined readFile of " + read_name);
  }

  void list_own() { list_check(dir_, chance(0.5)); }

  void list_check(const std::string& local, bool with_attrs) {
    Reply r = conn_->reply(conn_->call(
        kFs, "listDirectory", fmt::format(R"({{"path":{},"withAttrs":{}}})", protocol_path(local), with_attrs)));
    check_listing(r, local, with_attrs);
  }

  // A listing of the connection's directory, or of one of its
  // subdirectories, against the model.
  void check_listing(const Reply& r, const std::string& local, bool with_attrs) {
    auto value = fs_value(r, "listDirectory of " + local);
    if (!value) return;
    std::map<std::string, std::pair<bool, std::uint64_t>> expected;  // name -> directory, length
    if (local == dir_) {
      for (const auto& [name, f] : model_.files) expected[name] = {false, f.size};
      for (const auto& [name, d] : model_.dirs) expected[name] = {true, 0};
    } else {
      for (const auto& [name, f] : model_.dirs[local.substr(dir_.size() + 1)]) expected[name] = {false, f.size};
    }
    simdjson::dom::array entries;
    if (parser_.parse(*value).get(entries)) {
      mismatch("listDirectory answered " + *value);
      return;
    }
    std::map<std::string, std::pair<bool, std::uint64_t>> got;
    for (auto entry : entries) {
      std::string_view name;
      bool directory = false;
      if (entry["name"].get(name)) {
        mismatch("a listing entry without a name: " + *value);
        return;
      }
      if (entry["isDirectory"].get(directory)) directory = false;
      std::uint64_t length = 0;
      if (with_attrs && !directory && entry["attributes"]["length"].get(length)) {
        mismatch("a listing entry without attributes: " + simdjson::minify(entry));
        return;
      }
      got[std::string(name)] = {directory, with_attrs && !directory ? length : 0};
    }
    if (!with_attrs)
      for (auto& [name, e] : expected) e.second = 0;
    if (got != expected) {
      std::string text;
      for (const auto& [name, e] : expected)
        if (!got.count(name) || got[name] != e) text += fmt::format(" expected {}({},{})", name, e.first, e.second);
      for (const auto& [name, e] : got)
        if (!expected.count(name) || expected[name] != e)
          text += fmt::format(" got {}({},{})", name, e.first, e.second);
      mismatch(fmt::format("listDirectory of {} differs:{}", local, text));
    }
  }

  void copy_file() {
    const std::string* source = pick(model_.files);
    if (source == nullptr) return write_new();
    const std::string target = new_name("c");
    will_create(target, false);
    auto value = fs_call("copyFile", fmt::format(R"({{"source":{},"target":{}}})", protocol_path(in_dir(*source)),
                                                 protocol_path(in_dir(target))));
    if (!value) return;
    model_.files[target] = model_.files[*source];
    expect_hash(in_dir(target), model_.files[target].digest, "after copyFile");
  }

  void move_file() {
    const std::string* source_ptr = pick(model_.files);
    if (source_ptr == nullptr) return write_new();
    const std::string source = *source_ptr;
    const std::string target = new_name("m");
    will_remove(source);
    will_create(target, false);
    auto value = fs_call("moveFile", fmt::format(R"({{"source":{},"target":{}}})", protocol_path(in_dir(source)),
                                                 protocol_path(in_dir(target))));
    if (!value) return;
    model_.files[target] = model_.files[source];
    model_.files.erase(source);
    expect_hash(in_dir(target), model_.files[target].digest, "after moveFile");
  }

  // A subdirectory with a few files, copied whole; the copy is listed and
  // its files hashed.
  void copy_directory() {
    const std::string* existing = pick(model_.dirs);
    std::string source;
    if (existing == nullptr || chance(0.3)) {
      source = new_name("d");
      will_create(source, true);
      if (!fs_call("createDirectoryAll", fmt::format(R"({{"path":{}}})", protocol_path(in_dir(source))))) return;
      auto& files = model_.dirs[source];
      for (int i = 0, n = static_cast<int>(uniform(0, 3)); i < n; ++i) {
        const std::string name = fmt::format("part{}", i);
        FileEntry entry{rng_(), log_size(kProfile.max_file_bytes / 4), {}};
        write_file(in_dir(source + "/" + name), entry.seed, entry.size, "New", std::nullopt, &entry.digest);
        files[name] = entry;
      }
    } else {
      source = *existing;
    }
    const std::string target = new_name("d");
    will_create(target, true);
    auto value = fs_call("copyDirectory", fmt::format(R"({{"source":{},"target":{}}})", protocol_path(in_dir(source)),
                                                      protocol_path(in_dir(target))));
    if (!value) return;
    model_.dirs[target] = model_.dirs[source];
    list_check(in_dir(target), true);
    for (const auto& [name, entry] : model_.dirs[target])
      expect_hash(in_dir(target + "/" + name), entry.digest, "after copyDirectory");
  }

  void delete_entry() {
    const bool directory = !model_.dirs.empty() && (model_.files.empty() || chance(0.25));
    const std::string* picked = directory ? pick(model_.dirs) : pick(model_.files);
    if (picked == nullptr) return write_new();
    const std::string name = *picked;
    will_remove(name);
    auto value = fs_call("delete", fmt::format(R"({{"path":{}}})", protocol_path(in_dir(name))));
    if (directory)
      model_.dirs.erase(name);
    else
      model_.files.erase(name);
    if (!value) return;
    Reply r = conn_->reply(conn_->call(kFs, "fileHash", fmt::format(R"({{"path":{}}})", protocol_path(in_dir(name)))));
    if (fs_failure_type(r) != "FileNotFound")
      mismatch(fmt::format("fileHash of deleted {} answered {}{}", name, r.result, r.error));
  }

  // ---- exec ----

  struct ExecRun {
    std::string program;
    std::vector<std::string> arguments;
    bool pty = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> input;   // content written to stdin, then closed
    std::string input_text;                                         // or these bytes
    std::optional<std::pair<std::uint64_t, std::uint64_t>> output;  // content stdout must carry
    std::string output_text;                                        // or this text
    std::string error_text;
    int exit_code = 0;
  };

  void exec(const ExecRun& run, const DropPlan* drop = nullptr, bool keep_input_open = false) {
    Connection& c = *conn_;
    ByteSink out, err;
    if (run.output) out.content = run.output;
    std::vector<std::string> statuses;
    bool term_closed = false;
    Producer in, control;
    auto producer = [](Producer& p) {
      return [&p](const StreamEvent& e) {
        if (e.kind == StreamEvent::Kind::Resumed)
          ++p.resumes;
        else if (e.kind == StreamEvent::Kind::Closed) {
          p.closed = true;
          p.error = std::string(e.error);
        } else if (p.problem.empty()) {
          p.problem = "the daemon sent data or a pause on a stream it consumes";
        }
      };
    };
    const std::string out_id = c.new_stream_id(), err_id = c.new_stream_id(), term_id = c.new_stream_id();
    Follow in_stream(c, c.new_stream_id(), producer(in));
    Follow control_stream(c, c.new_stream_id(), producer(control));
    Follow out_stream(c, out_id, [&](const StreamEvent& e) { on_bytes(out, c, out_id, e, false); });
    Follow err_stream(c, err_id, [&](const StreamEvent& e) { on_bytes(err, c, err_id, e, false); });
    Follow term_stream(c, term_id, [&](const StreamEvent& e) {
      if (e.kind == StreamEvent::Kind::Data)
        statuses.push_back(simdjson::minify(e.data));
      else if (e.kind == StreamEvent::Kind::Paused)
        c.send_resumed(term_id);
      else if (e.kind == StreamEvent::Kind::Closed)
        term_closed = true;
      else if (control.problem.empty())
        control.problem = "a resume on the termination stream";
    });
    std::string arguments = "[";
    for (const auto& a : run.arguments) arguments += (arguments.size() > 1 ? "," : "") + json_quoted(a);
    arguments += "]";
    const std::string id = c.call(
        kExec, "exec",
        fmt::format(R"({{"arguments":{},"control":"{}","environment":{{}},"executablePath":{},"pty":{},"stderr":"{}",)"
                    R"("stdin":"{}","stdout":"{}","termination":"{}","workingDirectoryPath":{}}})",
                    arguments, control_stream.id(), json_quoted(run.program),
                    run.pty ? R"({"cols":80,"echo":false,"rows":24})" : "null", err_stream.id(), in_stream.id(),
                    out_stream.id(), term_stream.id(), json_quoted(dir_)));
    Reply r = c.reply(id);
    std::int64_t pid = 0;
    if (r.failed || parser_.parse(r.result).get(pid) || pid <= 0) {
      mismatch(fmt::format("exec of {} answered {}{}", run.program, r.result, r.error));
      return;
    }
    const std::uint64_t input_size = run.input ? run.input->second : run.input_text.size();
    {
      std::vector<std::uint8_t> chunk;
      std::uint64_t offset = 0;
      std::size_t items = 0;
      while (offset < input_size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_size - offset, uniform(1, 16384)));
        chunk.resize(n);
        if (run.input)
          content_bytes(run.input->first, offset, chunk);
        else
          std::memcpy(chunk.data(), run.input_text.data() + offset, n);
        c.send_data(in_stream.id(), json_quoted(base64(chunk)));
        offset += n;
        ++items;
        if (items % kItemsPerPause == 0) {
          c.send_paused(in_stream.id());
          const std::size_t want = items / kItemsPerPause;
          c.run_until([&] { return in.resumes >= want || in.closed; }, "the resume of a child's input stream");
        }
        if (drop != nullptr && items >= drop->after_items) break;
      }
    }
    if (drop != nullptr) {
      // A child that echoes its input: some of it has come back; one with
      // endless output: that many items.
      if (input_size > 0)
        c.run_until([&] { return out.received > 0 || out.closed; }, "a child's output");
      else
        c.run_until([&] { return out.items >= drop->after_items || out.closed; }, "a child's output");
      drop_now(*drop);
    }
    if (!keep_input_open) c.send_closed(in_stream.id());
    c.run_until([&] { return out.closed && err.closed && term_closed; },
                fmt::format("the end of {} {}", run.program, fmt::join(run.arguments, " ")));
    c.send_closed(control_stream.id());
    const std::string what =
        fmt::format("exec {} {}{}", run.program, fmt::join(run.arguments, " "), run.pty ? " (pty)" : "");
    if (!in.problem.empty() || !control.problem.empty()) mismatch(what + ": " + in.problem + control.problem);
    check_sink(out, what + " stdout");
    check_sink(err, what + " stderr");
    if (!run.output && out.text != run.output_text)
      mismatch(fmt::format("{}: stdout {}, expected {}", what, json_quoted(out.text), json_quoted(run.output_text)));
    if (err.text != run.error_text)
      mismatch(fmt::format("{}: stderr {}, expected {}", what, json_quoted(err.text), json_quoted(run.error_text)));
    const std::string status = fmt::format(R"({{"exitCode":{}}})", run.exit_code);
    if (statuses.size() != 1 || statuses[0] != status)
      mismatch(fmt::format("{}: termination carried [{}], expected {}", what, fmt::join(statuses, ","), status));
  }

  void exec_echo() {
    const std::string t = token();
    exec(ExecRun{"/bin/echo", {t}, false, {}, {}, {}, t + "\n", "", 0});
  }
  void exec_pty_echo() {
    const std::string t = token();
    exec(ExecRun{"/bin/echo", {t}, true, {}, {}, {}, t + "\r\n", "", 0});
  }
  void exec_status() {
    const std::string t = token();
    const int status = static_cast<int>(uniform(0, 125));
    exec(ExecRun{"/bin/sh",
                 {"-c", R"(printf %s "$1" >&2; exit "$2")", "sh", t, std::to_string(status)},
                 false,
                 {},
                 {},
                 {},
                 "",
                 t,
                 status});
  }
  void exec_cat_input() {
    const std::pair<std::uint64_t, std::uint64_t> input{rng_(), log_size(kProfile.max_file_bytes / 8)};
    exec(ExecRun{"/bin/cat", {}, false, input, {}, input, "", "", 0});
  }
  void exec_cat_file() {
    const std::string* name = pick(model_.files);
    if (name == nullptr) return write_new();
    const FileEntry& entry = model_.files[*name];
    exec(ExecRun{"/bin/cat", {"--", *name}, false, {}, {}, std::pair{entry.seed, entry.size}, "", "", 0});
  }

  // ---- drops ----

  void drop_now(const DropPlan& plan) {
    ++totals_.drops;
    ++totals_.drops_by_mode[static_cast<int>(plan.mode)];
    switch (plan.mode) {
      case DropMode::Reset:
        conn_->reset();
        break;
      case DropMode::CloseHandshake:
        if (!conn_->close_handshake()) {
          ++totals_.close_unanswered;
          totals_.note(
              fmt::format("connection {}: a close handshake in the middle of a stream was not answered", label()));
        }
        break;
      case DropMode::StallThenClose:
        conn_->stall_then_close(std::chrono::milliseconds(uniform(500, 3000)));
        break;
    }
    totals_.abandoned_calls += conn_->outstanding();
    throw Dropped{};
  }

  // Ends the connection in the middle of one of its streams.
  void drop_mid_stream() {
    const DropPlan plan{static_cast<DropMode>(uniform(0, 2)), uniform(1, 40)};
    const auto stream = uniform(0, 4);
    ++totals_.drops_by_stream[stream];
    switch (stream) {
      case 0: {  // a write under way
        const std::string name = new_name("f");
        will_create(name, false);
        write_file(in_dir(name), rng_(), std::uint64_t{64} << 20, "New", std::nullopt, nullptr, &plan);
        break;
      }
      case 1: {  // a read under way: a file of at least that many chunks
        const std::string name = new_name("f");
        FileEntry entry{rng_(), (plan.after_items + 8) * 8192 + uniform(0, 8191), {}};
        will_create(name, false);
        if (!write_file(in_dir(name), entry.seed, entry.size, "New", std::nullopt, &entry.digest)) return;
        model_.files[name] = entry;
        read_file(in_dir(name), entry, &plan);
        break;
      }
      case 2:  // a child that reads its input, which is never closed
        exec(ExecRun{"/bin/cat", {}, false, std::pair{rng_(), std::uint64_t{1} << 20}, {}, {}, "", "", 0}, &plan, true);
        break;
      case 3: {  // the same under a pseudo-terminal: lines of text (control bytes would signal the child)
        std::string lines;
        while (lines.size() < (64u << 10)) lines += token() + "\n";
        exec(ExecRun{"/bin/cat", {}, true, {}, lines, {}, "", "", 0}, &plan, true);
        break;
      }
      default:  // a child with endless output
        exec(ExecRun{"/bin/cat", {"/dev/zero"}, false, {}, {}, {}, "", "", 0}, &plan, true);
        break;
    }
    // Every plan drops before its stream ends; getting here means it ended early.
    mismatch("a stream ended before the connection could be dropped in its middle");
  }

  const int index_;
  Shared& shared_;
  Totals& totals_;
  std::mt19937_64 rng_;
  int generation_ = 0;
  int names_ = 0;
  std::string dir_;
  std::unique_ptr<Connection> conn_;
  Model model_;
  WatchBook watch_;
  simdjson::dom::parser parser_;
};

// ---- the run ----

int threads_but_watch(const ProcessSample& s) {
  // The blocking pool's stall watch starts with the first burst that finds
  // every pool thread busy and stays for the daemon's life.
  auto it = s.thread_names.find("mox-pool-watch");
  return s.threads - (it == s.thread_names.end() ? 0 : it->second);
}

// A sample that the next one, a moment later, repeats: the daemon at rest.
ProcessSample settled_sample(pid_t pid) {
  ProcessSample last = sample_process(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    ProcessSample next = sample_process(pid);
    if (next.descriptors == last.descriptors && next.threads == last.threads) return next;
    last = next;
  }
  return last;
}

struct Row {
  double seconds = 0;
  std::uint64_t made = 0, answered = 0, written = 0, verified = 0, mismatches = 0, drops = 0;
  int live = 0;
  ProcessSample daemon;
  std::size_t children = 0;
};

Row take_row(double seconds, Totals& t, pid_t pid) {
  Row r;
  r.seconds = seconds;
  r.made = t.calls.made;
  r.answered = t.calls.answered;
  r.written = t.bytes_written;
  r.verified = t.bytes_verified;
  r.mismatches = t.mismatches;
  r.drops = t.drops;
  r.live = t.live;
  r.daemon = sample_process(pid);
  r.children = children_of(pid).size();
  return r;
}

void print_row(const Row& r) {
  std::printf("%6.0f s %10llu %10llu %11.1f %11.1f %6llu %6llu %5d %9.1f %6d %6d %6zu\n", r.seconds,
              static_cast<unsigned long long>(r.made), static_cast<unsigned long long>(r.answered),
              r.written / 1048576.0, r.verified / 1048576.0, static_cast<unsigned long long>(r.mismatches),
              static_cast<unsigned long long>(r.drops), r.live, r.daemon.rss_kb / 1024.0, r.daemon.descriptors,
              r.daemon.threads, r.children);
  std::fflush(stdout);
}

std::string describe(const ProcessSample& s) {
  std::string names;
  for (const auto& [name, n] : s.thread_names) names += fmt::format(" {}x{}", n, name);
  return fmt::format("{} descriptors, {} threads ({})", s.descriptors, s.threads, names);
}

// Lines of the daemon's log at `level`, counted by their text with
// numbers, addresses and paths left out, most frequent first.
std::vector<std::pair<int, std::string>> log_lines(const std::string& log, std::string_view level) {
  std::map<std::string, int> counts;
  std::istringstream in(log);
  const std::string tag = fmt::format(" {} ", level);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(tag);
    const auto close = line.find("] ");
    if (at == std::string::npos || close == std::string::npos || at > close) continue;
    std::string key = line.substr(at + 1, 80);
    for (char& c : key)
      if (c >= '0' && c <= '9') c = '#';
    ++counts[key];
  }
  std::vector<std::pair<int, std::string>> out;
  for (auto& [text, n] : counts) out.emplace_back(n, text);
  std::sort(out.rbegin(), out.rend());
  return out;
}

TEST(Soak, HundredConnectionsOfMixedLoad) {
  const std::uint64_t seconds = env_number("MOX_SOAK_SECONDS", 120);
  Shared shared;
  shared.seed = env_number("MOX_SOAK_SEED", std::random_device{}());
  TempDir root;
  shared.root = fs::canonical(root.path());
  shared.port = testing::free_port();
  auto options = Daemon::serving(shared.port);
  options.env["MOX_LOG"] = "warn";
  Daemon daemon(std::move(options));
  ASSERT_TRUE(testing::wait_for_port(shared.port));
  const pid_t pid = daemon.pid();
  const ProcessSample idle = settled_sample(pid);
  Totals& totals = shared.totals;

  std::printf(
      "soak: %d connections for %llu s (%s profile: files up to %llu KiB, %lld ms between operations), "
      "seed %llu (MOX_SOAK_SEED)\n",
      kConnections, static_cast<unsigned long long>(seconds), kProfile.name,
      static_cast<unsigned long long>(kProfile.max_file_bytes >> 10), static_cast<long long>(kProfile.think.count()),
      static_cast<unsigned long long>(shared.seed));
  std::printf("daemon %d idle: %s\n", pid, describe(idle).c_str());
  std::printf("%8s %10s %10s %11s %11s %6s %6s %5s %9s %6s %6s %6s\n", "time", "calls", "answered", "MiB written",
              "MiB checked", "mism.", "drops", "live", "RSS MiB", "fds", "thr.", "child");

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) workers.push_back(std::make_unique<Worker>(i, shared));
  const auto start = Clock::now();
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });

  // Every second a sample; a row every `interval`; a round of drops every
  // kDropRound.
  const std::uint64_t interval = std::max<std::uint64_t>(10, seconds / 20 / 10 * 10);
  std::mt19937_64 churn(shared.seed);
  std::vector<Row> rows;
  std::uint64_t max_fds = 0, max_threads = 0;
  for (std::uint64_t tick = 1; tick <= seconds; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::seconds(tick));
    const ProcessSample s = sample_process(pid);
    max_fds = std::max<std::uint64_t>(max_fds, s.descriptors);
    max_threads = std::max<std::uint64_t>(max_threads, s.threads);
    if (tick % std::chrono::duration_cast<std::chrono::seconds>(kDropRound).count() == 0 && tick < seconds) {
      std::vector<int> order(kConnections);
      for (int i = 0; i < kConnections; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), churn);
      for (int i = 0; i < kDropPerRound; ++i) shared.drop_next[order[i]] = true;
    }
    if (tick % interval == 0 || tick == seconds) {
      rows.push_back(take_row(static_cast<double>(tick), totals, pid));
      print_row(rows.back());
    }
  }
  shared.stop = true;
  for (auto& t : threads) t.join();
  const double load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rows.push_back(take_row(load_seconds, totals, pid));
  std::printf("load over (every connection finished its last operation and closed):\n");
  print_row(rows.back());

  // RSS from the end of the first minute (or the first row) to the end.
  const Row* minute = &rows.front();
  for (const auto& r : rows)
    if (r.seconds >= 60) {
      minute = &r;
      break;
    }
  const Row& last = rows.back();
  std::printf(
      "RSS from %.0f s to the end: %.1f -> %.1f MiB (%+.1f MiB, %+.1f%%); peaks: %llu fds, %llu threads\n",
      minute->seconds, minute->daemon.rss_kb / 1024.0, last.daemon.rss_kb / 1024.0,
      (last.daemon.rss_kb - minute->daemon.rss_kb) / 1024.0,
      minute->daemon.rss_kb > 0 ? 100.0 * (last.daemon.rss_kb - minute->daemon.rss_kb) / minute->daemon.rss_kb : 0.0,
      static_cast<unsigned long long>(max_fds), static_cast<unsigned long long>(max_threads));

  // Back at rest: the pool retires idle threads after 10 s, children end
  // once their streams are gone.
  const auto rest_deadline = Clock::now() + kProfile.deadline;
  ProcessSample rest = sample_process(pid);
  std::vector<ChildProcess> children = children_of(pid);
  while (Clock::now() < rest_deadline && rest.rss_kb >= 0 &&
         (rest.descriptors != idle.descriptors || threads_but_watch(rest) != threads_but_watch(idle) ||
          !children.empty())) {
    std::this_thread::sleep_for(500ms);
    rest = sample_process(pid);
    children = children_of(pid);
  }
  std::printf("daemon at rest %.0f s after the load: %s, %zu children\n",
              std::chrono::duration<double>(Clock::now() - start).count() - load_seconds, describe(rest).c_str(),
              children.size());

  std::printf(
      "%llu operations on %llu connections, %llu dropped mid-stream (%llu calls abandoned with them); "
      "%llu calls made, %llu answered; %.1f MiB written, %.1f MiB read back and compared, %llu digests "
      "compared; %llu watch events, %llu overflow notices; slowest answer %lld ms\n",
      static_cast<unsigned long long>(totals.ops.load()), static_cast<unsigned long long>(totals.connections.load()),
      static_cast<unsigned long long>(totals.drops.load()),
      static_cast<unsigned long long>(totals.abandoned_calls.load()),
      static_cast<unsigned long long>(totals.calls.made.load()),
      static_cast<unsigned long long>(totals.calls.answered.load()), totals.bytes_written / 1048576.0,
      totals.bytes_verified / 1048576.0, static_cast<unsigned long long>(totals.hashes_verified.load()),
      static_cast<unsigned long long>(totals.watch_events.load()),
      static_cast<unsigned long long>(totals.overflow_notices.load()),
      static_cast<long long>(totals.slowest_reply_ms.load()));

  std::printf("drops by kind:");
  for (int m = 0; m < 3; ++m)
    std::printf(" %s %llu;", drop_mode_name(static_cast<DropMode>(m)),
                static_cast<unsigned long long>(totals.drops_by_mode[m].load()));
  std::printf(
      " in the middle of: a write %llu, a read %llu, a child's input %llu, a terminal's input %llu, a child's "
      "endless output %llu\n",
      static_cast<unsigned long long>(totals.drops_by_stream[0].load()),
      static_cast<unsigned long long>(totals.drops_by_stream[1].load()),
      static_cast<unsigned long long>(totals.drops_by_stream[2].load()),
      static_cast<unsigned long long>(totals.drops_by_stream[3].load()),
      static_cast<unsigned long long>(totals.drops_by_stream[4].load()));

  std::string faults;
  for (const auto& d : totals.details) faults += "  " + d + "\n";
  EXPECT_EQ(totals.mismatches, 0u) << faults;
  EXPECT_EQ(totals.unanswered, 0u) << faults;
  EXPECT_EQ(totals.stuck, 0u) << faults;
  EXPECT_EQ(totals.lost, 0u) << faults;
  EXPECT_EQ(totals.connect_failures, 0u) << faults;
  EXPECT_EQ(totals.close_unanswered, 0u) << faults;
  EXPECT_EQ(totals.stray, 0u) << "messages for no stream or call of this client";
  EXPECT_GT(totals.drops, 0u);
  EXPECT_GT(totals.bytes_verified, 0u);

  if (rest.rss_kb < 0) {
    const auto status = daemon.wait(std::chrono::seconds(1));
    const std::string out = daemon.out(), err = daemon.err();
    FAIL() << "the daemon is gone (exit status " << (status ? std::to_string(*status) : "?") << ")\nits output ends:\n"
           << out.substr(out.size() > 8000 ? out.size() - 8000 : 0) << "\nits error output begins:\n"
           << err.substr(0, 24000);
  }
  EXPECT_EQ(rest.descriptors, idle.descriptors) << "idle: " << describe(idle) << "\nnow:  " << describe(rest) << "\n"
                                                << fmt::format("{}", fmt::join(descriptor_targets(pid), "\n"));
  EXPECT_EQ(threads_but_watch(rest), threads_but_watch(idle))
      << "idle: " << describe(idle) << "\nnow:  " << describe(rest);
  std::string left;
  for (const auto& c : children) left += fmt::format("  {} {} {}\n", c.pid, c.state, c.command);
  EXPECT_TRUE(children.empty()) << "children of the daemon after the load:\n" << left;

  daemon.close_stdin();
  const auto status = daemon.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, std::optional<int>(0)) << "the daemon's exit after the load";
  const std::string out = daemon.out();
  const std::string err = daemon.err();
  for (const char* level : {"ERROR", "WARN"}) {
    const auto lines = log_lines(out, level);
    int total = 0;
    for (const auto& [n, text] : lines) total += n;
    std::printf("daemon log, %s: %d lines\n", level, total);
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
      std::printf("  %6d  %s\n", lines[i].first, lines[i].second.c_str());
  }
  EXPECT_EQ(out.find("server::logs]"), std::string::npos) << "a fatal error in the daemon:\n" << out.substr(0, 8000);
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err.substr(0, 16000);
  std::fflush(stdout);
}

}  // namespace
}  // namespace mox::soak
