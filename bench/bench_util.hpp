// Helpers shared by the benchmarks: sizes from the environment, median wall
// times, shell commands that must succeed, a patterned test file, the daemon
// on a free port, draining a byte stream from it, and the two connections the
// streaming benchmarks use.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lean_client.hpp"
#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::bench {

// Rounds per figure: on a shared machine one round's ratio can be off by
// half (readFile against sftp get ran 0.32 and 0.53 in two runs in a row).
inline constexpr int kRuns = 5;

inline std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time of `runs` calls of `f`, in seconds.
inline double timed(const std::function<void()>& f, int runs = kRuns) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return median(times);
}

// Median wall times of each of `fs`, run in turn `runs` times (f1, f2, ...,
// f1, f2, ...), so that a measure and its anchors see the same machine
// load: on a shared machine a figure taken minutes after its anchor can be
// off by a third.
inline std::vector<double> timed_together(const std::vector<std::function<void()>>& fs, int runs = kRuns) {
  std::vector<std::vector<double>> times(fs.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < fs.size(); ++k) {
      auto start = std::chrono::steady_clock::now();
      fs[k]();
      times[k].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(median(std::move(t)));
  return medians;
}

// CPU seconds (user + system) that process `pid` has used so far, all its
// threads together, from /proc/<pid>/stat; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field of the line, utime the 14th.
  std::istringstream rest(text.substr(end_of_name + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds process `pid` spends while `step` runs.
inline double cpu_seconds_during(pid_t pid, const std::function<void()>& step) {
  const double before = process_cpu_seconds(pid);
  step();
  return process_cpu_seconds(pid) - before;
}

// CPU seconds (user + system) this process has used so far.
inline double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one run of a measured step cost: wall time, the CPU time of the
// process that serves it (as the step reports it) and this process's own.
struct Cost {
  double wall = 0;
  double server_cpu = 0;
  double client_cpu = 0;
};

// As timed_together, for steps that return the CPU seconds their server
// spent: the median of each of the three figures, per step.
inline std::vector<Cost> costed_together(const std::vector<std::function<double()>>& steps, int runs = kRuns) {
  std::vector<std::vector<Cost>> samples(steps.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const double client_before = own_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      Cost cost;
      cost.server_cpu = steps[k]();
      cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cost.client_cpu = own_cpu_seconds() - client_before;
      samples[k].push_back(cost);
    }
  }
  std::vector<Cost> medians;
  for (auto& s : samples) {
    auto pick = [&](double Cost::*field) {
      std::vector<double> v;
      for (const auto& c : s) v.push_back(c.*field);
      return median(std::move(v));
    };
    medians.push_back({pick(&Cost::wall), pick(&Cost::server_cpu), pick(&Cost::client_cpu)});
  }
  return medians;
}

// Runs `command` through the shell; a failure ends the benchmark.
inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A file of `bytes` bytes of a pattern that no block repeats exactly.
inline void make_file(const std::filesystem::path& path, std::size_t bytes) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

// The text between `open` and the next `close` in `text`; empty when
// `open` does not occur.
inline std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = text.find(close, start);
  return text.substr(start, end - start);
}

// What a message of stream `stream` contains.
inline std::string stream_key(std::string_view stream) { return R"(\"streamId\":\")" + std::string(stream) + R"(\")"; }

// True when `frame` is a message of stream `stream`.
inline bool about(std::string_view frame, std::string_view stream) {
  return frame.find(stream_key(stream)) != std::string::npos;
}

// Reads frames until `stream` closes, keeping to the Pause/Resume
// convention: each StreamData's base64 value (the text after `value_key`) is
// decoded and counted. Frames of other streams go to `other`. Returns the
// bytes received. Frames are looked at where the client read them, never
// copied: the client shares the machine with the daemon.
template <class Client>
std::size_t drain_bytes(Client& client, const std::string& stream, std::string_view value_key,
                        const std::function<void(std::string_view)>& other = {}) {
  const std::string key = stream_key(stream);
  std::size_t bytes = 0;
  std::vector<std::uint8_t> decoded;
  for (;;) {
    const std::string_view frame = client.next_text();
    if (frame.find(key) == std::string_view::npos) {
      if (other) other(frame);
      continue;
    }
    if (frame.find("stream_data") != std::string::npos) {
      decoded.clear();
      if (!base64_decode_into(decoded, between(frame, value_key, R"(\")"))) std::exit(2);
      bytes += decoded.size();
    } else if (frame.find("stream_paused") != std::string::npos) {
      client.send_stream_resumed(stream);
    } else if (frame.find("stream_closed") != std::string::npos) {
      return bytes;
    }
  }
}

// The daemon binary serving on a free port of 127.0.0.1, logging at
// `log_level` (MOX_LOG). `daemon` is null when the port never accepted a
// connection (the daemon is stopped then).
struct Served {
  std::uint16_t port = 0;
  std::unique_ptr<testing::Daemon> daemon;
};
inline Served serve(const char* log_level) {
  Served served;
  served.port = testing::free_port();
  auto options = testing::Daemon::serving(served.port);
  options.env["MOX_LOG"] = log_level;
  served.daemon = std::make_unique<testing::Daemon>(std::move(options));
  if (!testing::wait_for_port(served.port)) served.daemon.reset();
  return served;
}

// Two connections to the daemon at `port`, their greetings read: streams go
// through the lean client, other calls through the test client. The
// benchmarks that stream build on it.
class StreamConnections {
 public:
  explicit StreamConnections(std::uint16_t port)
      : client_(port), control_(port, testing::WsClient::Options{{}, std::chrono::seconds(120)}) {
    std::string greeting;
    client_.read_text(greeting);
    control_.read_text(greeting);
  }

  // readFile of `path`, every chunk decoded; returns the bytes received.
  std::size_t read_file(const std::filesystem::path& path) {
    const std::string stream = "read-" + std::to_string(++streams_);
    client_.call("tolva.api.FsApi", "readFile",
                 "{\"path\":" + testing::json_path(path) + ",\"byteStream\":\"" + stream + "\"}");
    return drain_bytes(client_, stream, R"(\"value\":\")");
  }

 protected:
  LeanClient client_;
  testing::WsClient control_;
  std::string frame_;
  int streams_ = 0;
};

// A process's resident size now ("VmRSS") and its peak since it started or
// since reset_peak_memory ("VmHWM"), in KiB, from /proc/<pid>/status; 0
// where it cannot be read.
struct Memory {
  std::size_t rss_kib = 0;
  std::size_t peak_kib = 0;
};
inline Memory process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return memory;
}

// Sets the peak of process `pid` back to its present resident size (the
// kernel's clear_refs "5"); false when /proc refuses.
inline bool reset_peak_memory(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// How many file descriptors process `pid` holds open; 0 when /proc cannot
// be read.
inline std::size_t open_fds(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

}  // namespace mox::bench
