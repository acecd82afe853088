#include "api/fs_api.hpp"

#include "api/fs_content.hpp"
#include "api/fs_methods.hpp"
#include "api/fs_params.hpp"
#include "api/fs_tree.hpp"
#include "api/protocol_path.hpp"
#include "rpc/method_table.hpp"
#include "rpc/streams/stream_ends.hpp"

namespace mox {

template <>
struct JsonRead<fs_api::OpenMode> {
  static Result<fs_api::OpenMode> read(json::Element v) { return fs_api::read_open_mode(v); }
};

namespace {

using namespace fs_api;

const MethodTable<FsApiProvider> kMethods{
    inline_method<&FsApiProvider::get_greeting>("getGreeting"),
    blocking_method<&user_home>("userHome"),  // the user database may be remote
    blocking_method<&list_directory_escaped>("listDirectory"),
    cached_or_blocking_method<&cached_file_attributes, &file_attributes>("fileAttributes"),
    async_method<&FsApiProvider::read_file>("readFile"),
    async_method<&FsApiProvider::read_file_with_attributes>("readFileWithAttributes"),
    blocking_method<&file_hash>("fileHash"),
    async_method<&FsApiProvider::write_file>("writeFile"),
    async_method<&FsApiProvider::create_file>("createFile"),
    blocking_method<&create_directory_all>("createDirectoryAll"),
    blocking_method<&delete_path>("delete"),
    blocking_method<&copy_file>("copyFile"),
    blocking_method<&move_file>("moveFile"),
    blocking_method<&copy_directory>("copyDirectory"),
    blocking_method<&read_symlink>("readSymlink"),
    async_method<&FsApiProvider::create_temp_dir>("createTempDir"),
};

}  // namespace

Result<MethodBody> FsApiProvider::dispatch(const CallData& call) { return kMethods.dispatch(*this, call); }

FsGreeting FsApiProvider::get_greeting() const { return fs_api::get_greeting(instance_); }

Task<Result<FsResult<fs_api::ReadAnswer>>> FsApiProvider::read_file(fs_api::ReadFileParams params) const {
  return fs_api::read_file(std::move(params), scope_, blocking_, false);
}

Task<Result<FsResult<fs_api::ReadAnswer>>> FsApiProvider::read_file_with_attributes(
    fs_api::ReadFileParams params) const {
  return fs_api::read_file(std::move(params), scope_, blocking_, true);
}

Task<Result<FsResult<Base64>>> FsApiProvider::write_file(fs_api::WriteFileParams params) const {
  return fs_api::write_file(std::move(params), blocking_);
}

Task<Result<FsResult<FsEmpty>>> FsApiProvider::create_file(fs_api::CreateFileParams params) const {
  return fs_api::create_file(std::move(params), blocking_);
}

Task<Result<ProtocolPath>> FsApiProvider::create_temp_dir() const {
  // On the pool: creating a directory waits on the file system.
  auto create = [dirs = temp_dirs_] { return fs_api::create_temp_dir(*dirs); };
  co_return co_await blocking_->run(std::move(create));
}

}  // namespace mox
