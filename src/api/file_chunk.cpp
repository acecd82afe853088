#include "api/file_chunk.hpp"

#include <new>

#include "rpc/base64.hpp"

namespace mox::fs_api {

ReadBuffer::ReadBuffer(std::size_t size) {
  void* memory = ::operator new(sizeof(State) + size);
  state_ = new (memory) State{{1}, size, static_cast<std::uint8_t*>(memory) + sizeof(State)};
}

ReadBuffer::ReadBuffer(const ReadBuffer& other) noexcept : state_(other.state_) {
  if (state_ != nullptr) state_->holders.fetch_add(1, std::memory_order_relaxed);
}

ReadBuffer::~ReadBuffer() {
  if (state_ == nullptr) return;
  // Release: this holder's reads of the bytes come before whoever refills
  // or frees them next.
  if (state_->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  state_->~State();
  ::operator delete(static_cast<void*>(state_));
}

void FileChunk::write_json(json::JsonWriter& writer) const { append_base64_json(writer, bytes()); }

bool FileChunk::write_json_escaped(std::string& out) const {
  append_base64_json_escaped(out, bytes());
  return true;
}

std::size_t FileChunk::escaped_size() const { return base64_json_escaped_size(size); }

}  // namespace mox::fs_api
