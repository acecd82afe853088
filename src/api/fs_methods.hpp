// The bodies of the FsApi methods that only look: getGreeting, userHome,
// listDirectory and fileAttributes. Plain synchronous functions that make
// their system calls on the calling thread, which the method table
// (fs_api.cpp) chooses: getGreeting and cached_file_attributes run in the
// call's job on a network worker, the others on the blocking pool. Each
// returns the call's typed value; file-system errors are FsResult failures
// inside it. They keep no state between calls.
#pragma once

#include <optional>
#include <string>

#include "api/fs_params.hpp"
#include "api/fs_types.hpp"
#include "api/protocol_path.hpp"
#include "rpc/json_write.hpp"
#include "rpc/service.hpp"
#include "rpc/uid.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace mox::fs_api {

// FsGreeting of this daemon: the context's instance as moxId, the host name ("undefined"
// when it cannot be read), os "linux", roots ["/"]. Cannot fail.
FsGreeting get_greeting(const FsContext& context);

// The home directory as a ProtocolPath, or none (null) when there is none: HOME
// when set and not empty, else the password database's entry for the real
// user id. A relative (or non-UTF-8) home directory fails the call with the
// ProtocolPath conversion's error.
Result<std::optional<ProtocolPath>> user_home();

// FsResult of the directory's entries, in the order the operating system
// returns them; with `with_attrs`, each with its FileAttributes (links not
// followed). An entry removed between reading the directory and reading its
// metadata is left out. Any other error abandons the listing and answers a
// failure with the context "path: " and the local path. Stops between
// entries once `alive` has ended.
std::string list_directory(const ProtocolPath& path, bool with_attrs, LifetimeRef alive = {});

// The same listing, a success written as it reads inside a JSON string
// (MethodResult::escaped), with kEscapedReplyRoom bytes to spare: the form
// the call's reply carries as it is. A failure is plain JSON text. The
// entries are escaped onto the text one by one as they are read, and the
// text moves to a larger buffer without ever being resident twice, so the
// listing's memory peak stays close to its reply's size.
MethodResult list_directory_escaped(const ListDirectoryParams& params, LifetimeRef alive = {});

// The step of list_directory for one entry that reading the directory open
// as `dir_fd` gave (its name and type as listed): reads its metadata
// (fstatat, links not followed) when `with_attrs` or when the listing did not
// tell the type, and writes the DirectoryEntry, built in `scratch`, to
// `writer`. Returns true when written, false (nothing written) when the entry
// is gone (ENOENT), and any other error as it is. Separate so that a test can
// remove an entry between the listing and this step.
Result<bool> write_listed_entry(int dir_fd, const char* name, unsigned char d_type, bool with_attrs,
                                DirectoryEntry& scratch, json::JsonWriter& writer);

// FsResult of the FileAttributes of `path`, a link not followed; a failure
// with the context "path: " and the local path.
FsResult<FileAttributes> file_attributes(const PathParams& params);

// The same answer when it can be given without waiting (see
// lstat_if_cached), else nullopt and nothing done.
std::optional<FsResult<FileAttributes>> cached_file_attributes(const PathParams& params);

}  // namespace mox::fs_api
