// The bodies of the FsApi methods that move or summarise file contents:
// readFile and readFileWithAttributes (answer once the file is open, then a
// read job on the "fs api" scope streams 8192-byte chunks), fileHash (SHA-1)
// and writeFile / createFile (take the client's chunks and write them).
// File I/O is blocking, on the calling worker thread. Log target:
// server::api::fs_api.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/fs_types.hpp"
#include "api/protocol_path.hpp"
#include "rpc/base64.hpp"
#include "rpc/channels.hpp"
#include "util/error.hpp"
#include "util/scope.hpp"

namespace mox::fs_api {

// Chunks of a file read, each a success or the read error that ends them.
using ReadStream = Sender<FsResult<Base64>>;
// Chunks the client sends to be written.
using WriteStream = Receiver<Base64>;

inline constexpr std::size_t kReadChunkSize = 8192;

// How "writeFile" opens its file.
enum class OpenMode { Create, Existing, New };

// "Create", "Existing", "New".
std::string_view open_mode_name(OpenMode mode);

// From the name as a string, or an object whose only key is the name and
// whose value is null. Errors in the reader's wording: "invalid type: null,
// expected string or map", "unknown variant `X`, expected one of `Create`,
// `Existing`, `New`".
Result<OpenMode> read_open_mode(json::Element value);

// "readFile": FsResult of {}; the content follows on `stream` from a job
// launched on `scope`. A failure to open is answered with the context
// "path: " and the local path, and `stream` is dropped.
std::string read_file(const ProtocolPath& path, ReadStream stream, const Scope& scope);

// "readFileWithAttributes": like read_file, answering the FileAttributes of
// the path (a link not followed) taken before the file is opened.
std::string read_file_with_attributes(const ProtocolPath& path, ReadStream stream, const Scope& scope);

// "fileHash": FsResult of the SHA-1 digest of the file, as base64.
std::string file_hash(const ProtocolPath& path);

// "writeFile": replaces the file's contents with the stream's chunks under
// an exclusive flock, first checking `expected_hash` against the current
// contents when given. FsResult of the new digest; I/O errors are FsResult
// failures, a hash mismatch or a failed client stream fails the call, both
// with the context "path: " and the local path.
Task<Result<std::string>> write_file(ProtocolPath path, WriteStream stream, std::optional<Base64> expected_hash,
                                     OpenMode mode);

// "createFile": creates a new file and writes the stream's chunks, if any.
Task<Result<std::string>> create_file(ProtocolPath path, std::optional<WriteStream> stream);

// The SHA-1 digest of everything from the descriptor's current position to
// the end.
Result<Base64> sha1_of(int fd);

}  // namespace mox::fs_api
