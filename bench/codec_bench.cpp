// Codec throughput: base64, JSON string escaping and the wire-message
// encoders and decoders on the hot path (8 KiB file chunks in envelopes),
// plus small control messages. Every row times our code and an anchor doing
// the same job on the same bytes, alternately in the same loop; the row's
// time is ours, `anchor_ns` the anchor's, `vs_anchor` = anchor time / our
// time (above 1: we are faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rpc/base64.hpp"
#include "rpc/json_write.hpp"
#include "rpc/protocol.hpp"
#include "rpc/uid.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Bytes of raw data in one chunk. As base64 this is 2731 groups of four, 10924 characters, the
// last one a padding sign because 8192 leaves a remainder of 2 when divided by 3.
constexpr std::size_t kChunk = 8192;

// The parse result is dereferenced unchecked, so `text` must be a valid id; callers pass literals.
mox::UID uid(std::string_view text) { return *mox::UID::parse(text); }

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes on each call. BM_EncodeChunkFromBytes relies on this: its
  // expected frame comes from chunk_payload(), which draws its own bytes, and still matches what
  // the timed code builds.
  std::mt19937_64 random(42);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A copy with the spare capacity that lets the parser read in place.
std::string padded(std::string_view text) {
  std::string out;
  // simdjson may read up to SIMDJSON_PADDING bytes past the text. When a std::string lacks that
  // capacity, its parser first copies the input, and the copy would be timed too.
  out.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  out.append(text);
  return out;
}

// Times `ours` and `anchor` alternately, `batch` calls each per iteration so
// that reading the clock costs little against small operations. `bytes` is
// what one call processes.
template <class Ours, class Anchor>
void paired(benchmark::State& state, std::size_t bytes, const char* anchor_name, Ours&& ours, Anchor&& anchor,
            int batch = 8) {
  double ours_seconds = 0;
  double anchor_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) anchor();
    auto t2 = Clock::now();
    double ours_batch = std::chrono::duration<double>(t1 - t0).count();
    ours_seconds += ours_batch;
    anchor_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours_batch / batch);
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["anchor_ns"] = anchor_seconds / calls * 1e9;
  state.counters["vs_anchor"] = anchor_seconds / ours_seconds;
  state.SetLabel(anchor_name);
}

// --- Base64 -----------------------------------------------------------------

void BM_Base64Encode8K(benchmark::State& state) {
  const auto bytes = random_bytes(kChunk);
  std::string out;
  out.reserve(mox::base64_encoded_size(kChunk) + 1);
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte.
  std::vector<unsigned char> anchor_out(mox::base64_encoded_size(kChunk) + 1);
  paired(
      state, kChunk, "OpenSSL EVP_EncodeBlock",
      [&] {
        // clear() keeps the capacity, so the timed calls write into memory reserved beforehand
        // instead of allocating.
        out.clear();
        mox::base64_encode(out, bytes);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        // The return value is just a length. ClobberMemory makes the compiler treat the written
        // buffer as read, so the encoding itself can't be dropped as dead work.
        benchmark::DoNotOptimize(EVP_EncodeBlock(anchor_out.data(), bytes.data(), kChunk));
        benchmark::ClobberMemory();
      });
}
// Without UseManualTime the library would time the whole iteration, the anchor's batch included.
BENCHMARK(BM_Base64Encode8K)->UseManualTime();

void BM_Base64Decode8K(benchmark::State& state) {
  std::string text;
  mox::base64_encode(text, random_bytes(kChunk));
  std::vector<std::uint8_t> out;
  out.reserve(kChunk + 16);
  std::vector<unsigned char> anchor_out(kChunk + 16);
  paired(
      state, text.size(), "OpenSSL EVP_DecodeBlock",
      [&] {
        out.clear();
        if (!mox::base64_decode_into(out, text)) std::abort();
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        benchmark::DoNotOptimize(EVP_DecodeBlock(anchor_out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_Base64Decode8K)->UseManualTime();

// The payload of an 8 KiB file chunk: a stream item holding the chunk's
// base64 text.
std::string chunk_payload() {
  // Builds the stream item as unescaped JSON; append_envelope then embeds it in a frame as a
  // string.
  std::string data = "\"";
  mox::base64_encode(data, random_bytes(kChunk));
  data += '"';
  std::string payload;
  mox::append_stream_data(payload, uid("s-3"), data);
  return payload;
}

// --- JSON string escaping ---------------------------------------------------

void escape_vs_copy(benchmark::State& state, const std::string& text) {
  std::string out;
  // Room for text in which each character grows to two, as a quote or backslash does when escaped.
  // Both sides write to this same buffer, so neither gains from a better placed one.
  out.reserve(text.size() * 2);
  paired(
      state, text.size(), "memcpy (std::string::append) of the same bytes",
      [&] {
        out.clear();
        mox::json::append_escaped(out, text);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        out.clear();
        out.append(text);
        benchmark::DoNotOptimize(out.data());
      });
}

// The payload of an 8 KiB file chunk: base64 text needs no escaping.
void BM_EscapeBase64Payload(benchmark::State& state) { escape_vs_copy(state, chunk_payload()); }
BENCHMARK(BM_EscapeBase64Payload)->UseManualTime();

// A result full of short strings: a quote every few bytes.
void BM_EscapeListingPayload(benchmark::State& state) {
  std::string items;
  for (int i = 0; items.size() < kChunk; ++i) {
    if (i > 0) items += ',';
    items += R"({"name":"file-)" + std::to_string(i) + R"(.txt","type":"file","size":)" + std::to_string(i * 37) + "}";
  }
  std::string payload;
  mox::append_call_result(payload, uid("r-17"), R"({"type":"success","value":[)" + items + "]}");
  escape_vs_copy(state, payload);
}
BENCHMARK(BM_EscapeListingPayload)->UseManualTime();

// --- Wire messages ------------------------------------------------------------

const mox::UID kClient = uid("c0ffee00-0000-4000-8000-000000000001");
const mox::UID kDaemon = uid("d1d1d1d1-0000-4000-8000-000000000002");

// Times `encode(frame)`, which appends a whole frame to the empty `frame`,
// against a copy of the finished frame into the same buffer. `bytes` is what
// one call processes.
template <class Encode>
void encode_vs_copy(benchmark::State& state, std::size_t bytes, Encode&& encode, int batch = 8) {
  std::string frame;
  encode(frame);
  const std::string expected = frame;
  paired(
      state, bytes, "memcpy of the finished frame",
      [&] {
        frame.clear();
        encode(frame);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] {
        frame.clear();
        frame.append(expected);
        benchmark::DoNotOptimize(frame.data());
      },
      batch);
}

// The frame of an 8 KiB chunk, from the payload text: what the socket's send
// loop does per message.
void BM_EncodeChunkEnvelope(benchmark::State& state) {
  const std::string payload = chunk_payload();
  encode_vs_copy(state, payload.size(),
                 [&](std::string& frame) { mox::append_envelope(frame, kClient, kDaemon, payload); });
}
BENCHMARK(BM_EncodeChunkEnvelope)->UseManualTime();

// The whole send side of a chunk: base64, the stream item, the envelope.
void BM_EncodeChunkFromBytes(benchmark::State& state) {
  const auto bytes = random_bytes(kChunk);
  // Each stage fills one buffer from the one before: bytes to `data`, `data` to `payload`,
  // `payload` to `frame`. They live outside the timed code, so only the first calls have to grow
  // them.
  std::string data;
  std::string payload;
  std::string frame;
  std::vector<unsigned char> anchor_out(mox::base64_encoded_size(kChunk) + 1);
  std::string expected;
  mox::append_envelope(expected, kClient, kDaemon, chunk_payload());
  paired(
      state, kChunk, "EVP_EncodeBlock + memcpy of the frame",
      [&] {
        // Replaces the old contents with the opening quote and keeps the capacity.
        data.assign(1, '"');
        mox::base64_encode(data, bytes);
        data += '"';
        payload.clear();
        // The stream id is parsed anew on each call, so that cost is part of our time.
        mox::append_stream_data(payload, uid("s-3"), data);
        frame.clear();
        mox::append_envelope(frame, kClient, kDaemon, payload);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] {
        benchmark::DoNotOptimize(EVP_EncodeBlock(anchor_out.data(), bytes.data(), kChunk));
        frame.clear();
        frame.append(expected);
        benchmark::DoNotOptimize(frame.data());
      });
}
BENCHMARK(BM_EncodeChunkFromBytes)->UseManualTime();

// Times `decode(text, parser)` against simdjson's bare DOM parse of the same
// text. `text` must be padded.
template <class Decode>
void decode_vs_dom(benchmark::State& state, const std::string& text, const char* anchor_name, Decode&& decode) {
  simdjson::dom::parser parser;
  simdjson::dom::parser anchor_parser;
  paired(
      state, text.size(), anchor_name,
      [&] {
        auto message = decode(text, parser);
        if (!message) std::abort();
        benchmark::DoNotOptimize(message.value());
      },
      [&] {
        simdjson::dom::element root;
        if (anchor_parser.parse(text).get(root) != simdjson::SUCCESS) std::abort();
        benchmark::DoNotOptimize(root);
      });
}

void BM_DecodeChunkEnvelope(benchmark::State& state) {
  std::string frame;
  mox::append_envelope(frame, kDaemon, kClient, chunk_payload());
  decode_vs_dom(
      state, padded(frame), "simdjson DOM parse of the same frame",
      [](const std::string& text, simdjson::dom::parser& parser) { return mox::transport_from_json(text, parser); });
}
BENCHMARK(BM_DecodeChunkEnvelope)->UseManualTime();

void BM_DecodeChunkPayload(benchmark::State& state) {
  decode_vs_dom(
      state, padded(chunk_payload()), "simdjson DOM parse of the same payload",
      [](const std::string& text, simdjson::dom::parser& parser) { return mox::rpc_from_json(text, parser); });
}
BENCHMARK(BM_DecodeChunkPayload)->UseManualTime();

// The whole receive side of a chunk: frame, payload, base64 to bytes.
void BM_DecodeChunkToBytes(benchmark::State& state) {
  std::string frame;
  mox::append_envelope(frame, kDaemon, kClient, chunk_payload());
  frame = padded(frame);
  const std::string payload = padded(chunk_payload());
  simdjson::dom::parser outer;
  simdjson::dom::parser inner;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kChunk + 16);
  std::vector<unsigned char> anchor_out(kChunk + 16);
  paired(
      state, kChunk, "simdjson parse of frame and payload + EVP_DecodeBlock",
      [&] {
        auto message = mox::transport_from_json(frame, outer);
        if (!message) std::abort();
        auto rpc = mox::rpc_from_json(std::get<mox::Envelope>(message.value()).payload.text(), inner);
        if (!rpc) std::abort();
        std::string_view text = std::get<mox::StreamData>(rpc.value()).data.get_string();
        bytes.clear();
        if (!mox::base64_decode_into(bytes, text)) std::abort();
        benchmark::DoNotOptimize(bytes.data());
      },
      [&] {
        simdjson::dom::element root;
        if (outer.parse(frame).get(root) != simdjson::SUCCESS) std::abort();
        if (inner.parse(payload).get(root) != simdjson::SUCCESS) std::abort();
        std::string_view text = root["data"].get_string();
        benchmark::DoNotOptimize(EVP_DecodeBlock(anchor_out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_DecodeChunkToBytes)->UseManualTime();

// A small control message both ways (per message, not per byte).
void BM_DecodeSmallEnvelope(benchmark::State& state) {
  std::string payload;
  mox::append_stream_resumed(payload, uid("s-3"));
  std::string frame;
  mox::append_envelope(frame, kDaemon, kClient, payload);
  frame = padded(frame);
  payload = padded(payload);
  simdjson::dom::parser outer;
  simdjson::dom::parser inner;
  paired(
      state, frame.size(), "simdjson DOM parse of the frame and of its payload",
      [&] {
        auto message = mox::transport_from_json(frame, outer);
        if (!message) std::abort();
        auto rpc = mox::rpc_from_json(std::get<mox::Envelope>(message.value()).payload.text(), inner);
        if (!rpc) std::abort();
        benchmark::DoNotOptimize(rpc.value());
      },
      [&] {
        simdjson::dom::element root;
        if (outer.parse(frame).get(root) != simdjson::SUCCESS) std::abort();
        if (inner.parse(payload).get(root) != simdjson::SUCCESS) std::abort();
        benchmark::DoNotOptimize(root);
      },
      64);
}
BENCHMARK(BM_DecodeSmallEnvelope)->UseManualTime();

void BM_EncodeSmallEnvelope(benchmark::State& state) {
  std::string payload;
  std::string frame;
  mox::append_stream_resumed(payload, uid("s-3"));
  mox::append_envelope(frame, kClient, kDaemon, payload);
  encode_vs_copy(
      state, frame.size(),
      [&](std::string& out) {
        payload.clear();
        mox::append_stream_resumed(payload, uid("s-3"));
        mox::append_envelope(out, kClient, kDaemon, payload);
      },
      64);
}
BENCHMARK(BM_EncodeSmallEnvelope)->UseManualTime();

}  // namespace
