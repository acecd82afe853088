// Services and dispatch: the registry maps service names to providers; a
// provider maps a call's method name to a method body, decoding the named
// arguments first. Dispatch never waits: it only decodes and builds the body,
// which runs later, once the call is registered. The registry is filled
// before the listener starts and read without a lock afterwards.
// Log target: server::rpc::service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "rpc/json.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"

namespace mox {

// What the executor gives a provider for one call. `args` lives in the
// executor's parser document and is valid during dispatch only.
struct CallData {
  std::string_view service;
  std::string_view method;
  simdjson::dom::object args;
};

// The value of a finished call as JSON text, or the error that fails it.
using MethodResult = Result<std::string>;
// The body of a method that waits (for a stream, the blocking pool, a child
// process): a lazily started coroutine, run as the call's job in the call's
// own scope, where a cancel or a closed route can stop it.
using MethodTask = Task<MethodResult>;
// The body of a method that never waits: a plain function, which the
// executor runs as soon as the call is registered, answering at once.
// Nothing can cancel such a call between its start and its end (the executor
// takes one message at a time), and starting and ending a job for it would
// cost more than the call itself.
using MethodNow = std::function<MethodResult()>;
using MethodBody = std::variant<MethodTask, MethodNow>;

// A body that never waits, from a callable returning MethodResult.
template <class F>
MethodBody immediate(F body) {
  return MethodBody(std::in_place_type<MethodNow>, std::move(body));
}

class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  // Decodes the arguments and returns the body without running it.
  virtual Result<MethodBody> dispatch(const CallData& call) = 0;
};

// "Service {} has not method {}".
Error unknown_method(const CallData& call);

class ServiceRegistry {
 public:
  void register_provider(std::string name, std::shared_ptr<ServiceProvider> provider);
  ServiceProvider* get(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<ServiceProvider>, std::less<>> providers_;
};

// --- Argument decoding -------------------------------------------------------

// How each argument type is read from JSON; specialised per type. Errors use
// the reader's wording ("invalid type: null, expected a boolean").
template <class T>
struct JsonRead;

// Types that read themselves: `static Result<T> read_json(json::Element)`.
template <class T>
  requires requires(json::Element v) {
    { T::read_json(v) } -> std::same_as<Result<T>>;
  }
struct JsonRead<T> {
  static Result<T> read(json::Element v) { return T::read_json(v); }
};

template <>
struct JsonRead<bool> {
  static Result<bool> read(json::Element v) { return json::read_bool(v); }
};
template <>
struct JsonRead<std::string> {
  static Result<std::string> read(json::Element v) {
    auto s = json::read_string(v);
    if (!s) return std::move(s).error();
    return std::string(*s);
  }
};
template <>
struct JsonRead<std::int32_t> {
  static Result<std::int32_t> read(json::Element v) { return json::read_i32(v); }
};
template <>
struct JsonRead<std::uint32_t> {
  static Result<std::uint32_t> read(json::Element v) { return json::read_u32(v); }
};
template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(json::Element v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JsonRead<T>::read(v);
    if (!inner) return std::move(inner).error();
    return std::optional<T>(std::move(inner).value());
  }
};
template <>
struct JsonRead<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(json::Element v);
};
template <>
struct JsonRead<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(json::Element v);
};

// Reads argument `key` of the call (a missing key reads as null).
template <class T>
Result<T> read_arg(const CallData& call, std::string_view key) {
  return JsonRead<T>::read(json::member(call.args, key));
}

// Reads the arguments named by `keys` as `Args...` and, when all decoded,
// builds the body with `make(args...)`, which returns a MethodTask or a
// callable for a MethodNow; the first failing argument (in the order given)
// fails the call.
template <class... Args, class Make, class... Keys>
Result<MethodBody> with_args(const CallData& call, Make&& make, Keys... keys) {
  std::tuple<Result<Args>...> args{read_arg<Args>(call, keys)...};
  std::optional<Error> failed;
  std::apply([&](auto&... arg) { ((!failed && !arg ? (failed = arg.error(), 0) : 0), ...); }, args);
  if (failed) return std::move(*failed);
  return MethodBody(std::apply([&](auto&... arg) { return make(std::move(arg).value()...); }, args));
}

// with_args for a method that never waits: its body calls
// `method(args...)` when the executor runs it.
template <class... Args, class Method, class... Keys>
Result<MethodBody> with_args_now(const CallData& call, Method method, Keys... keys) {
  return with_args<Args...>(
      call, [method](Args... args) { return [method, ... args = std::move(args)] { return method(args...); }; },
      keys...);
}

}  // namespace mox
