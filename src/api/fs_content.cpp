#include "api/fs_content.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "api/fs_tree.hpp"
#include "logs/log.hpp"
#include "rpc/json.hpp"
#include "rpc/stream_ends.hpp"
#include "util/fd.hpp"
#include "util/path_util.hpp"

namespace mox::fs_api {

namespace {

constexpr const char* kTarget = "server::api::fs_api";
constexpr std::size_t kSha1Length = 20;
// Reads for hashing go through a buffer this large: few system calls, and
// it stays in the cache beside the digest state.
constexpr std::size_t kHashBufferSize = 128 * 1024;
// Chunk buffers one read of a streamed file fills: as many as the stream's
// queue takes without waiting.
constexpr std::size_t kReadBatch = kMethodQueueCapacity;
// Bytes of a client's stream gathered before one write.
constexpr std::size_t kWriteBatchSize = 64 * 1024;
constexpr std::array<std::string_view, 3> kOpenModeNames = {"Create", "Existing", "New"};

template <class T>
std::string success_json(const T& value) {
  std::string out;
  json::JsonWriter writer(out);
  write_fs_success(writer, [&](json::JsonWriter& w) { value.write_json(w); });
  return out;
}

std::string failure_json(const Error& error, std::string_view context) {
  std::string out;
  json::JsonWriter writer(out);
  write_fs_failure(writer, FsError::from_io_error(error, context));
  return out;
}

std::string path_context(const std::string& local) { return "path: " + local; }

// Non-blocking, so that a named pipe never holds a worker: opening one waits
// for no peer, and reading one waits for no data (no writer reads as end of
// file, a silent one as EAGAIN). Reads and writes of regular files ignore the
// flag.
Result<UniqueFd> open_file(const std::string& local, int flags, mode_t mode = 0) {
  int fd = ::open(local.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return Error::last_os();
  return UniqueFd(fd);
}

// Streams the file from its current position in chunks of at most
// kReadChunkSize bytes; ends at end of file, after the first read error
// (sent as a failure item), or when the client's stream is gone. One readv
// fills up to kReadBatch chunk buffers, so a large file costs one system
// call per batch rather than per chunk; the items are the same either way.
Task<void> read_job(UniqueFd file, ReadStream stream) {
  // Items and results are named locals: g++ 12 mishandles temporaries of
  // class type inside a co_await expression.
  std::array<std::vector<std::uint8_t>, kReadBatch> chunks;
  std::array<iovec, kReadBatch> slots;
  for (;;) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      chunks[i].resize(kReadChunkSize);
      slots[i] = {chunks[i].data(), kReadChunkSize};
    }
    ssize_t n = ::readv(file.get(), slots.data(), static_cast<int>(slots.size()));
    if (n == 0) co_return;
    if (n < 0) {
      FsResult<Base64> failed(FsError::from_io_error(Error::last_os()));
      auto ignored = co_await stream.send(std::move(failed));
      co_return;
    }
    auto left = static_cast<std::size_t>(n);
    for (std::size_t i = 0; left > 0; ++i) {
      const std::size_t size = std::min(left, kReadChunkSize);
      left -= size;
      chunks[i].resize(size);
      FsResult<Base64> item(Base64{std::move(chunks[i])});
      auto sent = co_await stream.send(std::move(item));
      if (!sent) co_return;
    }
  }
}

void launch_read_job(const Scope& scope, UniqueFd file, ReadStream stream) {
  scope.launch([file = std::move(file), stream = std::move(stream)]() mutable -> Task<void> {
    return read_job(std::move(file), std::move(stream));
  });
}

// A SHA-1 computation fed piece by piece.
class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1) context_.reset();
  }
  explicit operator bool() const { return context_ != nullptr; }
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  Base64 finish() {
    Base64 out{std::vector<std::uint8_t>(EVP_MAX_MD_SIZE)};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), out.bytes.data(), &length);
    out.bytes.resize(length);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Writes every chunk of `stream` at the file's position, gathered into
// writes of up to kWriteBatchSize bytes; whatever ends the stream, the bytes
// gathered so far are written first. Every byte written is also fed to
// `digest` when there is one. An I/O error is returned as such; a stream
// that the client failed is returned wrapped in `stream_failed` so the
// caller can tell the two apart.
Task<Result<void>> write_stream(int fd, WriteStream& stream, bool& stream_failed, Sha1* digest = nullptr) {
  std::vector<std::uint8_t> gathered;
  gathered.reserve(kWriteBatchSize);
  auto write = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    auto written = write_all(fd, std::as_bytes(bytes));
    if (written && digest != nullptr) digest->update(bytes);
    return written;
  };
  auto flush = [&]() -> Result<void> {
    auto written = write(gathered);
    gathered.clear();
    return written;
  };
  for (;;) {
    auto item = co_await stream.receive();
    if (!item) co_return flush();
    if (!*item) {
      auto flushed = flush();
      if (!flushed) co_return flushed;
      stream_failed = true;
      co_return std::move(*item).error();
    }
    const auto& bytes = item->value().bytes;
    if (gathered.size() + bytes.size() > kWriteBatchSize) {
      auto flushed = flush();
      if (!flushed) co_return flushed;
    }
    if (bytes.size() >= kWriteBatchSize) {
      auto written = write(bytes);
      if (!written) co_return written;
    } else {
      gathered.insert(gathered.end(), bytes.begin(), bytes.end());
    }
  }
}

}  // namespace

std::string_view open_mode_name(OpenMode mode) { return kOpenModeNames[static_cast<std::size_t>(mode)]; }

Result<OpenMode> read_open_mode(json::Element value) {
  std::string_view name;
  if (value.is_object()) {
    auto object = value.get_object().value_unsafe();
    if (object.size() != 1) return Error("invalid value: map, expected map with a single key");
    auto member = *object.begin();
    if (!member.value.is_null()) return json::invalid_type(member.value, "unit");
    name = member.key;
  } else if (value.is_string()) {
    name = value.get_string().value_unsafe();
  } else {
    return json::invalid_type(value, "string or map");
  }
  for (std::size_t i = 0; i < kOpenModeNames.size(); ++i) {
    if (name == kOpenModeNames[i]) return static_cast<OpenMode>(i);
  }
  return Error(fmt::format("unknown variant `{}`, expected one of `Create`, `Existing`, `New`", name));
}

Result<Base64> sha1_of(int fd) {
  Sha1 digest;
  if (!digest) return Error("SHA-1 is not available");
  std::vector<std::uint8_t> buffer(kHashBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

std::string read_file(const ProtocolPath& path, ReadStream stream, const Scope& scope) {
  LOG_TRACE(kTarget, "FsApi#read_file {}", path.debug());
  const std::string local = path.to_local_path().native();
  auto file = open_file(local, O_RDONLY);
  if (!file) return failure_json(file.error(), path_context(local));
  launch_read_job(scope, std::move(file).value(), std::move(stream));
  return success_json(FsEmpty{});
}

std::string read_file_with_attributes(const ProtocolPath& path, ReadStream stream, const Scope& scope) {
  LOG_TRACE(kTarget, "FsApi#read_file_with_attributes {}", path.debug());
  const std::string local = path.to_local_path().native();
  struct stat st;
  if (::lstat(local.c_str(), &st) != 0) return failure_json(Error::last_os(), path_context(local));
  FileAttributes attributes = FileAttributes::from_stat(st, file_name(local));
  auto file = open_file(local, O_RDONLY);
  if (!file) return failure_json(file.error(), path_context(local));
  launch_read_job(scope, std::move(file).value(), std::move(stream));
  return success_json(attributes);
}

std::string file_hash(const ProtocolPath& path) {
  LOG_TRACE(kTarget, "FsApi#file_hash {}", path.debug());
  const std::string local = path.to_local_path().native();
  auto file = open_file(local, O_RDONLY);
  if (!file) return failure_json(file.error(), path_context(local));
  auto digest = sha1_of(file->get());
  if (!digest) return failure_json(digest.error(), path_context(local));
  return success_json(digest.value());
}

Task<Result<std::string>> write_file(ProtocolPath path, WriteStream stream, std::optional<Base64> expected_hash,
                                     OpenMode mode) {
  const std::string local = path.to_local_path().native();
  std::string expected_text;
  if (expected_hash) {
    std::string encoded;
    base64_encode(encoded, expected_hash->bytes);
    expected_text = base64_log_form(encoded);
  }
  LOG_TRACE(kTarget, "FsApi#write_file {}, mode {}, expected hash: {}", local, open_mode_name(mode),
            expected_hash ? fmt::format("Some({})", expected_text) : std::string("None"));
  const std::string context = path_context(local);

  int flags = O_RDWR;
  if (mode == OpenMode::Create) flags |= O_CREAT;
  if (mode == OpenMode::New) flags |= O_CREAT | O_EXCL;
  auto opened = open_file(local, flags, 0666);
  if (!opened) co_return failure_json(opened.error(), context);
  UniqueFd file = std::move(opened).value();  // closing it also releases the lock
  const int fd = file.get();

  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) co_return failure_json(Error::last_os(), context);
  }
  if (expected_hash) {
    auto actual = sha1_of(fd);
    if (!actual) co_return failure_json(actual.error(), context);
    if (expected_hash->bytes.size() != kSha1Length || expected_hash->bytes != actual->bytes) {
      ::flock(fd, LOCK_UN);
      std::string actual_text;
      base64_encode(actual_text, actual->bytes);
      co_return Error(fmt::format("File changed on disk. Expected hash: {}, actual: {}", expected_text,
                                  base64_log_form(actual_text)))
          .context(context);
    }
  }
  // The new contents are hashed as they are written, under the lock, rather
  // than read back afterwards: the same digest for every writer that takes
  // the lock, without a second pass over the file. A program that changes
  // the file meanwhile without the lock makes the digest differ from the
  // file, so the next guarded write reports the change instead of
  // overwriting it.
  Sha1 digest;
  if (!digest) co_return Error("SHA-1 is not available").context(context);
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) co_return failure_json(Error::last_os(), context);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) co_return failure_json(Error::last_os(), context);

  bool stream_failed = false;
  auto written = co_await write_stream(fd, stream, stream_failed, &digest);
  if (!written) {
    if (stream_failed) co_return std::move(written).error().context(context);
    co_return failure_json(written.error(), context);
  }
  ::flock(fd, LOCK_UN);
  co_return success_json(digest.finish());
}

Task<Result<std::string>> create_file(ProtocolPath path, std::optional<WriteStream> stream) {
  const std::filesystem::path local = path.to_local_path();
  log_create_file(local);
  auto opened = open_new_file_for_write(local);
  if (!opened) co_return create_file_result(local, std::move(opened).error());
  UniqueFd file = std::move(opened).value();
  if (stream) {
    bool stream_failed = false;
    auto written = co_await write_stream(file.get(), *stream, stream_failed);
    if (!written && stream_failed) co_return std::move(written).error().context(path_context(local.native()));
    if (!written) co_return create_file_result(local, written);
  }
  co_return create_file_result(local, Result<void>());
}

}  // namespace mox::fs_api
