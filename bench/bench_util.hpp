// Helpers shared by the benchmarks: sizes from the environment, median wall
// times, shell commands that must succeed, a patterned test file, and
// draining a byte stream from the daemon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/base64.hpp"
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
inline std::string stream_key(std::string_view stream) {
  return R"(\"streamId\":\")" + std::string(stream) + R"(\")";
}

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

}  // namespace mox::bench
