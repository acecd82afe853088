// The WebSocket frame reader, fed as the connection's receive loop feeds it:
// the bytes that came behind the handshake through append(), the rest through
// prepare()/commit() in reads of whatever size the socket delivers.
//
// Input: one byte that chooses how the stream is cut into reads (0: each read
// takes all the room prepare() offers; n: reads of 1 to 2n bytes), then the
// bytes a client sends after the handshake.
//
// Properties:
//  - the messages and the fault (if any) do not depend on how the bytes were
//    cut into reads, nor on whether the first read went through append();
//  - every message keeps the reader's promises: text is UTF-8, control
//    payloads are at most 125 bytes, a close code is the first two payload
//    bytes and one a peer may send, nothing exceeds the message limit, and
//    the parser's padding is readable past the payload;
//  - every message, written again with the daemon's own frame encoder and
//    masked as a client masks it (whole, or in fragments with a ping between
//    them), reads back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "check.hpp"
#include "rpc/ws_frames.hpp"
#include "util/path_util.hpp"

namespace {

using namespace mox;
using ws::FrameFault;
using ws::FrameReader;
using ws::Message;
using ws::NeedMore;

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;  // what the receive loop gives

struct Event {
  bool fault = false;
  Message::Kind kind = Message::Kind::Text;
  std::string payload;  // or the fault's text
  std::optional<std::uint16_t> close_code;
  friend bool operator==(const Event&, const Event&) = default;
};

// The sizes of successive reads: the room offered, or a small generator's
// sizes between 1 and 2 * step.
class Reads {
 public:
  explicit Reads(unsigned step) : step_(step), state_(step * 2654435761u + 1) {}
  std::size_t next(std::size_t room) {
    if (step_ == 0) return room;
    state_ = state_ * 1103515245u + 12345u;
    return std::min<std::size_t>(room, 1 + (state_ >> 8) % (2 * step_));
  }

 private:
  unsigned step_;
  std::uint32_t state_;
};

void check_message(const Message& m) {
  // The parser may read this far past the payload.
  volatile unsigned char sink = 0;
  const auto* tail = reinterpret_cast<const unsigned char*>(m.payload.data() + m.payload.size());
  for (std::size_t i = 0; i < kPadding; ++i) sink = static_cast<unsigned char>(sink ^ tail[i]);
  (void)sink;

  switch (m.kind) {
    case Message::Kind::Text:
      MOX_FUZZ_CHECK(is_valid_utf8(m.payload), "a text message that is not UTF-8");
      [[fallthrough]];
    case Message::Kind::Binary:
      MOX_FUZZ_CHECK(m.payload.size() <= ws::kMessageLimit, "a message beyond the message limit");
      MOX_FUZZ_CHECK(!m.close_code, "a close code on a data message");
      break;
    case Message::Kind::Ping:
    case Message::Kind::Pong:
      MOX_FUZZ_CHECK(m.payload.size() <= 125, "a control payload longer than 125 bytes");
      MOX_FUZZ_CHECK(!m.close_code, "a close code on a ping or pong");
      break;
    case Message::Kind::Close: {
      MOX_FUZZ_CHECK(m.payload.size() <= 125, "a close payload longer than 125 bytes");
      MOX_FUZZ_CHECK(m.payload.size() != 1, "a close frame with a one-byte payload");
      MOX_FUZZ_CHECK(m.close_code.has_value() == (m.payload.size() >= 2), "close code present without its bytes");
      if (m.close_code) {
        const auto* p = reinterpret_cast<const unsigned char*>(m.payload.data());
        const unsigned code = *m.close_code;
        MOX_FUZZ_CHECK(code == (unsigned{p[0]} << 8 | p[1]), "close code differs from its bytes");
        // 1004-1006 and 1015 are never sent in a frame; below 1000 and from
        // 5000 nothing is defined.
        MOX_FUZZ_CHECK(code >= 1000 && code <= 4999 && code != 1004 && code != 1005 && code != 1006 && code != 1015,
                       "a close code no peer may send");
        MOX_FUZZ_CHECK(is_valid_utf8(m.payload.substr(2)), "a close reason that is not UTF-8");
      }
      break;
    }
  }
}

// Reads `bytes` to their end or to the first fault, recording every outcome.
std::vector<Event> read_all(std::string_view bytes, unsigned step, bool first_by_append) {
  FrameReader reader(kPadding);
  Reads reads(step);
  std::vector<Event> events;
  std::size_t fed = 0;
  if (first_by_append && !bytes.empty()) {
    const std::size_t n = reads.next(bytes.size());
    reader.append(bytes.substr(0, n));
    fed = n;
  }
  std::size_t consumed_payload = 0;
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<NeedMore>(next)) {
      if (fed == bytes.size()) return events;
      auto room = reader.prepare();
      MOX_FUZZ_CHECK(room.size() >= FrameReader::kReadSize, "prepare() offers less than one read");
      const std::size_t n = std::min(reads.next(room.size()), bytes.size() - fed);
      std::memcpy(room.data(), bytes.data() + fed, n);
      reader.commit(n);
      fed += n;
      continue;
    }
    if (auto* fault = std::get_if<FrameFault>(&next)) {
      MOX_FUZZ_CHECK(!fault->text.empty(), "a fault without a text");
      MOX_FUZZ_CHECK(fault->close_code == ws::kCloseProtocolError || fault->close_code == ws::kCloseInvalidPayload ||
                         fault->close_code == ws::kCloseTooBig,
                     "a fault with a close code the daemon does not send");
      events.push_back(Event{true, Message::Kind::Text, fault->text, fault->close_code});
      return events;
    }
    const auto& m = std::get<Message>(next);
    check_message(m);
    consumed_payload += m.payload.size();
    MOX_FUZZ_CHECK(consumed_payload <= fed, "more payload than bytes read");
    events.push_back(Event{false, m.kind, std::string(m.payload), m.close_code});
  }
}

ws::Opcode opcode_of(Message::Kind kind) {
  switch (kind) {
    case Message::Kind::Text:
      return ws::Opcode::Text;
    case Message::Kind::Binary:
      return ws::Opcode::Binary;
    case Message::Kind::Ping:
      return ws::Opcode::Ping;
    case Message::Kind::Pong:
      return ws::Opcode::Pong;
    case Message::Kind::Close:
      return ws::Opcode::Close;
  }
  __builtin_trap();
}

// A frame of the daemon's encoder turned into the frame a client sends: the
// header checked byte by byte, the mask bit set, the key inserted and the
// payload masked (a plain XOR, independent of the reader's own unmasking).
std::string as_client_frame(const std::string& daemon_frame, ws::Opcode opcode, std::size_t payload_size, bool fin,
                            const unsigned char key[4]) {
  const auto* h = reinterpret_cast<const unsigned char*>(daemon_frame.data());
  MOX_FUZZ_CHECK(daemon_frame.size() >= 2, "a frame shorter than its header");
  MOX_FUZZ_CHECK((h[0] & 0x80) != 0 && (h[0] & 0x70) == 0, "a daemon frame that is not final or has reserved bits");
  MOX_FUZZ_CHECK((h[0] & 0x0F) == static_cast<unsigned>(opcode), "a daemon frame with another opcode");
  MOX_FUZZ_CHECK((h[1] & 0x80) == 0, "a masked daemon frame");
  std::size_t header = 2;
  std::uint64_t length = h[1] & 0x7F;
  if (length == 126) header = 4;
  if (length == 127) header = 10;
  MOX_FUZZ_CHECK(daemon_frame.size() >= header, "a frame shorter than its header");
  if (header > 2) {
    length = 0;
    for (std::size_t i = 2; i < header; ++i) length = length << 8 | h[i];
  }
  MOX_FUZZ_CHECK(length == payload_size, "a daemon header with another length");
  MOX_FUZZ_CHECK(daemon_frame.size() == header + payload_size, "a daemon frame of another size");
  const std::size_t minimal = payload_size < 126 ? 2 : payload_size <= 0xFFFF ? 4 : 10;
  MOX_FUZZ_CHECK(header == minimal, "a daemon header that is not the shortest form");

  std::string out = daemon_frame.substr(0, header);
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  out[1] = static_cast<char>(out[1] | 0x80);
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload_size; ++i)
    out.push_back(static_cast<char>(static_cast<unsigned char>(daemon_frame[header + i]) ^ key[i % 4]));
  return out;
}

std::string client_frame(ws::Opcode opcode, std::string_view payload, bool fin, const unsigned char key[4]) {
  return as_client_frame(ws::frame(opcode, payload), opcode, payload.size(), fin, key);
}

// The daemon's frames of `events`, as a client would send them: data
// messages of two or more bytes in two fragments with a ping between them.
std::string encode_again(const std::vector<Event>& events, const unsigned char key[4], bool fragment) {
  std::string out;
  for (const Event& e : events) {
    if (e.fault) break;
    const ws::Opcode opcode = opcode_of(e.kind);
    const bool data = e.kind == Message::Kind::Text || e.kind == Message::Kind::Binary;
    if (fragment && data && e.payload.size() >= 2) {
      const std::size_t half = e.payload.size() / 2;
      out += client_frame(opcode, std::string_view(e.payload).substr(0, half), false, key);
      out += client_frame(ws::Opcode::Ping, "between", true, key);
      out += client_frame(ws::Opcode::Continuation, std::string_view(e.payload).substr(half), true, key);
      continue;
    }
    out += client_frame(opcode, e.payload, true, key);
  }
  return out;
}

std::vector<Event> without_pings(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.fault || e.kind != Message::Kind::Ping || e.payload != "between") out.push_back(e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<Event> whole = read_all(bytes, 0, false);
  MOX_FUZZ_CHECK(read_all(bytes, step == 0 ? 1 : step, false) == whole, "the outcome depends on the reads' sizes");
  MOX_FUZZ_CHECK(read_all(bytes, step, true) == whole, "the outcome depends on append() versus prepare()/commit()");

  std::vector<Event> messages;
  for (const Event& e : whole)
    if (!e.fault) messages.push_back(e);
  if (messages.empty()) return 0;
  const unsigned char key[4] = {static_cast<unsigned char>(step), 0x5a, static_cast<unsigned char>(size),
                                static_cast<unsigned char>(step ^ 0xa5)};
  for (bool fragment : {false, true}) {
    const std::string again = encode_again(messages, key, fragment);
    std::vector<Event> read_again = read_all(again, step, false);
    if (fragment) {
      // Pings that the input itself carried with this payload stay: only
      // the ones placed between fragments are taken out.
      std::vector<Event> expected = without_pings(messages);
      MOX_FUZZ_CHECK(without_pings(read_again) == expected, "re-encoded fragments read back differently");
    } else {
      MOX_FUZZ_CHECK(read_again == messages, "re-encoded messages read back differently");
    }
  }
  return 0;
}
