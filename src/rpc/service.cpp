/*
 * Looks up service providers by name and decodes JSON string lists and string maps into owned
 * containers. Decoding stops at the first element that is not a string and returns that error,
 * discarding what was already read.
 */
#include "rpc/service.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"

namespace mox {

namespace {
constexpr std::string_view kTarget = "server::rpc::service";
}

Error unknown_method(const CallData& call) {
  return Error(fmt::format("Service {} has not method {}", call.service, call.method));
}

void ServiceRegistry::register_provider(std::string name, std::shared_ptr<ServiceProvider> provider) {
  LOG_TRACE(kTarget, "Register service provider for [{}]", name);
  // The provider is copied, not moved, so that it is still intact for the replacement below when
  // the name is taken.
  auto [it, inserted] = providers_.try_emplace(name, provider);
  if (!inserted) {
    LOG_WARN(kTarget, "Replaced existing implementation of [{}]", name);
    it->second = std::move(provider);
  }
}

// The pointer is borrowed: the registry keeps ownership, and replacing the provider may destroy
// it.
ServiceProvider* ServiceRegistry::get(std::string_view name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second.get();
}

Result<std::vector<std::string>> JsonRead<std::vector<std::string>>::read(json::Element v) {
  simdjson::dom::array array;
  if (v.get(array) != simdjson::SUCCESS) return json::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(array.size());
  for (auto item : array) {
    auto s = json::read_string(item);
    if (!s) return std::move(s).error();
    out.emplace_back(*s);
  }
  return out;
}

Result<std::map<std::string, std::string>> JsonRead<std::map<std::string, std::string>>::read(json::Element v) {
  simdjson::dom::object object;
  if (v.get(object) != simdjson::SUCCESS) return json::invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (auto field : object) {
    auto s = json::read_string(field.value);
    if (!s) return std::move(s).error();
    // A repeated key keeps its last value: {"a":"1","a":"2"} yields "2".
    out.insert_or_assign(std::string(field.key), std::string(*s));
  }
  return out;
}

}  // namespace mox
