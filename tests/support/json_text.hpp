// The JSON text of a method's typed value, for comparing with what a client
// receives.
#pragma once

#include <string>
#include <utility>

#include "rpc/json_write.hpp"
#include "util/error.hpp"

namespace mox {

// The value's text, or the error that a failed call carries.
template <class T>
Result<std::string> json_result(Result<T> result) {
  if (!result) return std::move(result).error();
  return json::to_json(*result);
}

}  // namespace mox
