/*
 * Turns a call on the file-system service into a runnable body by comparing the method name with
 * one known name after another. Methods without arguments use immediate, plain functions that need
 * only their arguments go through with_args_now, and with_args carries the bodies that take
 * streams or wait on the blocking pool. The quoted strings name the arguments in the order of the
 * template types, so the two lists must change together. A name that matches nothing ends in
 * unknown_method.
 */
#include "api/fs_api.hpp"

#include "api/fs_content.hpp"
#include "api/fs_methods.hpp"
#include "api/fs_tree.hpp"
#include "api/protocol_path.hpp"
#include "rpc/stream_ends.hpp"
#include "util/fs_util.hpp"

namespace mox {

// Lets with_args decode an OpenMode through read_open_mode. It must stay above dispatch, because a
// specialization has to be declared before the first use that would instantiate the template.
template <>
struct JsonRead<fs_api::OpenMode> {
  static Result<fs_api::OpenMode> read(json::Element v) { return fs_api::read_open_mode(v); }
};

namespace {

// Method bodies that need more than their arguments. Coroutines take
// everything by value: a lambda's captures would not outlive dispatch.
MethodTask read_body(ProtocolPath path, fs_api::ReadStream stream, Scope scope, bool attributes) {
  // Either call answers once the file is open or has failed to open; the content follows from a
  // job launched on the scope, so this body need not last as long as the stream.
  co_return attributes ? fs_api::read_file_with_attributes(path, std::move(stream), scope)
                       : fs_api::read_file(path, std::move(stream), scope);
}

MethodTask copy_directory_body(ProtocolPath source, ProtocolPath target, BlockingPool* pool) {
  fs_api::log_copy_directory(source, target);
  // The walk checks the lifetime before each entry; leaving this body in any
  // way (done, cancelled, route closed) terminates it.
  Lifetime lifetime;
  // The lambda owns its converted paths, so a walk still running on the pool after this frame is
  // gone never touches the coroutine's parameters.
  auto walk = [from = source.to_local_path(), to = target.to_local_path(), ref = lifetime.ref()]() {
    return copy_directory_tree(from, to, ref);
  };
  auto copied = co_await pool->run(std::move(walk));
  co_return fs_api::copy_directory_result(copied);
}

}  // namespace

Result<MethodBody> FsApiProvider::dispatch(const CallData& call) {
  using fs_api::ReadStream;
  using fs_api::WriteStream;
  const auto& m = call.method;
  if (m == "getGreeting") {
    return immediate([instance = instance_] { return fs_api::get_greeting(instance); });
  }
  if (m == "userHome") {
    return immediate([] { return fs_api::user_home(); });
  }
  if (m == "listDirectory") {
    return with_args_now<ProtocolPath, bool>(call, fs_api::list_directory, "path", "withAttrs");
  }
  if (m == "fileAttributes") {
    return with_args_now<ProtocolPath>(call, fs_api::file_attributes, "path");
  }
  if (m == "readFile" || m == "readFileWithAttributes") {
    const bool attributes = m == "readFileWithAttributes";
    return with_args<ProtocolPath, ReadStream>(
        call,
        [this, attributes](ProtocolPath p, ReadStream stream) {
          return read_body(std::move(p), std::move(stream), scope_, attributes);
        },
        "path", "byteStream");
  }
  if (m == "fileHash") {
    return with_args_now<ProtocolPath>(call, fs_api::file_hash, "path");
  }
  if (m == "writeFile") {
    // The hash is optional: without one, write_file replaces the contents without comparing them
    // first.
    return with_args<ProtocolPath, WriteStream, std::optional<Base64>, fs_api::OpenMode>(
        call,
        [](ProtocolPath p, WriteStream stream, std::optional<Base64> hash, fs_api::OpenMode mode) {
          return fs_api::write_file(std::move(p), std::move(stream), std::move(hash), mode);
        },
        "path", "byteStream", "expectedHash", "openMode");
  }
  if (m == "createFile") {
    return with_args<ProtocolPath, std::optional<WriteStream>>(
        call,
        [](ProtocolPath p, std::optional<WriteStream> stream) {
          return fs_api::create_file(std::move(p), std::move(stream));
        },
        "path", "byteStream");
  }
  if (m == "createDirectoryAll") {
    return with_args_now<ProtocolPath>(call, fs_api::create_directory_all, "path");
  }
  if (m == "delete") {
    return with_args_now<ProtocolPath>(call, fs_api::delete_path, "path");
  }
  if (m == "copyFile" || m == "moveFile") {
    // Both functions share one signature, so a pointer can pick between them; in this branch a
    // name other than moveFile can only be copyFile.
    auto* method = m == "moveFile" ? fs_api::move_file : fs_api::copy_file;
    return with_args_now<ProtocolPath, ProtocolPath>(call, method, "source", "target");
  }
  if (m == "copyDirectory") {
    return with_args<ProtocolPath, ProtocolPath>(
        call,
        [this](ProtocolPath s, ProtocolPath t) { return copy_directory_body(std::move(s), std::move(t), blocking_); },
        "source", "target");
  }
  if (m == "readSymlink") {
    return with_args_now<ProtocolPath>(call, fs_api::read_symlink, "path");
  }
  if (m == "createTempDir") {
    return immediate([dirs = temp_dirs_] { return fs_api::create_temp_dir(*dirs); });
  }
  return unknown_method(call);
}

}  // namespace mox
