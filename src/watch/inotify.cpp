#include "watch/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "logs/log.hpp"
#include "util/debug_text.hpp"
#include "util/path_util.hpp"
#include "util/runtime.hpp"

namespace mox {

namespace {

constexpr std::string_view kTarget = "server::watch::inotify";

// Everything that changes a file or a directory's entries. IN_CLOSE_WRITE is
// left out: a write already gives IN_MODIFY, and every extra kind per file
// brings the kernel's queue (16384 events by default) closer to overflowing
// during bursts.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories met below a recursive registration: never through a link.
constexpr std::uint32_t kBelowMask = kMask | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr std::size_t kReadBuffer = 64 * 1024;
// Reads per readiness before yielding the strand to other work.
constexpr int kReadsPerWake = 16;

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

RawKind classify(std::uint32_t mask) {
  if (mask & IN_CREATE) return RawKind::Create;
  if (mask & (IN_MODIFY | IN_ATTRIB)) return RawKind::Modify;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) return RawKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return RawKind::Rename;
  return RawKind::Other;
}

bool is_limit(int code) { return code == ENOSPC || code == ENOMEM; }

Error registration_error(int code, const std::string& path) {
  Error error = Error::os(code);
  if (code == ENOSPC) {
    return std::move(error).context(fmt::format(
        "the per-user limit of inotify watches (fs.inotify.max_user_watches) is reached at {}", utf8_lossy(path)));
  }
  return error;
}

}  // namespace

std::string_view raw_kind_name(RawKind kind) {
  switch (kind) {
    case RawKind::Create:
      return "Create";
    case RawKind::Modify:
      return "Modify";
    case RawKind::Remove:
      return "Remove";
    case RawKind::Rename:
      return "Rename";
    case RawKind::Other:
      return "Other";
    case RawKind::Overflow:
      return "Overflow";
  }
  return "Other";
}

std::string RawEvent::debug() const {
  std::string out = "Event { kind: ";
  out += raw_kind_name(kind);
  out += ", paths: [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_quoted(out, utf8_lossy(paths[i]));
  }
  out += "] }";
  return out;
}

struct Inotify::State : std::enable_shared_from_this<State> {
  State(const Executor& executor, BlockingPool& pool, int inotify_fd, RawHandler h)
      : strand(asio::make_strand(executor)),
        descriptor(strand, inotify_fd),
        fd(inotify_fd),
        blocking(&pool),
        handler(std::move(h)) {}

  struct Registration {
    std::string path;
    bool recursive = false;
    dev_t device = 0;
    ino_t inode = 0;
  };

  asio::strand<Executor> strand;
  asio::posix::stream_descriptor descriptor;  // strand only
  const int fd;                               // for inotify_add_watch, from any thread
  BlockingPool* blocking;                     // walks the directories that appear
  std::mutex handler_mutex;                   // the handler is called on the strand and the pool, dropped by ~Inotify
  RawHandler handler;
  bool closed = false;                                        // strand only
  std::vector<char> buffer = std::vector<char>(kReadBuffer);  // strand only

  mutable std::mutex mutex;  // guards the two tables
  std::unordered_map<int, Registration> by_wd;
  std::unordered_map<std::string, int> by_path;

  // Registers one path; returns 0 or the errno of the failure. The watch
  // descriptor is recorded under the lock in which it was obtained, so the
  // reader (which looks descriptors up under the same lock) never meets a
  // descriptor it does not know yet.
  int add_one(const std::string& path, bool recursive, std::uint32_t mask) {
    struct stat st {};
    const bool follow = (mask & IN_DONT_FOLLOW) == 0;
    std::lock_guard lock(mutex);
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) return errno;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) st = {};
    Registration& entry = by_wd[wd];
    if (!entry.path.empty() && entry.path != path) {
      // The same file under a new name (a directory moved inside the tree).
      if (auto it = by_path.find(entry.path); it != by_path.end() && it->second == wd) by_path.erase(it);
    }
    entry.path = path;
    entry.recursive = entry.recursive || recursive;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    by_path[path] = wd;
    return 0;
  }

  // Registers every directory below `root` (already registered itself).
  // With `found`, also collects the path of every entry met. Stops only at
  // a limit error.
  Result<void> add_below(const std::string& root, std::vector<std::string>* found) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) {
        LOG_DEBUG(kTarget, "Skipping [{}] below a recursive watch: {}", utf8_lossy(dir), os_error_text(errno));
        continue;
      }
      DIR* stream = ::fdopendir(dfd);
      if (stream == nullptr) {
        ::close(dfd);
        continue;
      }
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string child = join(dir, name);
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (found != nullptr) found->push_back(child);
        if (!is_dir) continue;
        const int code = add_one(child, true, kBelowMask);
        if (code == 0) {
          pending.push_back(std::move(child));
        } else if (is_limit(code)) {
          ::closedir(stream);
          return registration_error(code, child);
        } else {
          LOG_DEBUG(kTarget, "Skipping [{}] below a recursive watch: {}", utf8_lossy(child), os_error_text(code));
        }
      }
      ::closedir(stream);
    }
    return {};
  }

  void start_wait() {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](error_code ec) { self->on_readable(ec); });
  }

  void deliver(Result<RawEvent> event) {
    std::lock_guard lock(handler_mutex);
    if (handler) handler(std::move(event));
  }

  // Drops the handler (and what it holds) at once, on the caller's thread.
  void release_handler() {
    RawHandler released;
    {
      std::lock_guard lock(handler_mutex);
      released.swap(handler);
    }
  }

  void on_readable(error_code ec) {
    if (closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      deliver(Error(ec.message()).context("failed to wait for inotify events"));
      return;
    }
    for (int round = 0; round < kReadsPerWake; ++round) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        deliver(Error::last_os().context("failed to read inotify events; file watching has stopped"));
        return;
      }
      if (n == 0) break;
      parse(static_cast<std::size_t>(n));
      if (closed) return;
    }
    start_wait();
  }

  void parse(std::size_t size) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
      inotify_event header{};
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      const char* name_bytes = buffer.data() + offset + sizeof header;
      const std::size_t name_size = header.len == 0 ? 0 : ::strnlen(name_bytes, header.len);
      offset += sizeof header + header.len;
      handle(header, std::string_view(name_bytes, name_size));
    }
  }

  void handle(const inotify_event& event, std::string_view name) {
    if (event.mask & IN_Q_OVERFLOW) {
      deliver(RawEvent{RawKind::Overflow, {}});
      return;
    }
    std::string dir;
    bool recursive = false;
    {
      std::lock_guard lock(mutex);
      auto it = by_wd.find(event.wd);
      if (it == by_wd.end()) return;
      if (event.mask & IN_IGNORED) {
        // The kernel dropped the registration (its file is gone).
        if (auto p = by_path.find(it->second.path); p != by_path.end() && p->second == event.wd) by_path.erase(p);
        by_wd.erase(it);
        return;
      }
      dir = it->second.path;
      recursive = it->second.recursive;
    }
    std::string path = name.empty() ? std::move(dir) : join(dir, name);
    const bool new_directory =
        recursive && !name.empty() && (event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    deliver(RawEvent{classify(event.mask), {path}});
    // The reader only reads and queues: the walk runs on the pool, so a
    // large new tree never keeps the kernel's queue from being drained.
    if (new_directory) {
      blocking->submit([self = shared_from_this(), path = std::move(path)] { self->register_new_directory(path); });
    }
  }

  // A directory appeared below a recursive registration: register it and
  // everything below it, then report what it already held. On the pool.
  void register_new_directory(const std::string& path) {
    const int code = add_one(path, true, kBelowMask);
    if (code == ENOENT || code == ENOTDIR) return;  // gone again, or replaced by a non-directory
    if (code != 0) {
      deliver(
          registration_error(code, path).context(fmt::format("failed to watch new directory {}", utf8_lossy(path))));
      return;
    }
    std::vector<std::string> found;
    auto added = add_below(path, &found);
    if (!found.empty()) deliver(RawEvent{RawKind::Create, std::move(found)});
    if (!added)
      deliver(std::move(added).error().context(fmt::format("failed to watch new directory {}", utf8_lossy(path))));
  }

  void close() {
    closed = true;
    error_code ec;
    descriptor.close(ec);
  }
};

Result<std::unique_ptr<Inotify>> Inotify::open(const Executor& executor, BlockingPool& blocking, RawHandler handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::last_os();
  auto state = std::make_shared<State>(executor, blocking, fd, std::move(handler));
  asio::dispatch(state->strand, [state] { state->start_wait(); });
  return std::unique_ptr<Inotify>(new Inotify(std::move(state)));
}

Inotify::~Inotify() {
  // What the handler holds goes now, even when the runtime stops before the
  // strand closes the descriptor.
  state_->release_handler();
  asio::post(state_->strand, [state = state_] { state->close(); });
}

Result<void> Inotify::add(const std::string& path, bool recursive) {
  const int code = state_->add_one(path, recursive, kMask);
  if (code != 0) return registration_error(code, path);
  if (!recursive) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return state_->add_below(path, nullptr);
}

bool Inotify::holds(const std::string& path, bool recursive) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(state_->mutex);
  auto p = state_->by_path.find(path);
  if (p == state_->by_path.end()) return false;
  auto it = state_->by_wd.find(p->second);
  if (it == state_->by_wd.end()) return false;
  const auto& entry = it->second;
  return entry.device == st.st_dev && entry.inode == st.st_ino && (entry.recursive || !recursive);
}

std::size_t Inotify::registration_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_wd.size();
}

}  // namespace mox
