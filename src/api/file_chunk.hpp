// FileChunk: a piece of a file read into a buffer that the chunks of one
// read share, written as a base64 JSON string. ReadBuffer owns the bytes
// and counts who holds them (the read job, a read under way on the pool,
// every chunk not yet written), so that a read job refills a buffer once no
// chunk of it is left and a chunk costs no allocation or copy of its own.
// Holders may be on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "rpc/json_write.hpp"

namespace mox::fs_api {

class ReadBuffer {
 public:
  ReadBuffer() = default;  // holds nothing
  // A new buffer of `size` bytes, not zeroed, held only by this handle.
  explicit ReadBuffer(std::size_t size);
  ReadBuffer(const ReadBuffer& other) noexcept;
  ReadBuffer(ReadBuffer&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ReadBuffer& operator=(ReadBuffer other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ReadBuffer();

  std::uint8_t* data() const { return state_->bytes; }
  std::size_t size() const { return state_->size; }

  // True when this handle is the buffer's only holder: its bytes may be
  // refilled, and whatever the other holders read of them came first.
  bool sole() const { return state_ != nullptr && state_->holders.load(std::memory_order_acquire) == 1; }

 private:
  struct State {
    std::atomic<std::uint32_t> holders;
    std::size_t size;
    std::uint8_t* bytes;  // right behind the state, in the same allocation
  };
  State* state_ = nullptr;
};

struct FileChunk {
  ReadBuffer buffer;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {buffer.data() + offset, size}; }

  void write_json(json::JsonWriter& writer) const;
  // The JSON string as it reads inside another JSON string. Always true.
  bool write_json_escaped(std::string& out) const;
  // Bytes write_json_escaped appends.
  std::size_t escaped_size() const;
};

}  // namespace mox::fs_api
