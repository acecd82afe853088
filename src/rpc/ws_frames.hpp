// WebSocket framing after the opening handshake. FrameReader owns the bytes
// read from the client and turns them into whole messages: it unmasks,
// reassembles fragments and checks everything a server must check of a
// client's frames. write_frame_header writes the header of one of the
// daemon's own frames (final, unmasked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mox::ws {

constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;  // a whole message
constexpr std::size_t kFrameLimit = 16 * 1024 * 1024;    // one frame of it
constexpr std::size_t kMaxHeaderSize = 10;               // of a frame the daemon sends

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The close codes the daemon sends.
enum CloseCode : std::uint16_t {
  kCloseProtocolError = 1002,
  kCloseInvalidPayload = 1007,
  kCloseTooBig = 1009,
};

// Writes the header of a final unmasked frame carrying `length` bytes into
// `out` (room for kMaxHeaderSize); returns the header's size (2, 4 or 10).
std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t length);

// A whole final unmasked frame: header and payload.
std::string frame(Opcode opcode, std::string_view payload);

// XORs `size` bytes with the repeating four-byte masking key: masks a
// client's payload, and unmasks it again.
void apply_mask(char* data, std::size_t size, const unsigned char* key);

struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  // Valid until the reader is used again. At least the reader's padding of
  // readable bytes follows it (a JSON parser may read past the end).
  std::string_view payload;
  std::optional<std::uint16_t> close_code;  // of a Close that carries one
};

// A violation that fails the connection, with the close code to send.
struct FrameFault {
  std::string text;
  std::uint16_t close_code;
};

struct NeedMore {};

class FrameReader {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;

  explicit FrameReader(std::size_t padding);

  // Bytes that arrived before the reader took over (after the handshake).
  void append(std::string_view bytes);
  // True when every byte read has been handed out and no fragmented
  // message is under way: the buffer holds nothing worth keeping.
  bool idle() const { return begin_ == end_ && !fragmented_; }
  // Frees the buffer of an idle reader, so that a connection that waits for
  // its client holds none; the next prepare() allocates it again.
  void release();
  // Room for the next read: at least kReadSize bytes, and enough for the
  // whole frame under way.
  std::span<char> prepare();
  void commit(std::size_t n);

  // The next whole message, NeedMore, or the fault that ends the connection
  // (the reader is not to be used after a fault).
  std::variant<NeedMore, Message, FrameFault> next();

 private:
  // Unread bytes in [begin_, end_), then at least padding_ spare bytes;
  // never zeroed, since every byte handed out was read first.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t wanted_ = 0;  // bytes of the incomplete frame at begin_, once its header is known
  const std::size_t padding_;
  std::optional<Opcode> fragmented_;  // the kind of the fragmented message under way
  std::string fragments_;             // its payload so far
};

}  // namespace mox::ws
