// What the FsApi methods are given: the provider's context, and the
// parameters of each method, each struct naming the argument keys beside the
// fields that hold them (see rpc/method_table.hpp). Shared by the provider,
// which reads them from a call, and the bodies, which take them.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include "api/file_chunk.hpp"
#include "api/fs_types.hpp"
#include "api/protocol_path.hpp"
#include "rpc/base64.hpp"
#include "rpc/method_table.hpp"
#include "rpc/streams/channels.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "rpc/uid.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox::fs_api {

// The state the provider hands its methods; a copy is cheap (a scope
// handle, a shared pointer, a pointer and the instance id).
struct FsContext {
  Scope scope;  // main > fs api: the read jobs of file contents
  std::shared_ptr<TempDirs> temp_dirs;
  BlockingPool* blocking = nullptr;  // the file operations of readFile, writeFile and createFile
  UID instance;
};

// Chunks of a file read, each a success or the read error that ends them.
using ReadStream = Sender<FsResult<FileChunk>>;
// Chunks the client sends to be written.
using WriteStream = Receiver<Base64>;

// How "writeFile" opens its file.
enum class OpenMode { Create, Existing, New };

// fileAttributes, fileHash, createDirectoryAll, delete, readSymlink.
struct PathParams {
  ProtocolPath path;
  static constexpr auto params() { return std::tuple{param("path", &PathParams::path)}; }
};

struct ListDirectoryParams {
  ProtocolPath path;
  bool with_attrs = false;
  static constexpr auto params() {
    return std::tuple{param("path", &ListDirectoryParams::path), param("withAttrs", &ListDirectoryParams::with_attrs)};
  }
};

// copyFile, moveFile, copyDirectory.
struct SourceTargetParams {
  ProtocolPath source;
  ProtocolPath target;
  static constexpr auto params() {
    return std::tuple{param("source", &SourceTargetParams::source), param("target", &SourceTargetParams::target)};
  }
};

// readFile, readFileWithAttributes.
struct ReadFileParams {
  ProtocolPath path;
  ReadStream byte_stream;
  static constexpr auto params() {
    return std::tuple{param("path", &ReadFileParams::path), param("byteStream", &ReadFileParams::byte_stream)};
  }
};

struct WriteFileParams {
  ProtocolPath path;
  WriteStream byte_stream;
  std::optional<Base64> expected_hash;
  OpenMode open_mode = OpenMode::Create;
  static constexpr auto params() {
    return std::tuple{param("path", &WriteFileParams::path), param("byteStream", &WriteFileParams::byte_stream),
                      param("expectedHash", &WriteFileParams::expected_hash),
                      param("openMode", &WriteFileParams::open_mode)};
  }
};

struct CreateFileParams {
  ProtocolPath path;
  std::optional<WriteStream> byte_stream;
  static constexpr auto params() {
    return std::tuple{param("path", &CreateFileParams::path), param("byteStream", &CreateFileParams::byte_stream)};
  }
};

}  // namespace mox::fs_api
