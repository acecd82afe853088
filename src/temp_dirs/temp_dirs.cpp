#include "temp_dirs/temp_dirs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "rpc/uid.hpp"
#include "util/fs_util.hpp"

namespace mox {

namespace {

std::filesystem::path parent_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

}  // namespace

TempDirs::TempDirs() : paths_(std::in_place) {}

Result<std::filesystem::path> TempDirs::create() {
  std::string name(kNamePrefix);
  name += UID::random().as_text();
  std::filesystem::path path = parent_dir() / name;
  // Made before taking the lock: the lock only guards the set. Mode 0700:
  // what the editor keeps here is for this user only.
  if (::mkdir(path.c_str(), 0700) != 0) return Error::last_os();

  std::lock_guard lock(mutex_);
  if (!paths_) fatal("this TempDirs is already disposed");
  paths_->push_back(path);
  return path;
}

void TempDirs::dispose() {
  // The lock is held for the whole deletion, so a concurrent create() either
  // registered its directory before (and sees it deleted) or finds the holder
  // disposed.
  std::lock_guard lock(mutex_);
  if (!paths_) return;
  std::vector<std::filesystem::path> paths = std::move(*paths_);
  paths_.reset();
  for (const auto& path : paths) {
    if (Result<void> removed = remove_tree_nofollow(path, OwnerAccess::Grant); !removed) {
      LOG_WARN("server::temp_dirs", "Failed to delete temp directory {}: {}", path.native(), removed.error().text());
    }
  }
}

}  // namespace mox
