// The daemon's memory, read from /proc while it serves, each figure beside
// its goal:
//   idle connections: the resident size before, with N connections open
//     (each past its handshake and greeting) and after they closed, ten
//     cycles; the cost per connection against 32 KiB and what the ten
//     cycles left behind against 2 MiB;
//   a listing's peak: listDirectory with attributes of a large directory;
//     the peak's growth during the call against 1.5 times the reply's size;
//   sustained streaming: many slow readers of one file for minutes, the
//     resident size sampled every 5 s; its growth after the first minute
//     against 64 MiB.
// Sizes: MOX_BENCH_CONNECTIONS (default 1000), MOX_BENCH_LIST_FILES
// (1000000), MOX_BENCH_READERS (200), MOX_BENCH_READER_FILE_MB (64),
// MOX_BENCH_READER_PAUSE_MS (20), MOX_BENCH_STREAM_SECONDS (300).
// MOX_BENCH_MEMORY_SKIP: a comma list of sections to leave out
// (connections, listing, streaming).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "lean_client.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mox::bench::env_size;
using mox::bench::open_fds;
using mox::bench::process_memory;
using mox::testing::WsClient;

constexpr int kCycles = 10;
constexpr double kConnectionGoalKib = 32;
constexpr double kCyclesGoalKib = 2048;
constexpr double kListingGoalRatio = 1.5;
constexpr double kStreamingGoalKib = 65536;

void goal_row(const char* what, double value, const char* unit, double goal) {
  std::printf("  %-44s %12.1f %-6s goal %10.1f  ratio %6.2f\n", what, value, unit, goal, value / goal);
}

bool skipped(const char* section) {
  const char* skip = std::getenv("MOX_BENCH_MEMORY_SKIP");
  return skip != nullptr && std::string_view(skip).find(section) != std::string_view::npos;
}

// Waits until `pid` holds no more descriptors than `fds` and its resident
// size has stayed put for half a second (the daemon hands freed memory back
// a little after its connections end), up to `deadline`; false at the
// deadline.
bool settle(pid_t pid, std::size_t fds, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  std::size_t last_rss = 0;
  int steady = 0;
  while (Clock::now() < end) {
    const std::size_t rss = process_memory(pid).rss_kib;
    steady = open_fds(pid) <= fds && rss == last_rss ? steady + 1 : 0;
    if (steady == 5) return true;
    last_rss = rss;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void idle_connections(pid_t pid, std::uint16_t port, std::size_t n) {
  std::printf("== idle connections: %zu per cycle, %d cycles\n", n, kCycles);
  std::printf("  %5s %11s %15s %13s %14s %19s %18s\n", "cycle", "connections", "RSS before KiB", "RSS open KiB",
              "per conn KiB", "RSS after close KiB", "after-before KiB");
  std::size_t first_before = 0, last_after = 0;
  double max_per_connection = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    const std::size_t fds_before = open_fds(pid);
    const std::size_t before = process_memory(pid).rss_kib;
    if (cycle == 1) first_before = before;
    std::vector<std::unique_ptr<mox::bench::LeanClient>> clients;
    std::string failure;
    try {
      while (clients.size() < n) {
        clients.push_back(std::make_unique<mox::bench::LeanClient>(port));
        (void)clients.back()->next_text();  // the greeting
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::size_t open = process_memory(pid).rss_kib;
    const std::size_t opened = clients.size();
    clients.clear();
    const bool let_go = settle(pid, fds_before, std::chrono::seconds(5));
    const std::size_t after = process_memory(pid).rss_kib;
    last_after = after;
    const double per_connection =
        opened == 0 ? 0 : (static_cast<double>(open) - static_cast<double>(before)) / static_cast<double>(opened);
    max_per_connection = std::max(max_per_connection, per_connection);
    std::printf("  %5d %11zu %15zu %13zu %14.1f %19zu %18lld\n", cycle, opened, before, open, per_connection, after,
                static_cast<long long>(after) - static_cast<long long>(before));
    if (!let_go)
      std::printf("  (cycle %d: after 5 s the daemon still held %zu descriptors, %zu before the cycle)\n", cycle,
                  open_fds(pid), fds_before);
    if (!failure.empty()) {
      std::printf("  (cycle %d: connection %zu of %zu failed: %s; cycles stopped)\n", cycle, opened + 1, n,
                  failure.c_str());
      break;
    }
  }
  goal_row("max per connection", max_per_connection, "KiB", kConnectionGoalKib);
  goal_row("RSS after last cycle - before first", static_cast<double>(last_after) - static_cast<double>(first_before),
           "KiB", kCyclesGoalKib);
}

void listing_peak(pid_t pid, std::uint16_t port, std::size_t files, const fs::path& dir) {
  std::printf("== listing peak: listDirectory withAttrs of %zu empty files\n", files);
  const fs::path many = dir / "many";
  fs::create_directory(many);
  for (std::size_t i = 0; i < files; ++i) {
    int fd = ::open((many / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
  }
  WsClient control(port, WsClient::Options{{}, std::chrono::seconds(600)});
  std::string greeting;
  control.read_text(greeting);

  const std::size_t before = process_memory(pid).rss_kib;
  if (!mox::bench::reset_peak_memory(pid)) std::printf("  (could not reset the daemon's peak: VmHWM is since start)\n");
  const auto reply = control.call_and_wait("tolva.api.FsApi", "listDirectory",
                                           "{\"path\":" + mox::testing::json_path(many) + ",\"withAttrs\":true}");
  const std::size_t peak = process_memory(pid).peak_kib;
  if (reply.value.find("success") == std::string::npos) {
    std::printf("  listDirectory failed: %.300s\n", reply.text.c_str());
    return;
  }
  const double reply_kib = static_cast<double>(reply.text.size()) / 1024.0;
  const double growth = static_cast<double>(peak) - static_cast<double>(before);
  std::printf("  %-44s %12zu bytes (%.1f KiB)\n", "reply size", reply.text.size(), reply_kib);
  std::printf("  %-44s %12zu KiB\n", "RSS before the call", before);
  std::printf("  %-44s %12zu KiB\n", "peak (VmHWM) after the reply", peak);
  std::printf("  %-44s %12.1f KiB\n", "peak growth", growth);
  goal_row("peak growth / reply size", growth / reply_kib, "x", kListingGoalRatio);
  fs::remove_all(many);
}

// Bytes that base64 text of this length decodes to.
std::size_t decoded_size(std::string_view base64) {
  std::size_t padding = 0;
  while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=') ++padding;
  return base64.size() / 4 * 3 - padding;
}

struct Readers {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> failed{0};
  std::string first_error;  // written by the first reader that fails
};

// One slow reader: readFile of `file` again and again, chunks counted but
// not decoded, each StreamPaused answered after `pause`. Returns at the
// first frame after `stop`; its socket closes with the client.
void slow_reader(std::uint16_t port, const fs::path& file, std::chrono::milliseconds pause, Readers& readers) {
  try {
    mox::bench::LeanClient client(port);
    (void)client.next_text();  // the greeting
    const std::string args_head = "{\"path\":" + mox::testing::json_path(file) + ",\"byteStream\":\"";
    for (int round = 1;; ++round) {
      const std::string stream = "slow-" + std::to_string(round);
      const std::string key = mox::bench::stream_key(stream);
      client.call("tolva.api.FsApi", "readFile", args_head + stream + "\"}");
      for (;;) {
        const std::string_view frame = client.next_text();
        if (readers.stop) return;
        if (frame.find(key) == std::string_view::npos) continue;
        if (frame.find("stream_data") != std::string_view::npos) {
          readers.bytes += decoded_size(mox::bench::between(frame, R"(\"value\":\")", R"(\")"));
        } else if (frame.find("stream_paused") != std::string_view::npos) {
          std::this_thread::sleep_for(pause);
          client.send_stream_resumed(stream);
        } else if (frame.find("stream_closed") != std::string_view::npos) {
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    if (readers.failed++ == 0) readers.first_error = e.what();
  }
}

void sustained_streaming(pid_t pid, std::uint16_t port, const fs::path& dir) {
  const std::size_t count = env_size("MOX_BENCH_READERS", 200);
  const std::size_t file_mb = env_size("MOX_BENCH_READER_FILE_MB", 64);
  const auto pause = std::chrono::milliseconds(env_size("MOX_BENCH_READER_PAUSE_MS", 20));
  const auto seconds = static_cast<int>(env_size("MOX_BENCH_STREAM_SECONDS", 300));
  std::printf("== sustained streaming: %zu readers of a %zu MiB file, %lld ms before each resume, %d s\n", count,
              file_mb, static_cast<long long>(pause.count()), seconds);
  const fs::path file = dir / "streamed";
  mox::bench::make_file(file, file_mb << 20);
  mox::bench::shell("cat " + file.string() + " > /dev/null");  // warm the page cache

  std::printf("  %9s %12s %16s\n", "elapsed s", "RSS KiB", "bytes received");
  Readers readers;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(slow_reader, port, file, pause, std::ref(readers));
  const auto start = Clock::now();
  std::size_t at_60 = 0, max_after_60 = 0, last = 0;
  for (int t = 5; t <= seconds; t += 5) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    last = process_memory(pid).rss_kib;
    if (t == 60) at_60 = last;
    if (t > 60) max_after_60 = std::max(max_after_60, last);
    if (t % 30 == 0) std::printf("  %9d %12zu %16llu\n", t, last, static_cast<unsigned long long>(readers.bytes));
  }
  readers.stop = true;
  for (auto& thread : threads) thread.join();

  if (readers.failed > 0)
    std::printf("  (%d readers failed; the first: %s)\n", readers.failed.load(), readers.first_error.c_str());
  if (seconds <= 60) {
    std::printf("  (run of %d s: no figures after the first minute)\n", seconds);
  } else {
    std::printf("  %-44s %12zu KiB\n", "RSS at 60 s", at_60);
    std::printf("  %-44s %12zu KiB\n", "max RSS after 60 s", max_after_60);
    goal_row("max after 60 s - RSS at 60 s", static_cast<double>(max_after_60) - static_cast<double>(at_60), "KiB",
             kStreamingGoalKib);
  }
  std::printf("  %-44s %12zu KiB\n", "last RSS", last);
  fs::remove(file);
}

}  // namespace

int main() {
  // Every connection is a descriptor here and one in the daemon, which
  // inherits this limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  mox::testing::TempDir dir;
  mox::bench::Served served = mox::bench::serve("warn");
  if (!served.daemon) return 1;
  const std::uint16_t port = served.port;
  mox::testing::Daemon& daemon = *served.daemon;
  std::printf("daemon pid %d, descriptor limit %llu\n", daemon.pid(), static_cast<unsigned long long>(files.rlim_cur));

  if (!skipped("connections")) idle_connections(daemon.pid(), port, env_size("MOX_BENCH_CONNECTIONS", 1000));
  if (!skipped("listing")) listing_peak(daemon.pid(), port, env_size("MOX_BENCH_LIST_FILES", 1000000), dir.path());
  if (!skipped("streaming")) sustained_streaming(daemon.pid(), port, dir.path());
  return 0;
}
