// File contents through one connection to the real daemon, each beside
// anchors measured in the same run on the same file:
//   readFile / writeFile of a large file (page cache warm), with a client
//     that decodes every chunk and keeps to the Pause/Resume convention,
//     against sftp-server driven through a pipe (get / put) and cat; their
//     CPU seconds per GB (the daemon's and the bench client's) against
//     sftp-server's, and for writeFile sftp-server's plus an OpenSSL SHA-1
//     of the same bytes, which writeFile computes and sftp does not;
//   readFile's floor: the same file sent as base64 text frames over
//     loopback TCP by one thread with nothing else to do, its speed and
//     CPU against sftp get's, the least any server of this protocol
//     spends where sftp-server writes a pipe;
//   fileHash against sha1sum;
//   listDirectory with attributes of 100,000 files against ls -l and
//     sftp's ls -l.
// Sizes: MOX_BENCH_FILE_MB (default 1024), MOX_BENCH_LIST_FILES (100000).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "lean_client.hpp"
#include "rpc/base64.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mox::testing::WsClient;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr std::size_t kChunk = 8192;
constexpr int kBudget = 100;
constexpr int kFramesPerSend = 10;

using mox::bench::env_size;
using mox::bench::make_file;
using mox::bench::shell;
using mox::bench::timed;
using mox::bench::timed_together;

std::string sftp_batch(const fs::path& dir, const std::string& name, const std::string& commands,
                       const std::string& server = kSftpServer) {
  const auto batch = dir / name;
  std::ofstream(batch) << commands << "\n";
  return "sftp -q -D " + server + " -b " + batch.string() + " > /dev/null";
}

// A script that runs sftp-server and then writes its CPU time (the shell's
// `times`: its children's user and system time) to "sftp-cpu" in `dir`.
std::string sftp_timed_server(const fs::path& dir) {
  const auto script = dir / "sftp-server-timed";
  std::ofstream(script) << "#!/bin/bash\n" << kSftpServer << " \"$@\"\ntimes > " << (dir / "sftp-cpu").string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// The CPU seconds of the last sftp-server run: the second line of `times`,
// "<m>m<s>s <m>m<s>s" (user, system).
double sftp_cpu_seconds(const fs::path& dir) {
  std::ifstream in(dir / "sftp-cpu");
  std::string line;
  std::getline(in, line);
  double total = 0;
  for (int i = 0; i < 2; ++i) {
    int minutes = 0;
    double seconds = 0;
    char m = 0, unit = 0;
    if (!(in >> minutes >> m >> seconds >> unit)) {
      std::fprintf(stderr, "no CPU time from sftp-server\n");
      std::exit(6);
    }
    total += minutes * 60 + seconds;
  }
  return total;
}

// This process's CPU seconds for one OpenSSL SHA-1 of `path` (read from
// the page cache in 128 KiB pieces), the digest writeFile computes and
// sftp does not.
double sha1_cpu_seconds(const fs::path& path) {
  const double before = mox::bench::own_cpu_seconds();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::vector<unsigned char> buffer(128 * 1024);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return mox::bench::own_cpu_seconds() - before;
}

// The least a server of this protocol can do to send `path`: one thread
// reads it in 256 KiB pieces, writes each 8192-byte chunk as base64 inside
// a text frame with a head and tail as long as a stream item's, and sends
// the frames over loopback TCP 128 KiB at a time; another thread receives
// and drops them. No JSON, no hand-over between threads, no per-chunk
// allocation. Returns the sending thread's CPU seconds.
double loopback_floor_cpu_seconds(const fs::path& path) {
  constexpr std::size_t kReadPiece = 256 * 1024;
  constexpr std::size_t kSendFrom = 128 * 1024;
  const std::string head(180, 'h');
  const std::string tail = "\\\"}}\"}}";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback floor");
    std::exit(6);
  }
  const int receiving = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(receiving, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(6);
  const int sending = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int one = 1;
  ::setsockopt(sending, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread receiver([receiving] {
    std::vector<char> buffer(256 * 1024);
    while (::recv(receiving, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(receiving);
  });
  double cpu = 0;
  std::thread sender([&] {
    auto thread_cpu = [] {
      rusage usage{};
      ::getrusage(RUSAGE_THREAD, &usage);
      auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
      };
      return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    const double before = thread_cpu();
    std::vector<std::uint8_t> piece(kReadPiece);
    std::string frames;
    frames.reserve(kSendFrom + 2 * (head.size() + tail.size() + kChunk * 4 / 3 + 16));
    auto send_all = [&] {
      for (std::size_t sent = 0; sent < frames.size();) {
        const ssize_t n = ::send(sending, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) std::exit(6);
        sent += static_cast<std::size_t>(n);
      }
      frames.clear();
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) {
      for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += kChunk) {
        const std::size_t size = std::min(kChunk, static_cast<std::size_t>(n) - offset);
        const std::size_t text = head.size() + mox::base64_encoded_size(size) + tail.size();
        const unsigned char frame_head[4] = {0x81, 126, static_cast<unsigned char>(text >> 8),
                                             static_cast<unsigned char>(text)};
        frames.append(reinterpret_cast<const char*>(frame_head), sizeof frame_head);
        frames += head;
        mox::base64_encode(frames, std::span(piece.data() + offset, size));
        frames += tail;
        if (frames.size() >= kSendFrom) send_all();
      }
    }
    send_all();
    ::close(fd);
    ::shutdown(sending, SHUT_WR);
    cpu = thread_cpu() - before;
  });
  sender.join();
  receiver.join();
  ::close(sending);
  return cpu;
}

class Bench : public mox::bench::StreamConnections {
 public:
  using StreamConnections::StreamConnections;

  // writeFile of `target` with the contents of `source`, read and encoded
  // chunk by chunk as a client would.
  void write_file(const fs::path& source, const fs::path& target) {
    const std::string stream = "write-" + std::to_string(++streams_);
    auto id = client_.call("tolva.api.FsApi", "writeFile",
                           "{\"path\":" + mox::testing::json_path(target) + ",\"byteStream\":\"" + stream +
                               "\",\"expectedHash\":null,\"openMode\":\"Create\"}");
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> chunk(kChunk);
    const std::string head = std::string("{\"type\":\"envelope\",\"destination\":\"") + WsClient::kDaemonId +
                             "\",\"origin\":\"" + WsClient::kClientId +
                             R"(","payload":"{\"type\":\"stream_data\",\"streamId\":\")" + stream + R"(\",\"data\":\")";
    std::string text;
    int sent = 0;
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      text.assign(head);
      mox::base64_encode(text, std::span(chunk.data(), static_cast<std::size_t>(n)));
      text += R"(\"}"})";
      // Up to kFramesPerSend frames share a system call, as a streaming
      // client sends them.
      client_.queue_text(text);
      if (++sent % kFramesPerSend == 0) client_.flush();
      if (sent % kBudget == 0) {
        client_.send_stream_paused(stream);
        do client_.read_text(frame_);
        while (frame_.find("stream_resumed") == std::string::npos);
      }
    }
    ::close(fd);
    client_.flush();
    client_.send_stream_closed(stream);
    auto reply = client_.reply(id);
    if (reply.find("call_result") == std::string::npos || reply.find("success") == std::string::npos) {
      std::fprintf(stderr, "writeFile failed: %s\n", reply.c_str());
      std::exit(2);
    }
  }

  std::string call(const std::string& method, const std::string& args) {
    return control_.call_and_wait("tolva.api.FsApi", method, args).value;
  }
};

void row(const char* what, double value, const char* unit, const char* anchor_name, double anchor) {
  std::printf("%-34s %10.2f %-9s %-28s %10.2f %6.2f\n", what, value, unit, anchor_name, anchor, value / anchor);
}

}  // namespace

int main() {
  const std::size_t file_mb = env_size("MOX_BENCH_FILE_MB", 1024);
  const std::size_t list_files = env_size("MOX_BENCH_LIST_FILES", 100000);
  mox::testing::TempDir dir;
  const fs::path big = dir.path() / "big";
  make_file(big, file_mb << 20);
  shell("cat " + big.string() + " > /dev/null");  // warm the page cache

  mox::bench::Served served = mox::bench::serve("warn");
  if (!served.daemon) return 1;
  const std::uint16_t port = served.port;
  mox::testing::Daemon& daemon = *served.daemon;
  Bench bench(port);

  const double mb = static_cast<double>(file_mb << 20) / 1e6;
  std::printf("%-34s %10s %-9s %-28s %10s %6s\n", "measure", "value", "unit", "anchor (same run)", "anchor", "ratio");

  // MOX_BENCH_WRITE_ONLY=1 / MOX_BENCH_READ_ONLY=1: only that loop,
  // repeated, for profiling.
  if (std::getenv("MOX_BENCH_WRITE_ONLY") != nullptr) {
    double s = timed([&] { bench.write_file(big, dir.path() / "written"); }, 5);
    std::printf("writeFile %.1f MB/s\n", mb / s);
    return 0;
  }
  if (std::getenv("MOX_BENCH_READ_ONLY") != nullptr) {
    double s = timed([&] { bench.read_file(big); }, 5);
    std::printf("readFile %.1f MB/s\n", mb / s);
    return 0;
  }
  // CPU figures: the daemon's user + system time over the step, this
  // process's own (the client), and sftp-server's as its wrapper reports it.
  const pid_t pid = daemon.pid();
  auto daemon_cpu = [pid](const std::function<void()>& step) { return mox::bench::cpu_seconds_during(pid, step); };
  const std::string sftp_server = sftp_timed_server(dir.path());
  auto sftp = [&](const std::string& name, const std::string& command) {
    shell(sftp_batch(dir.path(), name, command, sftp_server));
    return sftp_cpu_seconds(dir.path());
  };
  const double gb = static_cast<double>(file_mb << 20) / 1e9;
  auto per_gb = [gb](double seconds) { return seconds / gb; };

  const auto read = mox::bench::costed_together({
      [&] {
        return daemon_cpu([&] {
          if (bench.read_file(big) != (file_mb << 20)) std::exit(3);
        });
      },
      [&] { return sftp("get", "get " + big.string() + " /dev/null"); },
      [&] { return loopback_floor_cpu_seconds(big); },
  });
  const double cat_s = timed([&] { shell("cat " + big.string() + " > /dev/null"); });
  row("readFile", mb / read[0].wall, "MB/s", "sftp get (pipe)", mb / read[1].wall);
  row("readFile", mb / read[0].wall, "MB/s", "cat > /dev/null", mb / cat_s);
  row("readFile daemon CPU", per_gb(read[0].server_cpu), "s/GB", "sftp-server get CPU", per_gb(read[1].server_cpu));
  row("  base64 frames over TCP (floor)", mb / read[2].wall, "MB/s", "sftp get (pipe)", mb / read[1].wall);
  row("  floor sender CPU", per_gb(read[2].server_cpu), "s/GB", "sftp-server get CPU", per_gb(read[1].server_cpu));
  row("readFile bench client CPU", per_gb(read[0].client_cpu), "s/GB", "readFile daemon CPU",
      per_gb(read[0].server_cpu));

  const fs::path written = dir.path() / "written";
  const fs::path put_target = dir.path() / "sftp-put";
  const auto write = mox::bench::costed_together({
      [&] { return daemon_cpu([&] { bench.write_file(big, written); }); },
      [&] { return sftp("put", "put " + big.string() + " " + put_target.string()); },
      [&] { return sha1_cpu_seconds(big); },
  });
  fs::remove(put_target);
  const double put_and_sha1 = per_gb(write[1].server_cpu + write[2].client_cpu);
  row("writeFile", mb / write[0].wall, "MB/s", "sftp put (pipe)", mb / write[1].wall);
  row("writeFile daemon CPU", per_gb(write[0].server_cpu), "s/GB", "sftp-server put + SHA-1", put_and_sha1);
  row("  SHA-1 of the file (OpenSSL)", per_gb(write[2].client_cpu), "s/GB", "sftp-server put CPU",
      per_gb(write[1].server_cpu));
  row("writeFile bench client CPU", per_gb(write[0].client_cpu), "s/GB", "writeFile daemon CPU",
      per_gb(write[0].server_cpu));

  const std::string hash_args = "{\"path\":" + mox::testing::json_path(big) + "}";
  const auto hash_times = timed_together({
      [&] {
        if (bench.call("fileHash", hash_args).find("success") == std::string::npos) std::exit(4);
      },
      [&] { shell("sha1sum " + big.string() + " > /dev/null"); },
  });
  const double hash_s = hash_times[0], sha1sum_s = hash_times[1];
  row("fileHash", mb / hash_s, "MB/s", "sha1sum", mb / sha1sum_s);
  fs::remove(written);
  fs::remove(big);

  const fs::path many = dir.path() / "many";
  fs::create_directory(many);
  for (std::size_t i = 0; i < list_files; ++i) {
    int fd = ::open((many / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
  }
  const std::string list_args = "{\"path\":" + mox::testing::json_path(many) + ",\"withAttrs\":true}";
  const auto list_times = timed_together({
      [&] {
        auto listed = bench.call("listDirectory", list_args);
        if (listed.size() < list_files * 60) {
          std::fprintf(stderr, "listDirectory failed: %.300s\n", listed.c_str());
          std::exit(5);
        }
      },
      [&] { shell("ls -l " + many.string() + " > /dev/null"); },
      [&] { shell(sftp_batch(dir.path(), "ls", "ls -l " + many.string())); },
  });
  const double list_s = list_times[0], ls_s = list_times[1], sftp_ls_s = list_times[2];
  const double k = static_cast<double>(list_files) / 1000.0;
  row("listDirectory withAttrs", k / list_s, "k entr/s", "ls -l", k / ls_s);
  row("listDirectory withAttrs", k / list_s, "k entr/s", "sftp ls -l", k / sftp_ls_s);
  return 0;
}
