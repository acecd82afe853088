#include "api/fs_api.hpp"

#include "api/fs_methods.hpp"
#include "api/protocol_path.hpp"

namespace mox {

template <>
struct JsonRead<ProtocolPath> {
  static Result<ProtocolPath> read(json::Element v) { return ProtocolPath::read_json(v); }
};

Result<MethodBody> FsApiProvider::dispatch(const CallData& call) {
  const auto& m = call.method;
  if (m == "getGreeting") {
    return [](UID instance) -> MethodBody { co_return fs_api::get_greeting(instance); }(instance_);
  }
  if (m == "userHome") {
    return []() -> MethodBody { co_return fs_api::user_home(); }();
  }
  if (m == "listDirectory") {
    auto path = read_arg<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto with_attrs = read_arg<bool>(call, "withAttrs");
    if (!with_attrs) return std::move(with_attrs).error();
    return [](ProtocolPath p, bool attrs) -> MethodBody {
      co_return fs_api::list_directory(p, attrs);
    }(std::move(path).value(), with_attrs.value());
  }
  if (m == "fileAttributes") {
    auto path = read_arg<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    return [](ProtocolPath p) -> MethodBody { co_return fs_api::file_attributes(p); }(std::move(path).value());
  }
  return unknown_method(call);
}

}  // namespace mox
