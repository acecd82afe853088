// Inotify: the daemon's thin layer over one Linux inotify instance. It owns
// the instance's descriptor, the table from watch descriptors to the paths
// they stand for, and the reading of notifications, which happens on the Asio
// reactor (a posix stream descriptor on a strand of its own). Each
// notification reaches the handler as a RawEvent (its kind and the paths it
// concerns) or as an error text.
//
// A recursive registration covers every directory below the path, including
// directories created later: when one appears under a recursively registered
// directory, the blocking pool registers it (and whatever it already
// contains) and then reports every entry found inside as created, because
// those entries may have been made before the registration caught up. The
// reader itself only reads and queues.
//
// When the kernel's event queue overflows, notifications were lost; the
// reader reports a RawEvent of kind Overflow with no paths, and the watcher
// decides what its subscribers see.
//
// Registrations are never removed by the daemon; the kernel drops one when
// its directory or file goes, and the table forgets it then.
// Log target: server::watch::inotify.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace mox {

enum class RawKind { Create, Modify, Remove, Rename, Other, Overflow };

struct RawEvent {
  RawKind kind = RawKind::Other;
  std::vector<std::string> paths;

  // Event { kind: Create, paths: ["/a/b"] }
  std::string debug() const;
};

std::string_view raw_kind_name(RawKind kind);

// Called one notification at a time: on the reader's strand in the order
// the kernel queued them, and from the pool for what the walk of a new
// directory found (those entries may have been made at any moment before
// the walk). Must not block.
using RawHandler = std::function<void(Result<RawEvent>)>;

class Inotify {
 public:
  // Creates the instance (non-blocking, close-on-exec) and starts reading;
  // directories that appear below a recursive registration are walked on
  // `blocking`.
  static Result<std::unique_ptr<Inotify>> open(const Executor& executor, BlockingPool& blocking, RawHandler handler);
  // Stops reading; the handler is released once the reader has let go.
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Registers `path` (following a symbolic link at the path itself) and,
  // when `recursive`, every directory below it (links not followed), now
  // and as they appear. Blocking: walks the tree. Fails with the operating
  // system's error for the path itself, and for a directory below it when
  // the failure is a limit (ENOSPC: the per-user watch limit, ENOMEM);
  // directories below that vanish or cannot be read are skipped.
  Result<void> add(const std::string& path, bool recursive);

  // True when `path` still names the file or directory that was registered
  // under it, and that registration is alive (recursive when asked).
  bool holds(const std::string& path, bool recursive) const;

  // Number of live registrations (for tests and benchmarks).
  std::size_t registration_count() const;

  struct State;

 private:
  explicit Inotify(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mox
