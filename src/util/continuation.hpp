// as_continuation(token): a completion token that marks the operation's
// handler as a continuation of the task that started it. When the operation
// completes at once (a socket read or write that the kernel served without
// waiting), the runtime then queues the completion on the current worker
// thread, to run as soon as the current step ends, instead of waking the
// other worker to run it there: on a busy connection that saves a wake-up
// (and two system calls) per frame.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace mox {

template <class Handler>
struct ContinuationHandler {
  Handler inner;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(inner)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

template <class Token>
struct AsContinuation {
  Token token;
};

template <class Token>
AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

}  // namespace mox

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<mox::AsContinuation<Token>, Signatures...> {
  template <class Initiation>
  struct Wrapped {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(mox::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                                token.token, std::forward<Args>(args)...);
  }
};

// The wrapped handler keeps the inner handler's executor, allocator and
// cancellation slot.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, mox::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const mox::ContinuationHandler<Handler>& handler,
      const DefaultCandidate& candidate = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(handler.inner, candidate);
  }
};

}  // namespace boost::asio
