// A service's methods, declared one row each: its name, its kind (where its
// body runs, see service.hpp) and its function. A function takes the
// provider's context (the state the provider hands its methods), a
// parameters struct, which names each argument's key beside the field that
// holds it, or both, and returns a typed value (or Result of one, or for
// async methods a Task of either); the table reads the parameters, builds
// the body of the declared kind and writes the value as the call's JSON
// result with json::write_value. A value already written as JSON comes as a
// MethodResult and is passed on as it is. The table is sorted once, when it
// is built, and looked up by name; adding a method is its function and one
// row.
#pragma once

#include <algorithm>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/json_read.hpp"
#include "rpc/json_write.hpp"
#include "rpc/service.hpp"
#include "util/asio.hpp"
#include "util/error.hpp"
#include "util/lifetime.hpp"

namespace mox {

// --- Parameters --------------------------------------------------------------

// One argument of a method: its key in the call's arguments and the field
// of the parameters struct `P` that holds it.
template <class P, class T>
struct Param {
  std::string_view key;
  T P::*field;
};

template <class P, class T>
constexpr Param<P, T> param(std::string_view key, T P::*field) {
  return {key, field};
}

// A parameters struct: default-constructible, with
// `static constexpr auto params()` returning a tuple of Param rows, one per
// field, in the order their errors are reported.
template <class P>
concept MethodParams = std::default_initializable<P> && requires {
  P::params();
};

// The parameters of a method that takes none.
struct NoParams {
  static constexpr auto params() { return std::tuple<>(); }
};

namespace detail {

template <class P, class T>
void read_param(const CallData& call, P& out, const Param<P, T>& row, std::optional<Error>& failed) {
  if (failed) return;
  Result<T> value = JsonRead<T>::read(json::member(call.args, row.key));
  if (!value) {
    failed = std::move(value).error();
    return;
  }
  out.*(row.field) = std::move(value).value();
}

}  // namespace detail

// Reads the parameters of `P` from the call's arguments in the order
// declared (a missing key reads as null); the first that fails fails the
// call, and the rest are not read. The stream ends read before it are
// dropped with the failed call, which registers none of them.
template <MethodParams P>
Result<P> read_params(const CallData& call) {
  P out;
  std::optional<Error> failed;
  std::apply([&](const auto&... row) { (detail::read_param(call, out, row, failed), ...); }, P::params());
  if (failed) return std::move(*failed);
  return out;
}

// --- Results -----------------------------------------------------------------

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// The call's result from a method's value: a MethodResult as it is, the
// error of a failed Result, else the value written as JSON.
template <class R>
MethodResult method_result(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::same_as<V, MethodResult>) {
    return std::forward<R>(value);
  } else if constexpr (detail::IsResult<V>::value) {
    if (!value) return std::forward<R>(value).error();
    return method_result(std::forward<R>(value).value());
  } else {
    return MethodResult(json::to_json(value));
  }
}

// The body of an async method that writes its value once the task is done.
template <class R>
MethodTask written_task(Task<R> task) {
  R value = co_await std::move(task);
  MethodResult out = method_result(std::move(value));
  co_return std::move(out);
}

// --- Rows ----------------------------------------------------------------------

// The state a provider hands its methods, when it declares one: a type
// `Context` and `const Context& context() const`. A provider without one
// hands them nothing.
struct NoContext {};

template <class Provider>
struct ContextOf {
  using type = NoContext;
};
template <class Provider>
requires requires { typename Provider::Context; }
struct ContextOf<Provider> {
  using type = typename Provider::Context;
};

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<A...>;
};

// The first type of a tuple (void for none) and the rest.
template <class List>
struct Split {
  using first = void;
  using rest = std::tuple<>;
};
template <class F, class... R>
struct Split<std::tuple<F, R...>> {
  using first = F;
  using rest = std::tuple<R...>;
};

template <class List>
struct ParamsOf {
  using type = NoParams;
  static constexpr bool taken = false;
};
template <class First, class... Rest>
requires MethodParams<std::remove_cvref_t<First>>
struct ParamsOf<std::tuple<First, Rest...>> {
  using type = std::remove_cvref_t<First>;
  static constexpr bool taken = true;
};

template <class List>
inline constexpr bool kEndsWithLifetime = false;
template <class... A>
requires(sizeof...(A) > 0) inline constexpr bool kEndsWithLifetime<std::tuple<A...>> =
    std::same_as<std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>, LifetimeRef>;

// What the function `Fn` takes, in this order, each when it does: the
// provider's context, its parameters struct, the call's lifetime.
template <auto Fn, class Context>
struct Shape {
  using Args = typename Signature<decltype(Fn)>::Args;
  using First = typename Split<Args>::first;
  static constexpr bool context = std::same_as<std::remove_cvref_t<First>, Context>;
  static constexpr bool context_by_value = context && !std::is_reference_v<First>;
  using Rest = std::conditional_t<context, typename Split<Args>::rest, Args>;
  using Params = typename ParamsOf<Rest>::type;
  static constexpr bool params = ParamsOf<Rest>::taken;
  static constexpr bool lifetime = kEndsWithLifetime<Args>;
};

// Calls `Fn` with what it takes of the context, the parameters and the
// call's lifetime.
template <auto Fn, class Context, class P>
decltype(auto) invoke(const Context& context, P&& params, const LifetimeRef& alive) {
  using S = Shape<Fn, Context>;
  auto call = [&](auto&&... rest) -> decltype(auto) {
    if constexpr (S::context)
      return Fn(context, std::forward<decltype(rest)>(rest)...);
    else
      return Fn(std::forward<decltype(rest)>(rest)...);
  };
  if constexpr (S::params && S::lifetime)
    return call(std::forward<P>(params), alive);
  else if constexpr (S::params)
    return call(std::forward<P>(params));
  else if constexpr (S::lifetime)
    return call(alive);
  else
    return call();
}

}  // namespace detail

enum class MethodKind { Inline, Blocking, Async, CachedOrBlocking };

// One row of a provider's table: the method's name and how its body is
// built from a call.
template <class Provider>
struct MethodRow {
  std::string_view name;
  Result<MethodBody> (*bind)(const Provider& provider, const CallData& call);
};

// A row declared with its kind and function(s); it becomes a MethodRow of
// whatever provider's table it is listed in.
template <MethodKind Kind, auto Fn, auto Otherwise = nullptr>
struct MethodDecl {
  std::string_view name;

  template <class Provider>
  operator MethodRow<Provider>() const {  // NOLINT: implicit by design, rows are listed bare
    return {name, &bind<Provider>};
  }

  template <class Provider>
  static Result<MethodBody> bind(const Provider& provider, const CallData& call) {
    using Context = typename ContextOf<Provider>::type;
    using S = detail::Shape<Fn, Context>;
    using P = typename S::Params;
    Result<P> read = read_params<P>(call);
    if (!read) return std::move(read).error();
    P params = std::move(read).value();
    if constexpr (Kind == MethodKind::Inline) {
      // Run at once by the call's job, while the provider is there.
      return MethodBody(std::in_place_type<MethodInline>, [&provider, params = std::move(params)]() mutable {
        return method_result(detail::invoke<Fn>(context_of(provider), std::move(params), LifetimeRef()));
      });
    } else if constexpr (Kind == MethodKind::Blocking) {
      // A pool thread may outlive the provider: the body owns a copy of
      // what it is given.
      if constexpr (S::context) {
        return MethodBody(std::in_place_type<MethodBlocking>,
                          [context = provider.context(), params = std::move(params)](LifetimeRef alive) mutable {
                            return method_result(detail::invoke<Fn>(context, std::move(params), alive));
                          });
      } else {
        return MethodBody(std::in_place_type<MethodBlocking>, [params = std::move(params)](LifetimeRef alive) mutable {
          return method_result(detail::invoke<Fn>(Context(), std::move(params), alive));
        });
      }
    } else if constexpr (Kind == MethodKind::Async) {
      // The coroutine keeps what it is given across its suspensions.
      static_assert(!S::context || S::context_by_value, "an async method takes its context by value");
      return MethodBody(written_task(detail::invoke<Fn>(context_of(provider), std::move(params), LifetimeRef())));
    } else {
      static_assert(!S::context && !detail::Shape<Otherwise, Context>::context,
                    "a cached-else-blocking method takes no context");
      auto shared = std::make_shared<const P>(std::move(params));
      auto attempt = [shared]() -> std::optional<MethodResult> {
        auto answer = detail::invoke<Fn>(Context(), *shared, LifetimeRef());
        if (!answer) return std::nullopt;
        return method_result(std::move(*answer));
      };
      auto otherwise = [shared](LifetimeRef alive) {
        return method_result(detail::invoke<Otherwise>(Context(), *shared, alive));
      };
      return MethodBody(MethodCachedOrBlocking{std::move(attempt), std::move(otherwise)});
    }
  }

 private:
  template <class Provider>
  static const typename ContextOf<Provider>::type& context_of(const Provider& provider) {
    if constexpr (requires { provider.context(); }) {
      return provider.context();
    } else {
      static constexpr NoContext kNone;
      return kNone;
    }
  }
};

// Row builders, one per kind. `Fn` is a function taking, each when it
// needs it and in this order: the provider's context (by value for an
// async method, which keeps it across its waits), the method's parameters
// struct, and for the pool kinds the call's lifetime, which it checks.
template <auto Fn>
constexpr MethodDecl<MethodKind::Inline, Fn> inline_method(std::string_view name) {
  return {name};
}
template <auto Fn>
constexpr MethodDecl<MethodKind::Blocking, Fn> blocking_method(std::string_view name) {
  return {name};
}
template <auto Fn>
constexpr MethodDecl<MethodKind::Async, Fn> async_method(std::string_view name) {
  return {name};
}
// `Attempt` answers from memory without waiting (an optional value, empty
// when it cannot); `Otherwise` answers on the pool.
template <auto Attempt, auto Otherwise>
constexpr MethodDecl<MethodKind::CachedOrBlocking, Attempt, Otherwise> cached_or_blocking_method(
    std::string_view name) {
  return {name};
}

// A provider's methods, sorted by name once.
template <class Provider>
class MethodTable {
 public:
  MethodTable(std::initializer_list<MethodRow<Provider>> rows) : rows_(rows) {
    std::sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  }

  // The call's body, or "Service {} has not method {}" for a name that is
  // not in the table, or the first argument that does not read.
  Result<MethodBody> dispatch(const Provider& provider, const CallData& call) const {
    auto row = std::lower_bound(rows_.begin(), rows_.end(), call.method,
                                [](const auto& r, std::string_view name) { return r.name < name; });
    if (row == rows_.end() || row->name != call.method) return unknown_method(call);
    return row->bind(provider, call);
  }

 private:
  std::vector<MethodRow<Provider>> rows_;
};

}  // namespace mox
