// The file-system service "tolva.api.FsApi": its method table, one row per
// method (fs_api.cpp), and the methods that need the provider's state. The
// bodies live in fs_methods (looking), fs_content (file contents) and
// fs_tree (changing the tree), their parameters in fs_params; file-system
// errors travel as FsResult failures inside successful results.
#pragma once

#include <memory>

#include "api/fs_content.hpp"
#include "api/fs_params.hpp"
#include "api/fs_types.hpp"
#include "rpc/service.hpp"
#include "rpc/uid.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox {

class FsApiProvider final : public ServiceProvider {
 public:
  FsApiProvider(Scope scope, std::shared_ptr<TempDirs> temp_dirs, BlockingPool& blocking, UID instance)
      : scope_(std::move(scope)), temp_dirs_(std::move(temp_dirs)), blocking_(&blocking), instance_(instance) {}

  Result<MethodBody> dispatch(const CallData& call) override;

  // The methods that use the provider's state; each is a row of the table.
  FsGreeting get_greeting() const;
  Task<Result<FsResult<fs_api::ReadAnswer>>> read_file(fs_api::ReadFileParams params) const;
  Task<Result<FsResult<fs_api::ReadAnswer>>> read_file_with_attributes(fs_api::ReadFileParams params) const;
  Task<Result<FsResult<Base64>>> write_file(fs_api::WriteFileParams params) const;
  Task<Result<FsResult<FsEmpty>>> create_file(fs_api::CreateFileParams params) const;
  Task<Result<ProtocolPath>> create_temp_dir() const;

 private:
  Scope scope_;  // main > fs api: the read jobs of file contents
  std::shared_ptr<TempDirs> temp_dirs_;
  BlockingPool* blocking_;  // the file operations of readFile, writeFile and createFile
  UID instance_;
};

}  // namespace mox
