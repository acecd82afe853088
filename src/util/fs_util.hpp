// File-system helpers built directly on POSIX calls: walking the entries of
// a directory stream, the one remover of a tree (never following symbolic
// links; the "delete" method and the removal of temporary directories), and
// copying files and directory trees (following links, stopping at a loop).
// Blocking; run them on a thread that may block.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace mox {

// Closes a directory stream, for std::unique_ptr<DIR, DirCloser>.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

inline bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls `each(entry)`, which returns Result<void>, for every entry of the
// open directory stream `dir` ("." and ".." left out) in the order reading
// the directory gives them. A failed read (as an OS error) or the first
// error `each` returns ends the walk and is returned.
template <class Each>
Result<void> for_each_entry(DIR* dir, Each&& each) {
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return Error::last_os();
      return {};
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    if (Result<void> done = each(*ent); !done) return done;
  }
}

// Whether removing a tree may change the permissions of its directories.
enum class OwnerAccess {
  Keep,   // never: an entry that its directory's permissions protect stops the removal
  Grant,  // a directory that lacks read, write or search permission for its owner is given them
};

// Deletes `path` and everything below it, never following symbolic links.
// A symbolic link or any other non-directory is unlinked itself; a directory
// is emptied depth first and then removed, and a link found inside it is
// removed, never followed. Read-only files need no change (unlinking needs
// write permission on the directory only); directories the owner may not
// list or change are given access or stop the removal, as `access` says.
// Stops with stopped_error() between entries once `alive` has ended, else at
// the first failure, returned as an OS error (Error::os) without added
// context; what was deleted stays deleted. A missing path is an error (not
// found).
Result<void> remove_tree_nofollow(const std::filesystem::path& path, OwnerAccess access, const LifetimeRef& alive = {});

// Copies the regular file `from` (links followed) to `to` with its
// permission bits, creating `to` or truncating it: in the kernel where the
// file systems allow it (copy_file_range, then sendfile), else through a
// buffer. A source that is not a regular file fails with "the source path is
// not an existing regular file"; neither end waits when it is a pipe. Stops
// with stopped_error() between chunks of at most 64 MiB once `alive` has
// ended.
Result<void> copy_regular_file(const std::string& from, const std::string& to, const LifetimeRef& alive = {});

// Writes all of `bytes` at the descriptor's position: a write interrupted by
// a signal is retried, a short write continues with the rest, and a write
// that takes no bytes fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::span<const std::byte> bytes);

// Copies the directory `source_dir` to `target_dir`, which must not exist yet
// while its parent must. Walks depth first with a stack (entries come out in
// the stack's order, not by name), following symbolic links: a link to a file
// is copied as a file, a link to a directory as a directory. Each directory
// is created with mode 0777 (before the umask) and at once given the source's
// permission bits, before anything is copied into it; each file is copied
// whole with its permission bits, an existing target file being truncated.
//
// A walk that follows links must stop at a loop, or it copies until the disk
// or the path length gives out. So, before anything is copied, a target that
// is the source or lies inside it is refused ("cannot copy directory S into
// itself: T is inside it", "cannot copy S onto itself"); real locations are
// compared, whole component by component: the source's as realpath gives it,
// the target's as its parent's real location and its last name (when either
// cannot be resolved the check is skipped and the walk reports the trouble).
// During the walk, a directory that is one of its own ancestors in the walk
// (same device and inode: a link loop) stops the copy with "P: a symbolic
// link loop leads back to A", a directory that holds the source (a link to
// an ancestor of the source, which would copy everything beside the source
// before coming back to it) with "P: a symbolic link leads to H, which holds
// the directory being copied", and a directory that this copy created (a
// link into the target tree) with "P: a symbolic link leads into the copy
// being made at T". Two links to one directory that is not an ancestor are no loop:
// each is copied in full.
//
// When `lifetime` has ended, checked before each item, stops and reports
// success. The first failure ends the copy and is returned as it is, with no
// path added to OS errors; what was copied stays, and nothing below a refused
// directory is copied. Every error returned is an I/O error: an OS error
// (Error::os), or, with no OS code, "the source path is not an existing
// regular file" for an item that is neither a directory nor a regular file,
// or one of the refusals above. Both paths must be absolute; anything else is
// a fatal error.
Result<void> copy_directory_tree(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                                 LifetimeRef lifetime);

}  // namespace mox
