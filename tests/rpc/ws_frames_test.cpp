// The frame reader against hand-built client frames: reassembly, control
// frames between fragments, partial arrival and every violation a server
// must refuse; and the header of the daemon's own frames.
#include "rpc/ws_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_frames.hpp"

namespace mox::ws {
namespace {

using testing::client_frame;
using testing::kBinary, testing::kClose, testing::kContinuation, testing::kFin, testing::kPing, testing::kPong,
    testing::kText;

// Every outcome of feeding `bytes`, as text: "Text:hello", "Ping:p",
// "Close:1000:bye", "Fault:1002", ... until more bytes are needed or a fault.
// With `release`, the reader is asked to let go of its buffer before each
// read, as the receive loop does while its client is quiet.
std::vector<std::string> outcomes(const std::string& bytes, std::size_t piece = 0, bool release = false) {
  FrameReader reader(64);
  std::vector<std::string> seen;
  std::size_t fed = 0;
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<NeedMore>(next)) {
      if (fed == bytes.size()) return seen;
      auto n = piece == 0 ? bytes.size() - fed : std::min(piece, bytes.size() - fed);
      if (release) reader.release();
      reader.append(std::string_view(bytes).substr(fed, n));
      fed += n;
      continue;
    }
    if (auto* fault = std::get_if<FrameFault>(&next)) {
      seen.push_back("Fault:" + std::to_string(fault->close_code));
      return seen;
    }
    const auto& m = std::get<Message>(next);
    static const char* kNames[] = {"Text", "Binary", "Ping", "Pong", "Close"};
    std::string text = kNames[static_cast<int>(m.kind)];
    if (m.close_code)
      text += ":" + std::to_string(*m.close_code) + ":" + std::string(m.payload.substr(2));
    else
      text += ":" + std::string(m.payload);
    seen.push_back(text);
  }
}

TEST(FrameReader, MessagesFromWholeAndPartialFrames) {
  const std::string long_text(300, 'x');
  const std::string huge_text(70000, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"single text", client_frame(kFin | kText, "hello"), {"Text:hello"}},
      {"16-bit length", client_frame(kFin | kText, long_text), {"Text:" + long_text}},
      {"64-bit length", client_frame(kFin | kText, huge_text), {"Text:" + huge_text}},
      {"fragments with a ping between",
       client_frame(kText, "ab") + client_frame(kContinuation, "cd") + client_frame(kFin | kPing, "p") +
           client_frame(kFin | kContinuation, "ef"),
       {"Ping:p", "Text:abcdef"}},
      {"binary and pong",
       client_frame(kFin | kBinary, "\x01\x02") + client_frame(kFin | kPong, "q"),
       {"Binary:\x01\x02", "Pong:q"}},
      {"close with code and reason",
       client_frame(kFin | kClose, std::string("\x03\xe8", 2) + "bye"),
       {"Close:1000:bye"}},
      {"empty close", client_frame(kFin | kClose, ""), {"Close:"}},
      {"two messages in one read",
       client_frame(kFin | kText, "1") + client_frame(kFin | kText, "2"),
       {"Text:1", "Text:2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomes(c.bytes), c.expected) << c.name;
    EXPECT_EQ(outcomes(c.bytes, 1), c.expected) << c.name << ", one byte at a time";
    EXPECT_EQ(outcomes(c.bytes, 7), c.expected) << c.name << ", seven bytes at a time";
    EXPECT_EQ(outcomes(c.bytes, 7, true), c.expected) << c.name << ", seven bytes at a time, released between";
  }
}

TEST(FrameReader, ViolationsFailTheConnectionWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The split UTF-8 case starts with a valid but incomplete sequence, so only the joined text
  // shows the error. The reserved close code is 03 ed, or 1005. The oversized frame declares
  // kFrameLimit + 1 bytes but carries none, so it must be refused from its header alone.
  const std::vector<Case> cases = {
      {"unmasked", client_frame(kFin | kText, "hi", false), "Fault:1002"},
      {"reserved bit", client_frame(kFin | 0x40 | kText, "hi"), "Fault:1002"},
      {"unknown opcode", client_frame(kFin | 0x3, "hi"), "Fault:1002"},
      {"long ping", client_frame(kFin | kPing, std::string(126, 'p')), "Fault:1002"},
      {"fragmented ping", client_frame(kPing, "p"), "Fault:1002"},
      {"continuation first", client_frame(kFin | kContinuation, "x"), "Fault:1002"},
      {"text inside fragments", client_frame(kText, "a") + client_frame(kFin | kText, "b"), "Fault:1002"},
      {"text not UTF-8", client_frame(kFin | kText, "\xff\xfe"), "Fault:1007"},
      {"fragmented text not UTF-8", client_frame(kText, "\xe2\x82") + client_frame(kFin | kContinuation, "\x28"),
       "Fault:1007"},
      {"one-byte close", client_frame(kFin | kClose, "\x03"), "Fault:1002"},
      {"reserved close code", client_frame(kFin | kClose, std::string("\x03\xed", 2)), "Fault:1002"},
      {"frame over 16 MiB", client_frame(kFin | kBinary, "", true, kFrameLimit + 1), "Fault:1009"},
  };
  for (const auto& c : cases) {
    auto seen = outcomes(c.bytes);
    // A reader that merely waited for more bytes would leave the list empty, and back() on an
    // empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back(), c.expected) << c.name;
  }
}

TEST(FrameReader, FragmentsBeyondTheMessageLimitAreRefused) {
  FrameReader reader(64);
  const std::string chunk(kFrameLimit, 'z');
  reader.append(client_frame(kBinary, chunk));
  // Each round first confirms that the previous fragment was accepted, then adds another. The
  // opening frame and three continuations make 4 x 16 MiB.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<NeedMore>(reader.next()));
    reader.append(client_frame(kContinuation, chunk));
  }
  ASSERT_TRUE(std::holds_alternative<NeedMore>(reader.next()));  // exactly 64 MiB so far
  // Every frame here is within the frame limit; this single byte takes the joined message over its
  // own limit.
  reader.append(client_frame(kFin | kContinuation, "!"));
  auto next = reader.next();
  ASSERT_TRUE(std::holds_alternative<FrameFault>(next));
  EXPECT_EQ(std::get<FrameFault>(next).close_code, kCloseTooBig);
}

TEST(FrameHeader, ShortestLengthFormForEachSize) {
  struct Case {
    std::uint64_t length;
    std::vector<std::uint8_t> expected;
  };
  // The first byte 0x81 is the final-fragment bit plus the text opcode. Lengths up to 125 sit in
  // the second byte; 126 there announces two length bytes and 127 announces eight, most
  // significant first, so 65536 ends in 1, 0, 0. The mask bit stays clear, as server frames are
  // unmasked.
  const std::vector<Case> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kMaxHeaderSize];
    auto size = write_frame_header(out, Opcode::Text, c.length);
    // Only the bytes counted by the returned size are compared; the rest of the buffer is
    // uninitialised.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + size), c.expected) << c.length;
  }
}

}  // namespace
}  // namespace mox::ws
