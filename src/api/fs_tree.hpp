// The bodies of the FsApi methods that change the file tree: createDirectoryAll,
// delete, copyFile, moveFile, copyDirectory, readSymlink and createTempDir,
// plus the parts of createFile that do not depend on streams (creating the
// new file, building its result). Plain synchronous functions that make
// their system calls on the calling thread (the blocking pool); each returns
// the call's typed value, with file-system errors as FsResult failures
// inside it (the message carries the method's context text). A function
// returns an Error only where the call itself fails. They keep no state
// between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "api/fs_params.hpp"
#include "api/fs_types.hpp"
#include "api/protocol_path.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs_util.hpp"

namespace mox::fs_api {

// "createDirectoryAll": creates the directory and every missing ancestor
// (mode 0777 before the umask); a directory that exists already, at any
// level, is no error. FsResult of {}; a failure (an ancestor that is a file,
// say) has the context "path: " and the local path.
FsResult<FsEmpty> create_directory_all(const PathParams& params);

// "delete": removes the entry at the path. When the path cannot be examined
// following links (missing, a dangling link, no search permission on the
// way), answers success and does nothing. A link or any other non-directory
// is unlinked itself; a directory is removed with everything below it, depth
// first, links inside removed as entries and never followed. Permissions are
// never changed: an entry that the directory's permissions protect stops the
// removal, and what was removed before stays removed. FsResult of {}; a
// failure has the local path alone as its context.
FsResult<FsEmpty> delete_path(const PathParams& params, LifetimeRef alive = {});

// "copyFile": copies the contents and permission bits of `source`, which
// must be a regular file once links are followed (else the failure "the
// source path is not an existing regular file"), to `target`, created or
// truncated. FsResult of {}; a failure has the context "copy from {} to {}"
// with both local paths.
FsResult<FsEmpty> copy_file(const SourceTargetParams& params, LifetimeRef alive = {});

// "moveFile": one rename(2) of `source` to `target`, with its rules (an
// existing file is replaced, a directory only when empty, no move across
// file systems). FsResult of {}; a failure has the context
// "move from {} to {}" with both local paths.
FsResult<FsEmpty> move_file(const SourceTargetParams& params);

// "readSymlink": the target of the link at `path`, read once and not
// followed further; a relative target is joined to the link's parent
// directory without normalisation. FsResult of the ProtocolPath; reading the
// link fails (not a link, missing) with the context "path: " and the local
// path. The call itself fails when a relative target meets a link whose
// local path is relative, or when the result is not a ProtocolPath (a name
// that is not UTF-8).
Result<FsResult<ProtocolPath>> read_symlink(const PathParams& params);

// "createTempDir": a new directory of the context's temporary directories,
// answered as the bare ProtocolPath (no FsResult). Every error fails the
// call.
Result<ProtocolPath> create_temp_dir(const FsContext& context);

// "copyDirectory": the tree copied by copy_directory_tree, which checks
// `alive` before each entry; FsResult of {} (copy_directory_result), a
// failure carrying the I/O error's text alone. The walk's refusals (a target
// inside the source, a link loop, a link into the copy) have no OS code and
// so arrive as failures of kind Other.
FsResult<FsEmpty> copy_directory(const SourceTargetParams& params, LifetimeRef alive = {});
FsResult<FsEmpty> copy_directory_result(const Result<void>& copied);

// "createFile", in the steps that a caller receiving the contents from a
// stream runs one by one (fs_content's create_file):
//   log_create_file(local);
//   open_new_file_for_write(local), then the stream's chunks written to it;
//   create_file_result(local, outcome of those steps).
// Every error of opening and writing the file is an I/O error, for
// create_file_result to answer as a failure; a failed client stream is not,
// and fails the call instead.
void log_create_file(const std::filesystem::path& local);

// Creates `local` as a new file (it must not exist yet), mode 0666 before
// the umask, open for writing only.
Result<UniqueFd> open_new_file_for_write(const std::filesystem::path& local);

// FsResult of {}, or the failure built from `outcome`'s I/O error with the
// context "path: " and the local path.
FsResult<FsEmpty> create_file_result(const std::filesystem::path& local, const Result<void>& outcome);

}  // namespace mox::fs_api
