// Services and dispatch: the registry maps service names to providers; a
// provider maps a call's method name to a method body of a declared kind
// (inline, blocking, async, or cached-else-blocking), decoding the named
// arguments first (through its method table, method_table.hpp). Dispatch
// never waits: it only decodes and builds the body, which runs later, as the
// call's job, once the call is registered. The registry is filled before the
// listener starts and read without a lock afterwards.
// Log target: server::rpc::service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "rpc/json_read.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace mox {

// What the executor gives a provider for one call. `args` lives in the
// executor's parser document and is valid during dispatch only.
struct CallData {
  std::string_view service;
  std::string_view method;
  simdjson::dom::object args;
};

// The value of a finished call as JSON text, or the error that fails it: what
// the method table writes from a method's typed value (method_table.hpp).
// A large value may instead come written as it reads inside a JSON string
// (MethodResult::escaped): its reply is then built around that text in
// place and sent as it is, so that the value is never copied nor escaped a
// second time.
class [[nodiscard]] MethodResult : public Result<std::string> {
 public:
  using Result<std::string>::Result;
  MethodResult(Result<std::string> result) : Result<std::string>(std::move(result)) {}  // NOLINT: implicit by design

  // `text`: the value's JSON as it reads inside a JSON string. With
  // kEscapedReplyRoom bytes of spare capacity past its end, the reply's
  // head and tail are put around it without moving it to a new buffer.
  static MethodResult escaped(std::string text) {
    MethodResult out(std::move(text));
    out.escaped_ = true;
    return out;
  }
  bool is_escaped() const { return escaped_; }

 private:
  bool escaped_ = false;
};

// Room for the head and tail of a call_result around an escaped value: the
// head with the longest request id, escaped twice, takes 308 bytes.
inline constexpr std::size_t kEscapedReplyRoom = 512;

// Every method declares where its body runs, by the kind of its row in its
// provider's method table, which builds a body of that kind. Whatever the
// kind, the executor runs each call as a job in the call's own
// "{service}/{method}" scope, registered under its request id, so that a
// cancel, a closed route or a closed connection reaches it.
//
// Inline: a plain function whose cost is bounded and tiny whatever its
// input (no file system, no other process): run by the call's job on the
// network side.
using MethodInline = std::function<MethodResult()>;
// Blocking: a plain function that makes system calls whose duration
// depends on the file system, another process or the size of its input.
// Run on the blocking pool; `alive` terminates when the call is cancelled
// or its route or connection goes, and long bodies check it between
// chunks, entries or files and stop. The call's job is aborted at once; the
// pool thread finishes its current step on its own.
using MethodBlocking = std::function<MethodResult(LifetimeRef alive)>;
// Async: a lazily started coroutine that waits (for a stream, a child
// process, the blocking pool for each of its own blocking steps), run as
// the call's job; it stops at its next suspension point when aborted. Its
// value is plain JSON text, never escaped.
using MethodTask = Task<Result<std::string>>;
// Cached, else blocking: an inline attempt that answers only when all it
// needs is in memory and no step can wait (nullopt otherwise, having
// changed nothing), then the blocking body, on the pool, when it cannot.
// For the one-system-call methods an editor sends by the hundred.
struct MethodCachedOrBlocking {
  std::function<std::optional<MethodResult>()> attempt;
  MethodBlocking otherwise;
};
using MethodBody = std::variant<MethodTask, MethodInline, MethodBlocking, MethodCachedOrBlocking>;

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

}  // namespace mox
