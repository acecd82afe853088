// The file-system service "tolva.api.FsApi": decodes each method's arguments
// and builds its body. The bodies live in fs_methods (looking), fs_content
// (file contents) and fs_tree (changing the tree); file-system errors travel
// as FsResult failures inside successful results.
#pragma once

#include <memory>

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

 private:
  Scope scope_;  // main > fs api: the read jobs of file contents
  std::shared_ptr<TempDirs> temp_dirs_;
  BlockingPool* blocking_;  // the file operations of readFile, writeFile and createFile
  UID instance_;
};

}  // namespace mox
