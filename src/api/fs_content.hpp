// The bodies of the FsApi methods that move or summarise file contents:
// readFile and readFileWithAttributes (answer once the file is open, then a
// read job on the "fs api" scope streams 8192-byte chunks), fileHash (SHA-1)
// and writeFile / createFile (take the client's chunks and write them).
// fileHash runs on the blocking pool as a whole; the streaming methods make
// each of their file operations there. Log target: server::api::fs_api.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/file_chunk.hpp"
#include "api/fs_params.hpp"
#include "api/fs_types.hpp"
#include "api/protocol_path.hpp"
#include "rpc/base64.hpp"
#include "rpc/streams/channels.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox::fs_api {

inline constexpr std::size_t kReadChunkSize = 8192;

// "Create", "Existing", "New".
std::string_view open_mode_name(OpenMode mode);

// From the name as a string, or an object whose only key is the name and
// whose value is null. Errors in the reader's wording: "invalid type: null,
// expected string or map", "unknown variant `X`, expected one of `Create`,
// `Existing`, `New`".
Result<OpenMode> read_open_mode(json::Element value);

// What readFile answers once the file is open: {} for "readFile", the
// FileAttributes for "readFileWithAttributes".
using ReadAnswer = std::variant<FsEmpty, FileAttributes>;

// "readFile": FsResult of {}; the content follows on the byte stream from a
// job launched on the context's scope. A failure to open is answered with
// the context "path: " and the local path, and the stream is dropped.
// "readFileWithAttributes": the same, answering the FileAttributes of the
// path (a link not followed) taken before the file is opened. Opening and
// every read run on the context's pool.
Task<Result<FsResult<ReadAnswer>>> read_file(FsContext context, ReadFileParams params);
Task<Result<FsResult<ReadAnswer>>> read_file_with_attributes(FsContext context, ReadFileParams params);

// "fileHash": FsResult of the SHA-1 digest of the file, as base64. Stops
// between reads once `alive` has ended (a device such as /dev/zero never
// ends by itself).
FsResult<Base64> file_hash(const PathParams& params, LifetimeRef alive = {});

// "writeFile": replaces the file's contents with the stream's chunks under
// an exclusive flock, first checking `expected_hash` against the current
// contents when given. FsResult of the new digest; I/O errors are FsResult
// failures, a hash mismatch or a failed client stream fails the call, both
// with the context "path: " and the local path. The lock is taken without
// holding a thread while another holds it (tried again after a pause), so
// a cancel ends the wait; every file operation runs on the context's pool.
Task<Result<FsResult<Base64>>> write_file(FsContext context, WriteFileParams params);

// "createFile": creates a new file and writes the stream's chunks, if any,
// on the context's pool.
Task<Result<FsResult<FsEmpty>>> create_file(FsContext context, CreateFileParams params);

// The SHA-1 digest of everything from the descriptor's current position to
// the end; stopped_error() once `alive` has ended.
Result<Base64> sha1_of(int fd, const LifetimeRef& alive = {});

}  // namespace mox::fs_api
