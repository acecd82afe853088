// The file-system service "tolva.api.FsApi": its method table, one row per
// method (fs_api.cpp), and the context it hands the methods. The bodies live
// in fs_methods (looking), fs_content (file contents) and fs_tree (changing
// the tree), their parameters and the context in fs_params; file-system
// errors travel as FsResult failures inside successful results.
#pragma once

#include <memory>

#include "api/fs_params.hpp"
#include "rpc/service.hpp"
#include "rpc/uid.hpp"
#include "temp_dirs/temp_dirs.hpp"
#include "util/runtime.hpp"
#include "util/scope.hpp"

namespace mox {

class FsApiProvider final : public ServiceProvider {
 public:
  using Context = fs_api::FsContext;

  FsApiProvider(Scope scope, std::shared_ptr<TempDirs> temp_dirs, BlockingPool& blocking, UID instance)
      : context_{std::move(scope), std::move(temp_dirs), &blocking, instance} {}

  Result<MethodBody> dispatch(const CallData& call) override;
  const Context& context() const { return context_; }

 private:
  Context context_;
};

}  // namespace mox
