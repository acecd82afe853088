// A lean blocking WebSocket client for the throughput benchmarks: reads of
// 256 KiB parsed in place, one send per message, no UTF-8 check and no
// per-frame timers, so that a stream's figure is bounded by the daemon
// rather than by the client library. It speaks only what the benchmarks
// need: text frames, envelopes from the test client's id, and calls.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/json_write.hpp"
#include "rpc/ws_frames.hpp"
#include "support/daemon.hpp"
#include "support/ws_client.hpp"

namespace mox::bench {

class LeanClient {
 public:
  explicit LeanClient(std::uint16_t port) : fd_(testing::connect_tcp("127.0.0.1", port)), buffer_(kReadSize) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    send_all(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string_view response;
    while ((response = std::string_view(buffer_.data(), end_)).find("\r\n\r\n") == std::string_view::npos) fill();
    if (!response.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused");
    begin_ = response.find("\r\n\r\n") + 4;
  }
  ~LeanClient() { ::close(fd_); }
  LeanClient(const LeanClient&) = delete;
  LeanClient& operator=(const LeanClient&) = delete;

  // The next text frame's payload, valid until the next read.
  std::string_view next_text() {
    for (;;) {
      while (end_ - begin_ < 2) fill();
      const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
      std::size_t header = 2, length = p[1] & 0x7F;
      if (length >= 126) {
        header = length == 126 ? 4 : 10;
        while (end_ - begin_ < header) fill();
        p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | p[i];
      }
      while (end_ - begin_ < header + length) fill(header + length);
      const int opcode = buffer_[begin_] & 0x0F;
      std::string_view payload(buffer_.data() + begin_ + header, length);
      begin_ += header + length;
      if (opcode == 1) return payload;
      if (opcode == 8) throw std::runtime_error("closed by the daemon");
    }
  }
  void read_text(std::string& out) { out.assign(next_text()); }

  // One masked text frame, sent with one system call, after any frames
  // queued before it.
  void send_text(std::string_view text) {
    queue_text(text);
    flush();
  }

  // One masked text frame added to what the next flush sends: a client
  // that streams sends many frames per system call.
  void queue_text(std::string_view text) {
    const std::size_t frame = out_.size();
    out_.resize(frame + ws::kMaxHeaderSize);
    const std::size_t header =
        ws::write_frame_header(reinterpret_cast<std::uint8_t*>(out_.data() + frame), ws::Opcode::Text, text.size());
    out_.resize(frame + header);
    out_[frame + 1] = static_cast<char>(out_[frame + 1] | 0x80);  // masked
    const unsigned char key[4] = {0x5a, 0x13, 0xc4, 0x7e};
    out_.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t start = out_.size();
    out_.append(text);
    ws::apply_mask(out_.data() + start, text.size(), key);
  }

  // Sends every queued frame.
  void flush() {
    send_all(out_);
    out_.clear();
  }

  void send_rpc(std::string_view payload) {
    std::string text = std::string("{\"type\":\"envelope\",\"destination\":\"") + testing::WsClient::kDaemonId +
                       "\",\"origin\":\"" + testing::WsClient::kClientId + "\",\"payload\":\"";
    json::append_escaped(text, payload);
    text += "\"}";
    send_text(text);
  }

  std::string call(const std::string& service, const std::string& method, const std::string& args_json) {
    std::string id = "lean-" + std::to_string(++requests_);
    send_rpc("{\"type\":\"call\",\"requestId\":\"" + id + "\",\"service\":" + testing::json_string(service) +
             ",\"method\":" + testing::json_string(method) + ",\"args\":" + args_json + "}");
    return id;
  }

  // The text of the reply to `request_id`; frames in between are dropped.
  std::string reply(const std::string& request_id) {
    const std::string key = "\\\"requestId\\\":\\\"" + request_id + "\\\"";
    for (;;) {
      auto text = next_text();
      if (text.find(key) != std::string_view::npos) return std::string(text);
    }
  }

  void send_stream_paused(const std::string& stream) { stream_message("stream_paused", stream); }
  void send_stream_resumed(const std::string& stream) { stream_message("stream_resumed", stream); }
  void send_stream_closed(const std::string& stream) {
    send_rpc("{\"type\":\"stream_closed\",\"streamId\":\"" + stream + "\",\"error\":null}");
  }

 private:
  static constexpr std::size_t kReadSize = 256 * 1024;

  void stream_message(const char* type, const std::string& stream) {
    send_rpc(std::string("{\"type\":\"") + type + "\",\"streamId\":\"" + stream + "\"}");
  }

  // Reads more, first moving what is left to the front; `frame` is the size
  // of the frame under way, which the buffer must be able to hold.
  void fill(std::size_t frame = 0) {
    if (begin_ > 0 && (buffer_.size() - end_ < kReadSize / 2 || buffer_.size() - begin_ < frame)) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < kReadSize / 2 || buffer_.size() < frame)
      buffer_.resize(std::max(frame, end_ + kReadSize / 2) + kReadSize / 2);
    ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n <= 0) throw std::runtime_error("connection ended");
    end_ += static_cast<std::size_t>(n);
  }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string out_;
  int requests_ = 0;
};

}  // namespace mox::bench
