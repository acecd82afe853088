// The bodies of the FsApi methods that only look: getGreeting, userHome,
// listDirectory and fileAttributes. Plain synchronous functions that make
// their system calls on the calling thread (a worker of the call's job) and
// return the call's result as JSON text; file-system errors are FsResult
// failures inside that text. They keep no state between calls.
#pragma once

#include <string>

#include "api/protocol_path.hpp"
#include "rpc/uid.hpp"
#include "util/error.hpp"

namespace mox::fs_api {

// FsGreeting of this daemon: `instance` as moxId, the host name ("undefined"
// when it cannot be read), os "linux", roots ["/"]. Cannot fail.
std::string get_greeting(const UID& instance);

// The home directory as a ProtocolPath, or "null" when there is none: HOME
// when set and not empty, else the password database's entry for the real
// user id. A relative (or non-UTF-8) home directory fails the call with the
// ProtocolPath conversion's error.
Result<std::string> user_home();

// FsResult of the directory's entries, in the order the operating system
// returns them; with `with_attrs`, each with its FileAttributes (links not
// followed). The first error abandons the listing and answers a failure with
// the context "path: " and the local path.
std::string list_directory(const ProtocolPath& path, bool with_attrs);

// FsResult of the FileAttributes of `path`, a link not followed; a failure
// with the context "path: " and the local path.
std::string file_attributes(const ProtocolPath& path);

}  // namespace mox::fs_api
