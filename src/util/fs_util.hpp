// File-system helpers built directly on POSIX calls, for callers that must not
// follow symbolic links. Blocking; run them on a thread that may block.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace mox {

// Deletes `path` without following symbolic links, like `rm -rf` on one path.
// A symbolic link or any other non-directory is unlinked itself; a directory
// is emptied depth first and then removed, and a link found inside it is
// removed, never followed. Read-only files need no change (unlinking needs
// write permission on the directory only); a directory of the tree that lacks
// read, write or search permission for its owner is given them so that its
// entries can be removed. Stops at the first failure and returns it as an OS
// error (Error::os) without added context; what was deleted stays deleted.
// A missing path is an error (not found).
Result<void> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace mox
