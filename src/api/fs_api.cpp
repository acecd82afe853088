#include "api/fs_api.hpp"

#include "api/fs_content.hpp"
#include "api/fs_methods.hpp"
#include "api/fs_tree.hpp"
#include "api/protocol_path.hpp"
#include "rpc/stream_ends.hpp"
#include "util/fs_util.hpp"

namespace mox {

template <>
struct JsonRead<fs_api::OpenMode> {
  static Result<fs_api::OpenMode> read(json::Element v) { return fs_api::read_open_mode(v); }
};

namespace {

// The walk checks the call's lifetime before each entry.
MethodResult copy_directory(const ProtocolPath& source, const ProtocolPath& target, LifetimeRef alive) {
  fs_api::log_copy_directory(source, target);
  return fs_api::copy_directory_result(copy_directory_tree(source.to_local_path(), target.to_local_path(), alive));
}

}  // namespace

Result<MethodBody> FsApiProvider::dispatch(const CallData& call) {
  using fs_api::ReadStream;
  using fs_api::WriteStream;
  const auto& m = call.method;
  if (m == "getGreeting") {
    return inline_body([instance = instance_] { return fs_api::get_greeting(instance); });
  }
  if (m == "userHome") {
    return blocking_body([] { return fs_api::user_home(); });  // the user database may be remote
  }
  if (m == "listDirectory") {
    return with_args_blocking<ProtocolPath, bool>(call, fs_api::list_directory_escaped, "path", "withAttrs");
  }
  if (m == "fileAttributes") {
    return with_args_cached_or_blocking<ProtocolPath>(call, fs_api::cached_file_attributes, fs_api::file_attributes,
                                                      "path");
  }
  if (m == "readFile" || m == "readFileWithAttributes") {
    const bool attributes = m == "readFileWithAttributes";
    return with_args<ProtocolPath, ReadStream>(
        call,
        [this, attributes](ProtocolPath p, ReadStream stream) {
          return fs_api::read_file(std::move(p), std::move(stream), scope_, blocking_, attributes);
        },
        "path", "byteStream");
  }
  if (m == "fileHash") {
    return with_args_blocking<ProtocolPath>(call, fs_api::file_hash, "path");
  }
  if (m == "writeFile") {
    return with_args<ProtocolPath, WriteStream, std::optional<Base64>, fs_api::OpenMode>(
        call,
        [this](ProtocolPath p, WriteStream stream, std::optional<Base64> hash, fs_api::OpenMode mode) {
          return fs_api::write_file(std::move(p), std::move(stream), std::move(hash), mode, blocking_);
        },
        "path", "byteStream", "expectedHash", "openMode");
  }
  if (m == "createFile") {
    return with_args<ProtocolPath, std::optional<WriteStream>>(
        call,
        [this](ProtocolPath p, std::optional<WriteStream> stream) {
          return fs_api::create_file(std::move(p), std::move(stream), blocking_);
        },
        "path", "byteStream");
  }
  if (m == "createDirectoryAll") {
    return with_args_blocking<ProtocolPath>(call, fs_api::create_directory_all, "path");
  }
  if (m == "delete") {
    return with_args_blocking<ProtocolPath>(call, fs_api::delete_path, "path");
  }
  if (m == "copyFile") {
    return with_args_blocking<ProtocolPath, ProtocolPath>(call, fs_api::copy_file, "source", "target");
  }
  if (m == "moveFile") {
    return with_args_blocking<ProtocolPath, ProtocolPath>(call, fs_api::move_file, "source", "target");
  }
  if (m == "copyDirectory") {
    return with_args_blocking<ProtocolPath, ProtocolPath>(call, copy_directory, "source", "target");
  }
  if (m == "readSymlink") {
    return with_args_blocking<ProtocolPath>(call, fs_api::read_symlink, "path");
  }
  if (m == "createTempDir") {
    return blocking_body([dirs = temp_dirs_] { return fs_api::create_temp_dir(*dirs); });
  }
  return unknown_method(call);
}

}  // namespace mox
