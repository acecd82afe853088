#include "rpc/ws_frames.hpp"

#include <cstring>

#include <fmt/format.h>

#include "util/path_util.hpp"

namespace mox::ws {

namespace {

// Most significant byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
std::uint64_t read_big_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// Codes accepted in a client's close frame. 1004 to 1006 fall in a gap and are refused, as is 1015
// to 2999.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

FrameFault protocol_error(std::string text) {
  return {"WebSocket protocol error: " + std::move(text), kCloseProtocolError};
}

}  // namespace

std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    // 126 announces a two-byte length: 300 is 0x012C and goes out as 126, 0x01, 0x2C.
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
  return 10;
}

// Eight bytes at a time.
void apply_mask(char* data, std::size_t size, const unsigned char* key) {
  std::uint64_t wide;
  unsigned char eight[8];
  // The key is laid out twice in memory order and loaded with memcpy, so the wide XOR gives the
  // same result on either byte order and data needs no alignment.
  for (int i = 0; i < 8; ++i) eight[i] = key[i % 4];
  std::memcpy(&wide, eight, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // i is a multiple of 8 here, so key[i % 4] stays in step. Of 13 bytes, 8 are done above and 5
  // here.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out(kMaxHeaderSize, '\0');
  out.resize(write_frame_header(reinterpret_cast<std::uint8_t*>(out.data()), opcode, payload.size()));
  out += payload;
  return out;
}

FrameReader::FrameReader(std::size_t padding) : padding_(padding) {}

void FrameReader::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto space = prepare();
    auto n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

void FrameReader::release() {
  if (!idle()) return;
  buffer_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

std::span<char> FrameReader::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large frame's buffer is not kept once it has been read.
    if (capacity_ > 4 * kReadSize + padding_) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  const std::size_t pending = end_ - begin_;
  const std::size_t needed = std::max(pending + kReadSize, wanted_) + padding_;
  if (begin_ + needed > capacity_ && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    begin_ = 0;
    end_ = pending;
  }
  if (needed > capacity_) {
    auto grown = std::make_unique_for_overwrite<char[]>(needed);
    if (pending > 0) std::memcpy(grown.get(), buffer_.get() + begin_, pending);
    buffer_ = std::move(grown);
    capacity_ = needed;
    begin_ = 0;
    end_ = pending;
  }
  return {buffer_.get() + end_, capacity_ - padding_ - end_};
}

void FrameReader::commit(std::size_t n) { end_ += n; }

std::variant<NeedMore, Message, FrameFault> FrameReader::next() {
  // The last message has been handled: a large reassembled one is not kept.
  if (!fragmented_ && fragments_.capacity() > 4 * kReadSize) std::string().swap(fragments_);
  for (;;) {
    const std::size_t available = end_ - begin_;
    if (available < 2) return NeedMore{};
    auto* p = reinterpret_cast<unsigned char*>(buffer_.get() + begin_);
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0) return protocol_error("reserved bits set");
    const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
    switch (opcode) {
      case Opcode::Continuation:
      case Opcode::Text:
      case Opcode::Binary:
      case Opcode::Close:
      case Opcode::Ping:
      case Opcode::Pong:
        break;
      default:
        return protocol_error(fmt::format("unknown opcode {}", p[0] & 0x0F));
    }
    if ((p[1] & 0x80) == 0) return protocol_error("unmasked frame from the client");
    const unsigned short_length = p[1] & 0x7F;
    const int extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t header = 2 + extended + 4;
    if (available < header) return NeedMore{};
    const std::uint64_t length = extended == 0 ? short_length : read_big_endian(p + 2, extended);
    const bool control = (static_cast<unsigned>(opcode) & 0x8) != 0;
    if (control && !fin) return protocol_error("fragmented control frame");
    if (control && length > 125) return protocol_error("control frame longer than 125 bytes");
    if (length > kFrameLimit) return {FrameFault{"WebSocket frame too big", kCloseTooBig}};
    if (opcode == Opcode::Continuation && !fragmented_) return protocol_error("continuation without a message");
    if ((opcode == Opcode::Text || opcode == Opcode::Binary) && fragmented_)
      return protocol_error("new message inside a fragmented one");
    if (opcode == Opcode::Continuation && fragments_.size() + length > kMessageLimit)
      return {FrameFault{"WebSocket message too big", kCloseTooBig}};
    if (available < header + length) {
      wanted_ = header + length;
      return NeedMore{};
    }
    wanted_ = 0;
    char* payload = buffer_.get() + begin_ + header;
    apply_mask(payload, length, p + header - 4);
    begin_ += header + length;
    const std::string_view bytes(payload, length);

    if (control) {
      if (opcode == Opcode::Ping) return Message{Message::Kind::Ping, bytes, std::nullopt};
      if (opcode == Opcode::Pong) return Message{Message::Kind::Pong, bytes, std::nullopt};
      if (length == 0) return Message{Message::Kind::Close, bytes, std::nullopt};
      if (length == 1) return protocol_error("close frame with a one-byte payload");
      auto code = static_cast<std::uint16_t>(read_big_endian(reinterpret_cast<const unsigned char*>(payload), 2));
      if (!valid_close_code(code)) return protocol_error(fmt::format("invalid close code {}", code));
      if (!is_valid_utf8(bytes.substr(2)))
        return {FrameFault{"WebSocket close reason is not valid UTF-8", kCloseInvalidPayload}};
      return Message{Message::Kind::Close, bytes, code};
    }

    Opcode kind = opcode;
    std::string_view whole = bytes;
    if (opcode != Opcode::Continuation && !fin) {
      fragmented_ = opcode;
      fragments_.assign(bytes);
      continue;
    }
    if (opcode == Opcode::Continuation) {
      fragments_.append(bytes);
      if (!fin) continue;
      kind = *fragmented_;
      fragmented_.reset();
      // The parser's padding must be readable past the end.
      fragments_.reserve(fragments_.size() + padding_);
      whole = fragments_;
    }
    if (kind == Opcode::Text) {
      if (!is_valid_utf8(whole)) return {FrameFault{"WebSocket text message is not valid UTF-8", kCloseInvalidPayload}};
      return Message{Message::Kind::Text, whole, std::nullopt};
    }
    return Message{Message::Kind::Binary, whole, std::nullopt};
  }
}

}  // namespace mox::ws
