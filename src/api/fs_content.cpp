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
#include <climits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "api/fs_tree.hpp"
#include "logs/log.hpp"
#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "util/fd.hpp"
#include "util/path_util.hpp"
#include "util/queue.hpp"
#include "util/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

namespace mox::fs_api {

namespace {

constexpr const char* kTarget = "server::api::fs_api";
constexpr std::size_t kSha1Length = 20;
// Reads for hashing go through a buffer this large: few system calls, and
// it stays in the cache beside the digest state.
constexpr std::size_t kHashBufferSize = 128 * 1024;
// Bytes one read of a streamed file fills (32 chunks). Each read is a
// trip to the blocking pool and back: with 64 KiB per trip readFile ran at
// 0.37-0.52 of sftp get instead of 0.54-0.56.
constexpr std::size_t kReadBatchSize = 4 * kMethodQueueCapacity * kReadChunkSize;
// Bytes of a client's stream gathered before one write on the pool (with
// 64 KiB, writeFile ran at 0.26-0.27 of sftp put instead of 0.38), and the
// most gathered while the write before is still under way: more than the
// 100 items a client sends between two resumes, so that a resume never
// waits for a write unless the file is slower than the stream.
constexpr std::size_t kWriteBatchSize = 256 * 1024;
constexpr std::size_t kWriteBacklog = 1024 * 1024;
// Pauses between tries of a lock that another holds: from the first up to
// the most, doubling.
constexpr auto kLockRetryFirst = std::chrono::milliseconds(1);
constexpr auto kLockRetryMost = std::chrono::milliseconds(50);
constexpr std::array<std::string_view, 3> kOpenModeNames = {"Create", "Existing", "New"};

FsError failure(const Error& error, std::string_view context) { return FsError::from_io_error(error, context); }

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

// What a read job shares with the pool thread that reads for it: after an
// abort the job's frame is gone while a read may still be under way.
struct ReadSource {
  UniqueFd file;
};

// Streams the file from its current position in chunks of at most
// kReadChunkSize bytes; ends at end of file, after the first read error
// (sent as a failure item), or when the client's stream is gone. Each read
// runs on the blocking pool and fills up to kReadBatchSize bytes, so a
// large file costs one system call and one trip to the pool per batch
// rather than per chunk; the items are the same either way. The chunks are
// views of the batch's buffer: the job reads into one buffer while the
// chunks of the other are still on their way out, and takes a new one only
// when neither is free.
Task<void> read_job(std::shared_ptr<ReadSource> source, ReadStream stream, BlockingPool* pool) {
  ReadBuffer current(kReadBatchSize);
  ReadBuffer spare;
  // Items and results are named locals: g++ 12 mishandles temporaries of
  // class type inside a co_await expression.
  for (;;) {
    if (!current.sole()) {
      std::swap(current, spare);
      if (!current.sole()) current = ReadBuffer(kReadBatchSize);
    }
    auto read = [source, buffer = current]() mutable -> ssize_t {
      // Let go of the buffer before the result is handed back, so that the
      // job finds it free for the batch after next.
      const ReadBuffer held = std::move(buffer);
      for (;;) {
        const ssize_t n = ::read(source->file.get(), held.data(), held.size());
        if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
      }
    };
    const ssize_t n = co_await pool->run(std::move(read));
    if (n == 0) co_return;
    if (n < 0) {
      FsResult<FileChunk> failed(FsError::from_io_error(Error::os(static_cast<int>(-n))));
      auto ignored = co_await stream.send(std::move(failed));
      co_return;
    }
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(n);) {
      const std::size_t size = std::min(static_cast<std::size_t>(n) - offset, kReadChunkSize);
      FsResult<FileChunk> item(
          FileChunk{current, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)});
      offset += size;
      auto sent = co_await stream.send(std::move(item));
      if (!sent) co_return;
    }
  }
}

void launch_read_job(const Scope& scope, std::shared_ptr<ReadSource> source, ReadStream stream, BlockingPool* pool) {
  scope.launch([source = std::move(source), stream = std::move(stream), pool]() mutable -> Task<void> {
    return read_job(std::move(source), std::move(stream), pool);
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

// What a write shares with the pool thread that writes for it: the file
// (closing it also releases its lock) and the digest.
struct WriteTarget {
  UniqueFd file;
  std::optional<Sha1> digest;
};

// The items of a client's stream that one system call writes: their bytes
// as they were decoded, never gathered into another buffer.
struct WriteBatch {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t bytes = 0;
};

// Writes every piece of `batch` at the file's position (one writev while
// the file takes everything, as it does but for errors), then feeds them
// to the digest.
Result<void> write_batch(WriteTarget& target, const WriteBatch& batch) {
  std::vector<iovec> slots;
  slots.reserve(batch.pieces.size());
  for (const auto& piece : batch.pieces) slots.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  for (std::size_t first = 0; first < slots.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(slots.size() - first, IOV_MAX));
    ssize_t n = ::writev(target.file.get(), slots.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error("failed to write whole buffer");
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      iovec& slot = slots[first];
      const std::size_t taken = std::min(left, slot.iov_len);
      slot.iov_base = static_cast<std::uint8_t*>(slot.iov_base) + taken;
      slot.iov_len -= taken;
      left -= taken;
      if (slot.iov_len == 0) ++first;
    }
    while (first < slots.size() && slots[first].iov_len == 0) ++first;
  }
  if (target.digest) {
    for (const auto& piece : batch.pieces) target.digest->update(piece);
  }
  return {};
}

// A written batch, handed back so that its buffers are freed on the
// network side that allocated them.
struct WrittenBatch {
  Result<void> outcome;
  WriteBatch batch;
};

// Writes batches on the blocking pool, one at a time, while the caller
// goes on gathering the next: reading the client's stream and writing the
// file overlap.
class BatchWriter {
 public:
  BatchWriter(std::shared_ptr<WriteTarget> target, BlockingPool* pool) : target_(std::move(target)), pool_(pool) {}

  // True while a batch is being written.
  bool busy() {
    if (in_flight_) {
      bool closed = false;
      if (auto written = in_flight_->try_receive(closed))
        settle(std::move(written));
      else if (closed)
        settle(std::nullopt);
    }
    return in_flight_.has_value();
  }

  // Starts writing `batch` once the batch under way is written; the
  // outcome of every batch so far.
  Task<Result<void>> write(WriteBatch batch) {
    auto outcome = co_await wait();
    if (!outcome) co_return outcome;
    auto [done, waiting] = make_queue<WrittenBatch>(1);
    in_flight_ = std::move(waiting);
    pool_->submit([target = target_, batch = std::move(batch), done = std::move(done)]() mutable {
      WrittenBatch written{write_batch(*target, batch), std::move(batch)};
      (void)done.try_send(written);
    });
    co_return outcome;
  }

  // Waits for the batch under way; the outcome of every batch so far.
  Task<Result<void>> wait() {
    if (in_flight_) {
      auto written = co_await in_flight_->receive();
      settle(std::move(written));
    }
    co_return outcome_;
  }

 private:
  void settle(std::optional<WrittenBatch> written) {
    in_flight_.reset();
    if (!written)
      outcome_ = Error("the write was abandoned");  // the pool stopped first
    else if (!written->outcome && outcome_)
      outcome_ = std::move(written->outcome);
  }

  std::shared_ptr<WriteTarget> target_;
  BlockingPool* pool_;
  std::optional<QueueReceiver<WrittenBatch>> in_flight_;
  Result<void> outcome_;
};

// Writes every chunk of `stream` at the file's position, each batch on the
// blocking pool while the next is gathered: a batch starts once it holds
// kWriteBatchSize bytes and no write is under way, or, behind a slow
// write, once it holds kWriteBacklog bytes (the stream then waits, and the
// client with it). Whatever ends the stream, the bytes gathered so far are
// written first. Every byte written is also fed to the target's digest when
// it has one. An I/O error is returned as such; a stream that the client
// failed is returned with `stream_failed` set so the caller can tell the
// two apart.
Task<Result<void>> write_stream(std::shared_ptr<WriteTarget> target, WriteStream& stream, bool& stream_failed,
                                BlockingPool* pool) {
  BatchWriter writer(std::move(target), pool);
  WriteBatch gathering;
  for (;;) {
    auto item = co_await stream.receive();
    if (!item || !*item) {
      if (!gathering.pieces.empty()) {
        auto started = co_await writer.write(std::move(gathering));
        if (!started) co_return started;
      }
      auto written = co_await writer.wait();
      if (!written) co_return written;
      if (!item) co_return written;
      stream_failed = true;
      co_return std::move(*item).error();
    }
    auto& bytes = item->value().bytes;
    if (bytes.empty()) continue;
    gathering.bytes += bytes.size();
    gathering.pieces.push_back(std::move(bytes));
    const bool full = gathering.bytes >= kWriteBacklog || gathering.pieces.size() >= IOV_MAX;
    if (full || (gathering.bytes >= kWriteBatchSize && !writer.busy())) {
      auto written = co_await writer.write(std::move(gathering));
      if (!written) co_return written;
      gathering = WriteBatch{};
    }
  }
}

// Closes the written file on the pool: after a file was emptied and
// written anew, some file systems start writing it back from close itself.
Task<void> close_file(std::shared_ptr<WriteTarget> target, BlockingPool* pool) {
  auto close = [target] { target->file.reset(); };
  co_await pool->run(std::move(close));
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

Result<Base64> sha1_of(int fd, const LifetimeRef& alive) {
  Sha1 digest;
  if (!digest) return Error("SHA-1 is not available");
  std::vector<std::uint8_t> buffer(kHashBufferSize);
  for (;;) {
    if (alive.is_terminated()) return stopped_error();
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

namespace {

Task<Result<FsResult<ReadAnswer>>> open_and_stream(ReadFileParams params, Scope scope, BlockingPool* pool,
                                                   bool with_attributes) {
  using Answer = FsResult<ReadAnswer>;
  const ProtocolPath& path = params.path;
  if (with_attributes) {
    LOG_TRACE(kTarget, "FsApi#read_file_with_attributes {}", path.debug());
  } else {
    LOG_TRACE(kTarget, "FsApi#read_file {}", path.debug());
  }
  const std::string local = path.to_local_path().native();
  struct Opened {
    std::shared_ptr<ReadSource> source;
    std::optional<FileAttributes> attributes;
  };
  auto open = [local, with_attributes]() -> Result<Opened> {
    Opened opened;
    if (with_attributes) {
      struct stat st;
      if (::lstat(local.c_str(), &st) != 0) return Error::last_os();
      opened.attributes = FileAttributes::from_stat(st, file_name(local));
    }
    auto file = open_file(local, O_RDONLY);
    if (!file) return std::move(file).error();
    opened.source = std::make_shared<ReadSource>();
    opened.source->file = std::move(file).value();
    return opened;
  };
  auto opened = co_await pool->run(std::move(open));
  if (!opened) co_return Answer(failure(opened.error(), path_context(local)));
  launch_read_job(scope, std::move(opened->source), std::move(params.byte_stream), pool);
  if (opened->attributes) co_return Answer(ReadAnswer(*opened->attributes));
  co_return Answer(ReadAnswer(FsEmpty{}));
}

}  // namespace

Task<Result<FsResult<ReadAnswer>>> read_file(FsContext context, ReadFileParams params) {
  return open_and_stream(std::move(params), std::move(context.scope), context.blocking, false);
}

Task<Result<FsResult<ReadAnswer>>> read_file_with_attributes(FsContext context, ReadFileParams params) {
  return open_and_stream(std::move(params), std::move(context.scope), context.blocking, true);
}

FsResult<Base64> file_hash(const PathParams& params, LifetimeRef alive) {
  const ProtocolPath& path = params.path;
  LOG_TRACE(kTarget, "FsApi#file_hash {}", path.debug());
  const std::string local = path.to_local_path().native();
  auto file = open_file(local, O_RDONLY);
  if (!file) return failure(file.error(), path_context(local));
  auto digest = sha1_of(file->get(), alive);
  if (!digest) return failure(digest.error(), path_context(local));
  return std::move(digest).value();
}

Task<Result<FsResult<Base64>>> write_file(FsContext context, WriteFileParams params) {
  BlockingPool* pool = context.blocking;
  using Answer = FsResult<Base64>;
  const std::optional<Base64>& expected_hash = params.expected_hash;
  const OpenMode mode = params.open_mode;
  const std::string local = params.path.to_local_path().native();
  std::string expected_text;
  if (expected_hash) {
    std::string encoded;
    base64_encode(encoded, expected_hash->bytes);
    expected_text = base64_log_form(encoded);
  }
  LOG_TRACE(kTarget, "FsApi#write_file {}, mode {}, expected hash: {}", local, open_mode_name(mode),
            expected_hash ? fmt::format("Some({})", expected_text) : std::string("None"));
  const std::string error_context = path_context(local);

  int flags = O_RDWR;
  if (mode == OpenMode::Create) flags |= O_CREAT;
  if (mode == OpenMode::New) flags |= O_CREAT | O_EXCL;
  auto target = std::make_shared<WriteTarget>();
  auto open = [target, local, flags]() -> Result<void> {
    auto opened = open_file(local, flags, 0666);
    if (!opened) return std::move(opened).error();
    target->file = std::move(opened).value();
    return {};
  };
  auto opened = co_await pool->run(std::move(open));
  if (!opened) co_return Answer(failure(opened.error(), error_context));

  // The lock is tried without waiting, and tried again after a growing
  // pause while another holds it: no thread is held while the lock is
  // waited for, and a cancel or a closed connection ends the wait.
  for (auto pause = kLockRetryFirst;; pause = std::min(pause * 2, kLockRetryMost)) {
    auto try_lock = [target]() -> int {
      while (::flock(target->file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
      }
      return 0;
    };
    const int locked = co_await pool->run(std::move(try_lock));
    if (locked == 0) break;
    if (locked != EWOULDBLOCK) co_return Answer(failure(Error::os(locked), error_context));
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Under the lock: the expected hash checked against the current contents,
  // then the file emptied. The new contents are hashed as they are
  // written, rather than read back afterwards: the same digest for every
  // writer that takes the lock, without a second pass over the file. A
  // program that changes the file meanwhile without the lock makes the
  // digest differ from the file, so the next guarded write reports the
  // change instead of overwriting it.
  if (expected_hash) {
    auto hash = [target]() { return sha1_of(target->file.get()); };
    auto current = co_await pool->run(std::move(hash));
    if (!current) co_return Answer(failure(current.error(), error_context));
    if (expected_hash->bytes.size() != kSha1Length || expected_hash->bytes != current->bytes) {
      std::string actual_text;
      base64_encode(actual_text, current->bytes);
      co_return Error(fmt::format("File changed on disk. Expected hash: {}, actual: {}", expected_text,
                                  base64_log_form(actual_text)))
          .context(error_context);
    }
  }
  target->digest.emplace();
  if (!*target->digest) co_return Error("SHA-1 is not available").context(error_context);
  auto empty = [target]() -> Result<void> {
    const int fd = target->file.get();
    while (::ftruncate(fd, 0) != 0) {
      if (errno != EINTR) return Error::last_os();
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) return Error::last_os();
    return {};
  };
  auto emptied = co_await pool->run(std::move(empty));
  if (!emptied) co_return Answer(failure(emptied.error(), error_context));

  bool stream_failed = false;
  auto written = co_await write_stream(target, params.byte_stream, stream_failed, pool);
  if (!written) {
    if (stream_failed) co_return std::move(written).error().context(error_context);
    co_return Answer(failure(written.error(), error_context));
  }
  co_await close_file(target, pool);
  co_return Answer(target->digest->finish());
}

Task<Result<FsResult<FsEmpty>>> create_file(FsContext context, CreateFileParams params) {
  BlockingPool* pool = context.blocking;
  const std::filesystem::path local = params.path.to_local_path();
  std::optional<WriteStream>& stream = params.byte_stream;
  log_create_file(local);
  auto target = std::make_shared<WriteTarget>();
  auto open = [target, local]() -> Result<void> {
    auto opened = open_new_file_for_write(local);
    if (!opened) return std::move(opened).error();
    target->file = std::move(opened).value();
    return {};
  };
  auto opened = co_await pool->run(std::move(open));
  if (!opened) co_return create_file_result(local, std::move(opened).error());
  if (stream) {
    bool stream_failed = false;
    auto written = co_await write_stream(target, *stream, stream_failed, pool);
    if (!written && stream_failed) co_return std::move(written).error().context(path_context(local.native()));
    if (!written) co_return create_file_result(local, written);
  }
  co_await close_file(target, pool);
  co_return create_file_result(local, Result<void>());
}

}  // namespace mox::fs_api
