// File watching through one connection to the daemon (watchRecursively,
// every StreamPaused answered at once, as a client keeping to the
// Pause/Resume convention), beside `inotifywait -m -r` on the same tree in
// the same run:
//   a burst of 10,000 new files in a watched tree, and one of 1,000 new
//     directories with 10 files each: how many created paths were seen, how
//     long after the last creation the last one arrived, and the latency of
//     each path from creation to arrival (p50, p99);
//   single-event latency: one file at a time, waiting for it to arrive;
//   a recursive watch of a tree of 50,000 directories: time to subscribe
//     (inotifywait: until "Watches established.") and memory.
// Sizes: MOX_BENCH_WATCH_FILES (10000), MOX_BENCH_WATCH_DIRS (1000),
// MOX_BENCH_WATCH_TREE_DIRS (50000).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "bench_util.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mox::testing::WsClient;

constexpr auto kSettle = std::chrono::seconds(10);  // give up waiting this long after the last creation
constexpr int kSingleEvents = 200;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Resident memory of a process in MB.
double rss_mb(pid_t pid) {
  std::string status("/proc/");
  status += std::to_string(pid);
  status += "/status";
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// A name made of one letter and a number ("f12").
std::string named(char prefix, std::size_t number) {
  std::string out(1, prefix);
  out += std::to_string(number);
  return out;
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

enum Who { kDaemon = 0, kAnchor = 1 };

// Every path the benchmark creates, when it was created and when each
// watcher first reported it. Fed by the two reader threads.
class Tracker {
 public:
  std::size_t expect(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::size_t slot = created_.size();
    index_.emplace(path, slot);
    created_.push_back(0);
    seen_[0].push_back(0);
    seen_[1].push_back(0);
    return slot;
  }
  void created(std::size_t slot, std::int64_t at) {
    std::lock_guard lock(mutex_);
    created_[slot] = at;
  }
  void seen(Who who, const std::string& path, std::int64_t at) {
    std::lock_guard lock(mutex_);
    ++reports_[who];
    auto it = index_.find(path);
    if (it == index_.end() || seen_[who][it->second] != 0) return;
    seen_[who][it->second] = at;
    ++count_[who];
    wake_.notify_all();
  }
  // Waits until both have seen `total` paths or `until` passes.
  void wait_for(std::size_t total, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return count_[0] >= total && count_[1] >= total; });
  }
  // Waits until both have seen the path of `slot` or `until` passes.
  void wait_slot(std::size_t slot, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return seen_[0][slot] != 0 && seen_[1][slot] != 0; });
  }
  std::size_t reports(Who who) {
    std::lock_guard lock(mutex_);
    return reports_[who];
  }

  struct Phase {
    std::size_t seen = 0;
    double last_after_ms = 0;  // last arrival after the last creation
    double p50_ms = 0;
    double p99_ms = 0;
  };
  // Figures over slots [from, to).
  Phase phase(Who who, std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex_);
    Phase out;
    std::vector<double> latencies;
    std::int64_t last_created = 0;
    std::int64_t last_seen = 0;
    for (std::size_t i = from; i < to; ++i) {
      last_created = std::max(last_created, created_[i]);
      if (seen_[who][i] == 0) continue;
      ++out.seen;
      last_seen = std::max(last_seen, seen_[who][i]);
      latencies.push_back(static_cast<double>(seen_[who][i] - created_[i]) / 1e6);
    }
    if (latencies.empty()) return out;
    std::sort(latencies.begin(), latencies.end());
    out.p50_ms = latencies[latencies.size() / 2];
    out.p99_ms = latencies[latencies.size() * 99 / 100];
    out.last_after_ms = static_cast<double>(last_seen - last_created) / 1e6;
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::int64_t> created_;
  std::vector<std::int64_t> seen_[2];
  std::size_t count_[2] = {0, 0};
  std::size_t reports_[2] = {0, 0};
};

// inotifywait as a child with its standard output and error on pipes.
struct Anchor {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Anchor start_inotifywait(const fs::path& dir, const std::vector<std::string>& events) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
  // Line-buffered output, so each event leaves as soon as it is printed.
  std::vector<std::string> args{"stdbuf", "-oL", "inotifywait", "-m", "-r", "--format", "%w%f"};
  for (const auto& e : events) {
    args.push_back("-e");
    args.push_back(e);
  }
  args.push_back(dir.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Anchor{pid, out[0], err[0]};
}

// Reads the anchor's standard error until it has set up its watches.
bool wait_established(const Anchor& anchor) {
  std::string text;
  char buffer[4096];
  while (text.find("Watches established.") == std::string::npos) {
    const ssize_t n = ::read(anchor.err, buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "inotifywait: %s\n", text.c_str());
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void stop(Anchor& anchor) {
  ::kill(anchor.pid, SIGTERM);
  ::waitpid(anchor.pid, nullptr, 0);
  ::close(anchor.out);
  ::close(anchor.err);
}

// The anchor's reader: one created path per line.
void read_anchor(int fd, Tracker* tracker) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    const std::int64_t at = now_ns();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      tracker->seen(kAnchor, pending.substr(start, end - start), at);
    }
    pending.erase(0, start);
  }
}

// The daemon's reader: every item of the watch stream, pauses answered.
void read_daemon(WsClient* client, const std::string* stream, Tracker* tracker) {
  simdjson::dom::parser parser;
  try {
    for (;;) {
      mox::testing::Frame frame = client->read();
      if (frame.kind == "stream_paused") {
        client->send_stream_resumed(*stream);
        continue;
      }
      if (frame.kind != "stream_data") continue;
      const std::int64_t at = now_ns();
      simdjson::dom::element item = parser.parse(frame.value).value();
      std::string path;
      for (auto component : simdjson::dom::array(item["path"]["components"])) {
        path += '/';
        path += std::string_view(component);
      }
      tracker->seen(kDaemon, path, at);
    }
  } catch (const std::exception&) {
    // the daemon went away at the end of the run
  }
}

void row(const char* what, double value, const char* unit, const char* anchor_name, double anchor) {
  if (anchor != 0) {
    std::printf("%-40s %10.2f %-6s %-26s %10.2f %7.2f\n", what, value, unit, anchor_name, anchor, value / anchor);
  } else {
    std::printf("%-40s %10.2f %-6s %-26s %10s %7s\n", what, value, unit, anchor_name, "-", "-");
  }
}

std::string subscribe(WsClient& client, const fs::path& dir, const std::string& stream) {
  auto reply =
      client.call_and_wait("tolva.api.WatchApi", "watchRecursively",
                           "{\"path\":" + mox::testing::json_path(dir.string()) + ",\"stream\":\"" + stream + "\"}");
  if (reply.kind != "call_result") {
    std::fprintf(stderr, "watchRecursively failed: %s\n", reply.text.c_str());
    std::exit(2);
  }
  return reply.value;
}

}  // namespace

int main() {
  const std::size_t files = env_size("MOX_BENCH_WATCH_FILES", 10000);
  const std::size_t dirs = env_size("MOX_BENCH_WATCH_DIRS", 1000);
  const std::size_t tree_dirs = env_size("MOX_BENCH_WATCH_TREE_DIRS", 50000);

  mox::testing::TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  const fs::path tree = base / "tree";
  make_dir(tree.string());
  constexpr std::size_t kSpread = 10;  // the files go into ten existing directories
  for (std::size_t d = 0; d < kSpread; ++d) make_dir((tree / named('d', d)).string());

  mox::bench::Served served = mox::bench::serve("error");
  if (!served.daemon) return 1;
  const std::uint16_t port = served.port;
  mox::testing::Daemon& daemon = *served.daemon;
  WsClient client(port, WsClient::Options{{}, std::chrono::seconds(120)});
  client.read();  // greeting
  const std::string stream = "bench-watch";
  subscribe(client, tree, stream);

  Anchor anchor = start_inotifywait(tree, {"create", "moved_to"});
  if (!wait_established(anchor)) return 1;

  Tracker tracker;
  std::thread daemon_reader(read_daemon, &client, &stream, &tracker);
  std::thread anchor_reader(read_anchor, anchor.out, &tracker);
  const double rss_start = rss_mb(daemon.pid());

  // Burst of files.
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files; ++i) paths.push_back((tree / named('d', i % kSpread) / named('f', i)).string());
  const std::size_t files_from = 0;
  for (const auto& p : paths) tracker.expect(p);
  for (std::size_t i = 0; i < files; ++i) {
    tracker.created(files_from + i, now_ns());
    touch(paths[i]);
  }
  tracker.wait_for(files, Clock::now() + kSettle);
  const auto files_daemon = tracker.phase(kDaemon, files_from, files);
  const auto files_anchor = tracker.phase(kAnchor, files_from, files);
  const std::size_t files_reports_daemon = tracker.reports(kDaemon);
  const std::size_t files_reports_anchor = tracker.reports(kAnchor);

  // Burst of directories, each with files made at once.
  const std::size_t dirs_from = files;
  std::vector<std::size_t> dir_slots;
  std::vector<std::vector<std::pair<std::size_t, std::string>>> dir_files(dirs);
  std::vector<std::string> dir_paths;
  for (std::size_t j = 0; j < dirs; ++j) {
    dir_paths.push_back((tree / named('n', j)).string());
    dir_slots.push_back(tracker.expect(dir_paths.back()));
    for (int k = 0; k < 10; ++k) {
      std::string p = dir_paths.back();
      p += '/';
      p += named('g', static_cast<std::size_t>(k));
      dir_files[j].emplace_back(tracker.expect(p), p);
    }
  }
  for (std::size_t j = 0; j < dirs; ++j) {
    tracker.created(dir_slots[j], now_ns());
    make_dir(dir_paths[j]);
    for (auto& [slot, p] : dir_files[j]) {
      tracker.created(slot, now_ns());
      touch(p);
    }
  }
  const std::size_t dirs_to = dirs_from + dirs * 11;
  tracker.wait_for(dirs_to, Clock::now() + kSettle);
  const auto dirs_daemon = tracker.phase(kDaemon, dirs_from, dirs_to);
  const auto dirs_anchor = tracker.phase(kAnchor, dirs_from, dirs_to);
  const double rss_bursts = rss_mb(daemon.pid());

  // Single events: one file at a time, the next once both have seen it.
  const std::size_t single_from = dirs_to;
  for (int i = 0; i < kSingleEvents; ++i) {
    const std::string p = (tree / named('s', i)).string();
    const std::size_t slot = tracker.expect(p);
    tracker.created(slot, now_ns());
    touch(p);
    tracker.wait_slot(slot, Clock::now() + std::chrono::seconds(2));
  }
  const auto single_daemon = tracker.phase(kDaemon, single_from, single_from + kSingleEvents);
  const auto single_anchor = tracker.phase(kAnchor, single_from, single_from + kSingleEvents);
  stop(anchor);
  anchor_reader.join();

  // A recursive watch of a large tree, on a second connection.
  const fs::path big = base / "big";
  make_dir(big.string());
  const std::size_t per_level = 1000;
  for (std::size_t i = 0; i < tree_dirs; ++i) {
    const fs::path top = big / named('t', i / per_level);
    if (i % per_level == 0) make_dir(top.string());
    make_dir((top / named('d', i % per_level)).string());
  }
  WsClient second(port, WsClient::Options{{}, std::chrono::seconds(120)});
  second.read();
  const double rss_before_tree = rss_mb(daemon.pid());
  auto t0 = Clock::now();
  subscribe(second, big, "bench-big");
  const double subscribe_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss_after_tree = rss_mb(daemon.pid());
  t0 = Clock::now();
  Anchor big_anchor = start_inotifywait(big, {"create"});
  if (!wait_established(big_anchor)) return 1;
  const double anchor_subscribe_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double anchor_rss = rss_mb(big_anchor.pid);
  stop(big_anchor);

  std::printf("%-40s %10s %-6s %-26s %10s %7s\n", "measure", "value", "unit", "anchor (same run)", "anchor", "ratio");
  const double nf = static_cast<double>(files);
  const double nd = static_cast<double>(dirs * 11);
  row("files burst: created paths seen", 100.0 * files_daemon.seen / nf, "%", "inotifywait -m -r",
      100.0 * files_anchor.seen / nf);
  row("files burst: items / lines received", static_cast<double>(files_reports_daemon), "count", "inotifywait -m -r",
      static_cast<double>(files_reports_anchor));
  row("files burst: last seen after last create", files_daemon.last_after_ms, "ms", "inotifywait -m -r",
      files_anchor.last_after_ms);
  row("files burst: latency p50", files_daemon.p50_ms, "ms", "inotifywait -m -r", files_anchor.p50_ms);
  row("files burst: latency p99", files_daemon.p99_ms, "ms", "inotifywait -m -r", files_anchor.p99_ms);
  row("dirs burst: created paths seen", 100.0 * dirs_daemon.seen / nd, "%", "inotifywait -m -r",
      100.0 * dirs_anchor.seen / nd);
  row("dirs burst: last seen after last create", dirs_daemon.last_after_ms, "ms", "inotifywait -m -r",
      dirs_anchor.last_after_ms);
  row("dirs burst: latency p50", dirs_daemon.p50_ms, "ms", "inotifywait -m -r", dirs_anchor.p50_ms);
  row("dirs burst: latency p99", dirs_daemon.p99_ms, "ms", "inotifywait -m -r", dirs_anchor.p99_ms);
  row("single event: latency p50", single_daemon.p50_ms * 1000, "us", "inotifywait -m -r", single_anchor.p50_ms * 1000);
  row("single event: latency p99", single_daemon.p99_ms * 1000, "us", "inotifywait -m -r", single_anchor.p99_ms * 1000);
  row("daemon RSS after both bursts", rss_bursts, "MB", "daemon RSS before", rss_start);
  char what[64];
  std::snprintf(what, sizeof what, "%zu dirs: time to subscribe", tree_dirs);
  row(what, subscribe_s, "s", "inotifywait established", anchor_subscribe_s);
  std::snprintf(what, sizeof what, "%zu dirs: daemon RSS after", tree_dirs);
  row(what, rss_after_tree, "MB", "daemon RSS before", rss_before_tree);
  std::snprintf(what, sizeof what, "%zu dirs: daemon RSS growth", tree_dirs);
  row(what, rss_after_tree - rss_before_tree, "MB", "inotifywait RSS", anchor_rss);

  // Ends the daemon; the reader's blocked read then fails and it returns.
  daemon.signal(SIGKILL);
  daemon_reader.join();
  return 0;
}
