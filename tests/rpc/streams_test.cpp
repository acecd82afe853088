// Typed streams across a real connection: the daemon's pump with its budget,
// the receive buffer and relay of client streams, stream ends inside
// arguments and items, and the call context rules.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "logs/fatal.hpp"
#include "rpc/streams/stream_ends.hpp"
#include "support/async.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace mox::testing {
namespace {

using namespace std::chrono_literals;
using Ints = Receiver<std::int32_t>;

// Reads every item of `input`; the JSON array of them, or the stream's
// failure as the call's error.
Task<Result<std::vector<std::int32_t>>> read_all(Ints& input) {
  std::vector<std::int32_t> items;
  for (;;) {
    // Two levels of result: the outer one is empty at a clean end of the stream, the inner one
    // holds either an item or the failure that ended it.
    auto item = co_await input.receive();
    if (!item) co_return items;
    if (!*item) co_return std::move(*item).error();
    items.push_back(item->value());
  }
}

std::string json_array(const std::vector<std::int32_t>& items) { return fmt::format("[{}]", fmt::join(items, ",")); }

MethodTask produce(std::uint32_t count, Sender<std::int32_t> out, std::int32_t fail_after) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // With count 5 and `fail_after` 2, items 0 and 1 are sent and the stream fails at i = 2. The
    // default of -1 matches no index in these tests, so all items go out.
    if (static_cast<std::int32_t>(i) == fail_after) {
      (void)co_await out.fail(Error("producer broke"));
      // The method's result is JSON text, so a string has to bring its own quotes. The call
      // succeeds although its stream failed.
      co_return std::string("\"failed\"");
    }
    auto sent = co_await out.send(static_cast<std::int32_t>(i));
    if (!sent) co_return Error("client stream gone");
  }
  co_return std::to_string(count);
}

MethodTask consume(Ints input) {
  auto items = co_await read_all(input);
  if (!items) co_return std::move(items).error();
  co_return json_array(*items);
}

// Reads `a` to its end, then `b`: items sent to `b` meanwhile wait in its
// receive buffer, which only works if both were registered before the call.
MethodTask consume_two(Ints a, Ints b) {
  auto first = co_await read_all(a);
  auto second = co_await read_all(b);
  // Checked only after both reads, so a failure of `a` does not stop `b` from being read to its
  // end.
  if (!first || !second) co_return Error("stream failed");
  co_return fmt::format("[{},{}]", json_array(*first), json_array(*second));
}

// Keeps its receiver without reading until cancelled.
MethodTask hold(Ints input) {
  // `input` is a parameter and so lives in the coroutine frame: the receiver stays open, unread,
  // for as long as this wait lasts.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  (void)input;
  co_return std::string("null");
}

// Each item is a stream the client opens for the daemon to fill: three
// numbers are sent on each.
MethodTask fill_each(Receiver<Sender<std::int32_t>> input) {
  int streams = 0;
  for (;;) {
    auto item = co_await input.receive();
    // A failed input stream ends the loop just like a clean end, and the count so far is still
    // returned.
    if (!item || !*item) break;
    // The sender belongs to `item`, which is destroyed at the end of each turn. That is what ends
    // the client's stream, as nothing here closes it explicitly.
    for (std::int32_t i = 0; i < 3; ++i) (void)co_await item->value().send(i);
    ++streams;
  }
  co_return std::to_string(streams);
}

class StreamService final : public ServiceProvider {
 public:
  Result<MethodBody> dispatch(const CallData& call) override {
    if (call.method == "produce") {
      auto count = read_arg<std::uint32_t>(call, "count");
      auto fail_after = read_arg<std::optional<std::int32_t>>(call, "failAfter");
      // All arguments are read before any error is checked. Reading this one also records the
      // stream end in the call context, which is why it happens here and not inside the coroutine.
      auto out = read_arg<Sender<std::int32_t>>(call, "out");
      if (!count) return std::move(count).error();
      if (!fail_after) return std::move(fail_after).error();
      if (!out) return std::move(out).error();
      // `failAfter` may be left out of the arguments; -1 then stands for no failure.
      return MethodBody(produce(*count, std::move(out).value(), fail_after->value_or(-1)));
    }
    if (call.method == "consume" || call.method == "hold") {
      auto input = read_arg<Ints>(call, "input");
      if (!input) return std::move(input).error();
      return MethodBody(call.method == "hold" ? hold(std::move(input).value()) : consume(std::move(input).value()));
    }
    if (call.method == "consumeTwo") {
      // Both ends are read before the coroutine is created, so `b` is already known while the
      // method is still busy with `a`.
      auto a = read_arg<Ints>(call, "a");
      auto b = read_arg<Ints>(call, "b");
      if (!a) return std::move(a).error();
      if (!b) return std::move(b).error();
      return MethodBody(consume_two(std::move(a).value(), std::move(b).value()));
    }
    if (call.method == "fillEach") {
      auto input = read_arg<Receiver<Sender<std::int32_t>>>(call, "input");
      if (!input) return std::move(input).error();
      return MethodBody(fill_each(std::move(input).value()));
    }
    return unknown_method(call);
  }
};

// Gives `count` consecutive integers as JSON texts, starting at `from`: `numbers(2, 10)` is "10",
// "11".
std::vector<std::string> numbers(int count, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string numbers_json(int count, int from = 0) {
  return "[" + fmt::format("{}", fmt::join(numbers(count, from), ",")) + "]";
}

class Streams : public ::testing::Test {
 protected:
  InProcessServer server_{[](ServiceRegistry& registry, const Scope&) {
    registry.register_provider("test.Streams", std::make_shared<StreamService>());
  }};

  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(server_.port());
    // The greeting is taken off the connection first, or a test's first `read` would get it
    // instead of the frame it expects.
    EXPECT_EQ(client->read().type, "greeting");
    return client;
  }
};

TEST_F(Streams, TheDaemonPausesBeforeEveryHundredAndFirstItem) {
  struct Case {
    int items;
    std::vector<std::size_t> pauses_at;
  };
  // A pause is sent only when another item wants to go out and the budget of 100 is used up. So
  // 100 items cause none, 101 cause one after item 100, and 250 cause two, after 100 and 200.
  const std::vector<Case> cases = {{0, {}}, {100, {}}, {101, {100}}, {250, {100, 200}}};
  auto client = connect();
  for (const auto& c : cases) {
    // All cases share one connection, so each uses a stream id of its own.
    const std::string stream = fmt::format("out-{}", c.items);
    auto id = client->call("test.Streams", "produce", fmt::format(R"({{"count":{},"out":"{}"}})", c.items, stream));
    auto drained = client->drain_stream(stream);
    EXPECT_EQ(drained.pause_at, c.pauses_at) << c.items << " items";
    EXPECT_FALSE(drained.failed);
    // Fatal on a mismatch, because the loop below indexes `items` up to the expected count.
    ASSERT_EQ(drained.items.size(), static_cast<std::size_t>(c.items));
    for (int i = 0; i < c.items; ++i) EXPECT_EQ(drained.items[i], std::to_string(i));
    EXPECT_EQ(client->reply(id).value, std::to_string(c.items));
  }
}

TEST_F(Streams, AProducerThatPausesStopsUntilResumed) {
  auto client = connect();
  // 101 is the smallest count that makes the producer pause with an item still to send.
  client->call("test.Streams", "produce", R"({"count":101,"out":"slow"})");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(client->stream_frame("slow").kind, "stream_data");
  ASSERT_EQ(client->stream_frame("slow").kind, "stream_paused");
  // Nothing more comes on the stream until the resume: the next two frames
  // are the reply and the stream close of a call made after the pause.
  auto marker = client->call("test.Streams", "produce", R"({"count":0,"out":"marker"})");
  for (int i = 0; i < 2; ++i) {
    auto next = client->read();
    EXPECT_TRUE(next.id == "marker" || next.id == marker) << next.text;
  }
  client->send_stream_resumed("slow");
  auto item = client->stream_frame("slow");
  EXPECT_EQ(item.kind, "stream_data");
  // The item that ran into the empty budget was held back, not lost: it is the first to arrive
  // after the resume.
  EXPECT_EQ(item.value, "100");
  auto closed = client->stream_frame("slow");
  EXPECT_EQ(closed.kind, "stream_closed");
  EXPECT_NE(closed.payload.find("\"error\":null"), std::string::npos) << closed.payload;
}

TEST_F(Streams, AResumeThatBreaksTheConventionIsIgnored) {
  auto client = connect();
  client->send_stream_resumed("out");  // unknown stream: dropped
  // 150 lies between one budget and two, so exactly one pause is due, at 100. Had either stray
  // resume added units, that pause would come later.
  auto id = client->call("test.Streams", "produce", R"({"count":150,"out":"out"})");
  client->send_stream_resumed("out");  // budget not empty: ignored
  auto drained = client->drain_stream("out");
  EXPECT_EQ(drained.pause_at, std::vector<std::size_t>{100});
  EXPECT_EQ(drained.items.size(), 150u);
  EXPECT_EQ(client->reply(id).value, "150");
}

TEST_F(Streams, AnItemThatCannotBeSentClosesTheStreamWithItsError) {
  auto client = connect();
  auto id = client->call("test.Streams", "produce", R"({"count":5,"failAfter":2,"out":"out"})");
  auto drained = client->drain_stream("out");
  EXPECT_EQ(drained.items, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(drained.failed);
  EXPECT_EQ(drained.error, "producer broke");
  EXPECT_EQ(client->reply(id).value, "\"failed\"");
}

TEST_F(Streams, ClientItemsReachTheMethodInOrderWhateverThePauseRhythm) {
  auto client = connect();
  // The 300 items stay below the 1024 entries of the receive buffer, so no rhythm can overflow it,
  // even if the method reads slowly.
  for (std::size_t pause_every : {0u, 1u, 100u}) {
    const std::string stream = fmt::format("in-{}", pause_every);
    auto id = client->call("test.Streams", "consume", fmt::format(R"({{"input":"{}"}})", stream));
    client->produce_stream(stream, numbers(300), pause_every);
    auto reply = client->reply(id);
    EXPECT_EQ(reply.kind, "call_result") << reply.text;
    EXPECT_EQ(reply.value, numbers_json(300)) << "pause every " << pause_every;
  }
}

TEST_F(Streams, AClientFailureReachesTheMethodAfterTheEarlierItems) {
  auto client = connect();
  auto id = client->call("test.Streams", "consume", R"({"input":"in"})");
  // The failure queues behind the three items. `read_all` meets it on its fourth receive and
  // returns it, so the items already read are discarded and the call fails.
  client->produce_stream("in", numbers(3), 0,
                         R"({"authenticationError":null,"securityError":null,"validationError":null,)"
                         R"("requestError":"disk on fire","transportError":null})");
  auto reply = client->reply(id);
  EXPECT_EQ(reply.kind, "call_failure");
  EXPECT_EQ(reply.request_error, "disk on fire");
}

TEST_F(Streams, AProducerThatNeverPausesOverflowsAMethodThatDoesNotRead) {
  auto client = connect();
  client->call("test.Streams", "hold", R"({"input":"flood"})");
  // The buffer takes 1024 entries; more may have left it: the method's
  // queue full, and one held by the relay.
  const int sent = static_cast<int>(kReceiveBufferCapacity + kMethodQueueCapacity) + 2;
  for (int i = 0; i < sent; ++i) client->send_stream_data("flood", std::to_string(i));
  auto closed = client->stream_frame("flood");
  EXPECT_EQ(closed.kind, "stream_closed");
  EXPECT_EQ(closed.request_error,
            "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention");
}

TEST_F(Streams, AnOverflowOrABadItemFailsTheMethodInsteadOfEndingItsSequence) {
  auto client = connect();
  auto bad = client->call("test.Streams", "consume", R"({"input":"bad"})");
  client->send_stream_data("bad", "1");
  // Valid JSON but not an integer. The same error must show up twice: in the close sent to the
  // producer and as the failure of the call, which would otherwise return [1] as if the stream had
  // ended.
  client->send_stream_data("bad", "\"two\"");
  auto closed = client->stream_frame("bad");
  EXPECT_EQ(closed.kind, "stream_closed");
  EXPECT_EQ(closed.request_error, "invalid type: string \"two\", expected i32");
  auto reply = client->reply(bad);
  EXPECT_EQ(reply.kind, "call_failure") << reply.text;
  EXPECT_EQ(reply.request_error, "invalid type: string \"two\", expected i32");
}

TEST_F(Streams, EveryEndInTheArgumentsIsRegisteredBeforeTheMethodRuns) {
  auto client = connect();
  auto id = client->call("test.Streams", "consumeTwo", R"({"a":"a","b":"b"})");
  // `b` is sent in full before `a` gets its first item, the reverse of the order in which the
  // method reads. The result still follows the arguments: `a` first, then `b`.
  client->produce_stream("b", numbers(2, 10), 0);
  client->produce_stream("a", numbers(2), 0);
  EXPECT_EQ(client->reply(id).value, "[[0,1],[10,11]]");
}

TEST_F(Streams, EndsInsideItemsAreRegisteredUnderTheRoute) {
  auto client = connect();
  auto id = client->call("test.Streams", "fillEach", R"({"input":"ends"})");
  // The items are JSON strings that name two further streams; the method decodes each into a
  // sender and fills it.
  client->produce_stream("ends", {"\"x\"", "\"y\""}, 0);
  for (const char* stream : {"x", "y"}) {
    auto drained = client->drain_stream(stream);
    EXPECT_EQ(drained.items, (std::vector<std::string>{"0", "1", "2"})) << stream;
  }
  EXPECT_EQ(client->reply(id).value, "2");
}

TEST_F(Streams, AStreamEndThatIsNotAStreamIdFailsTheCall) {
  struct Case {
    std::string args, error;
  };
  const std::vector<Case> cases = {
      {R"({"count":1,"out":7})", "invalid type: integer `7`, expected a string"},
      {R"({"count":1,"out":"0123456789012345678901234567890123456789"})",
       "Invalid UID format \"0123456789012345678901234567890123456789\": UID should be at most 36 characters long"},
  };
  auto client = connect();
  for (const auto& c : cases) {
    // The error arises while `dispatch` reads the arguments, so `produce` is never started.
    auto reply = client->call_and_wait("test.Streams", "produce", c.args);
    EXPECT_EQ(reply.kind, "call_failure") << c.args;
    EXPECT_EQ(reply.request_error, c.error) << c.args;
  }
}

TEST(CallContext, EndsReadOutsideACallContextFail) {
  // simdjson elements point into memory owned by the parser, so it has to outlive them.
  simdjson::dom::parser parser;
  auto id = parser.parse(std::string_view("\"s1\"")).value();
  // Reading an end must record it for later registration. With no context to record it in, the
  // read returns an error rather than an end that is connected to nothing.
  auto sender = JsonRead<Sender<std::int32_t>>::read(id);
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().text(), "Sender can only be deserialized in presense of call context");
  auto receiver = JsonRead<Receiver<std::int32_t>>::read(id);
  ASSERT_FALSE(receiver);
  EXPECT_EQ(receiver.error().text(), "Receiver can only be deserialized in presense of call context");
}

TEST(CallContext, RecordsEveryEndInReadingOrder) {
  simdjson::dom::parser parser;
  auto value = parser.parse(std::string_view(R"(["r1","s1","r2"])")).value().get_array().value();
  CallContextScope context;
  auto it = value.begin();
  ASSERT_TRUE(JsonRead<Receiver<std::int32_t>>::read(*it));
  ASSERT_TRUE(JsonRead<Sender<std::int32_t>>::read(*++it));
  ASSERT_TRUE(JsonRead<Receiver<std::int32_t>>::read(*++it));
  // Hands over the records and also ends the context, as the last check confirms. A `Receiver` is
  // recorded as `FromRemote`, a `Sender` as `ToRemote`.
  auto records = context.leave();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].stream_id.as_text(), "r1");
  EXPECT_EQ(records[0].direction, StreamRecord::Direction::FromRemote);
  EXPECT_EQ(records[1].direction, StreamRecord::Direction::ToRemote);
  EXPECT_EQ(records[2].stream_id.as_text(), "r2");
  EXPECT_EQ(CallContext::current(), nullptr);
}

TEST(CallContext, MisuseIsAFatalError) {
  // Without the hook, misuse surfaces as a `FatalError` that the checks below can catch.
  uninstall_fatal_hook_for_tests();
  CallContext::enter();
  // Contexts do not nest. The failed call leaves the first context open, so the next `leave`
  // succeeds and only the one after it is fatal.
  EXPECT_THROW(CallContext::enter(), FatalError);
  (void)CallContext::leave();
  EXPECT_THROW((void)CallContext::leave(), FatalError);
  Runtime runtime(1);
  auto [sender, receiver] = make_channel<int>(1);
  Receiver<int> broken = std::move(receiver);
  (void)broken.take();  // handed elsewhere
  EXPECT_THROW(run_on(runtime, [&]() -> Task<void> { (void)co_await broken.receive(); }), FatalError);
}

TEST(Budget, UnitsAreTakenUntilEmptyAndRefilledOnlyWhenEmpty) {
  Budget budget;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(budget.try_take()) << i;
  EXPECT_FALSE(budget.try_take());
  // `refill` reports the units it found: 0 means it filled the budget, while 100 on the second
  // call means it changed nothing, so units never pile up beyond 100.
  EXPECT_EQ(budget.refill(), 0);
  EXPECT_EQ(budget.available(), 100);
  EXPECT_EQ(budget.refill(), 100);  // not empty: left as it was
  EXPECT_EQ(budget.available(), 100);
}

TEST(Budget, AWaitingTakeResumesOnRefillAndFailsOnClose) {
  Runtime runtime(2);
  Budget budget;
  // Empties the budget so that the next `take` has to wait.
  while (budget.try_take()) {
  }
  auto waiting = std::async(std::launch::async, [&] { return run_on(runtime, [&] { return budget.take(); }); });
  // Shows that the take is really waiting and did not fail or return at once.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(budget.refill(), 0);
  EXPECT_TRUE(waiting.get());
  // The resumed take used one of the 100 fresh units. `get` comes first so that it has finished
  // before the count is read.
  EXPECT_EQ(budget.available(), 99);
  while (budget.try_take()) {
  }
  auto closing = std::async(std::launch::async, [&] { return run_on(runtime, [&] { return budget.take(); }); });
  // The close may come before or after the take starts to wait; with no units left, the answer is
  // expected to be false either way.
  budget.close();
  EXPECT_FALSE(closing.get());
}

}  // namespace
}  // namespace mox::testing

namespace mox::testing {
namespace {
TEST(Channel, LocalSendAndReceive) {
  Runtime runtime(2);
  auto [tx, rx] = make_channel<std::int32_t>(1);
  // The producer needs its own thread: the channel is made with a capacity of 1, so five sends can
  // finish only while the reader below is running.
  auto producer = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    return run_on(runtime, [&]() -> Task<int> {
      for (int i = 0; i < 5; ++i) {
        auto sent = co_await tx.send(i);
        if (!sent) co_return -1;
      }
      // `tx` lives in the closure, not in the coroutine, so returning would not destroy it. The
      // explicit reset ends the sequence; otherwise the reader could wait on for a sixth item.
      tx.reset();
      co_return 5;
    });
  });
  auto items = run_on(runtime, [&]() -> Task<std::vector<std::int32_t>> {
    std::vector<std::int32_t> out;
    for (;;) {
      auto item = co_await rx.receive();
      if (!item) co_return out;
      out.push_back(item->value());
    }
  });
  EXPECT_EQ(producer.get(), 5);
  EXPECT_EQ(items, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}
}  // namespace
}  // namespace mox::testing
