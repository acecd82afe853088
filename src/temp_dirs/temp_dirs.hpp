// TempDirs: the daemon's temporary directories. Creates uniquely named
// directories under $TMPDIR (or /tmp), remembers them, and deletes them with
// everything inside at shutdown. One per daemon, shared through
// std::shared_ptr; create() and dispose() may be called from any thread and
// do blocking file-system calls on the calling thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace mox {

class TempDirs {
 public:
  // Prefix of every directory name; a random UID follows it.
  static constexpr std::string_view kNamePrefix = "tolva-";

  // An empty holder, in use.
  TempDirs();
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;

  // Creates one new empty directory "tolva-<random UID>" (mode 0700 less the
  // umask: other users can neither list nor enter it) in $TMPDIR, taken
  // unchanged even when empty, or in /tmp when unset, and returns its path
  // as created. On failure returns the OS error and records nothing. After
  // dispose() this is a fatal error (the directory just made is left on
  // disk).
  Result<std::filesystem::path> create();

  // Deletes every directory created so far, without following links, and
  // marks the holder disposed. A directory that cannot be deleted is logged
  // at Warn (target server::temp_dirs) and the others are still deleted.
  // Later calls do nothing.
  void dispose();

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::filesystem::path>> paths_;  // nullopt once disposed
};

}  // namespace mox
