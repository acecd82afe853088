#include "api/fs_api.hpp"

#include "api/fs_content.hpp"
#include "api/fs_methods.hpp"
#include "api/fs_params.hpp"
#include "api/fs_tree.hpp"
#include "api/protocol_path.hpp"
#include "rpc/method_table.hpp"
#include "rpc/streams/stream_ends.hpp"

namespace mox {

// Lets with_args decode an OpenMode through read_open_mode. It must stay above dispatch, because a
// specialization has to be declared before the first use that would instantiate the template.
template <>
struct JsonRead<fs_api::OpenMode> {
  static Result<fs_api::OpenMode> read(json::Element v) { return fs_api::read_open_mode(v); }
};

namespace {

using namespace fs_api;

// clang-format off: one row per method
const MethodTable<FsApiProvider> kMethods{
    inline_method<&get_greeting>("getGreeting"),
    blocking_method<&user_home>("userHome"),  // the user database may be remote
    blocking_method<&list_directory_escaped>("listDirectory"),
    cached_or_blocking_method<&cached_file_attributes, &file_attributes>("fileAttributes"),
    async_method<&read_file>("readFile"),
    async_method<&read_file_with_attributes>("readFileWithAttributes"),
    blocking_method<&file_hash>("fileHash"),
    async_method<&write_file>("writeFile"),
    async_method<&create_file>("createFile"),
    blocking_method<&create_directory_all>("createDirectoryAll"),
    blocking_method<&delete_path>("delete"),
    blocking_method<&copy_file>("copyFile"),
    blocking_method<&move_file>("moveFile"),
    blocking_method<&copy_directory>("copyDirectory"),
    blocking_method<&read_symlink>("readSymlink"),
    blocking_method<&create_temp_dir>("createTempDir"),
};
// clang-format on

}  // namespace

Result<MethodBody> FsApiProvider::dispatch(const CallData& call) { return kMethods.dispatch(*this, call); }

}  // namespace mox
