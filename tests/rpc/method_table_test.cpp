#include "rpc/method_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "rpc/json_parse.hpp"
#include "util/lifetime.hpp"

namespace mox {
namespace {

struct Pair {
  std::uint32_t first = 0;
  bool second = false;
  std::optional<std::string> label;
  static constexpr auto params() {
    return std::tuple{param("first", &Pair::first), param("second", &Pair::second), param("label", &Pair::label)};
  }
};

// A written value of its own kind.
struct Point {
  int x = 0;
  void write_json(json::JsonWriter& writer) const {
    writer.begin_object();
    writer.key("x");
    writer.number(x);
    writer.end_object();
  }
};

std::map<std::string, std::string> labelled(const Pair& p) {
  return {{p.label.value_or("none"), p.second ? "y" : "n"}};
}
Result<std::uint32_t> doubled(const Pair& p, LifetimeRef alive) {
  if (alive.is_terminated()) return stopped_error();
  return 2 * p.first;
}
std::optional<bool> known(const Pair& p) {
  if (p.first != 1) return std::nullopt;
  return true;
}
bool looked_up(const Pair& p) { return p.first == 2; }
std::vector<std::variant<Point, std::nullptr_t>> shapes() { return {Point{3}, nullptr}; }

// The state the service hands its methods.
struct Offset {
  int by = 0;
};

class Service {
 public:
  using Context = Offset;
  const Context& context() const { return context_; }

 private:
  Context context_{10};
};

Point moved(const Offset& offset, const Pair& p) { return Point{offset.by + static_cast<int>(p.first)}; }
Result<int> shifted(Offset offset, const Pair& p, LifetimeRef alive) {
  if (alive.is_terminated()) return stopped_error();
  return offset.by - static_cast<int>(p.first);
}

// Listed out of order, with names that share prefixes: the table sorts them.
const MethodTable<Service> kMethods{
    inline_method<&shapes>("shapesAll"),
    blocking_method<&doubled>("double"),
    inline_method<&moved>("move"),
    inline_method<&labelled>("label"),
    inline_method<&shapes>("shapes"),
    blocking_method<&shifted>("shift"),
    cached_or_blocking_method<&known, &looked_up>("known"),
};

// A call of `method` with `args` and what it must answer.
struct Case {
  std::string_view method;
  std::string args;
  std::string expected;
};

class MethodTableTest : public ::testing::Test {
 protected:
  // The body the table builds for `method` with `args` (a JSON object).
  Result<MethodBody> bind(std::string_view method, const std::string& args) {
    auto parsed = json::parse(parser_, args);
    EXPECT_TRUE(parsed) << parsed.error().text();
    return kMethods.dispatch(service_, CallData{"test.Service", method, parsed->get_object().value()});
  }

  // The result an inline or blocking body gives when run at once.
  static std::string run(MethodBody body, LifetimeRef alive = {}) {
    MethodResult result = std::holds_alternative<MethodInline>(body) ? std::get<MethodInline>(body)()
                                                                     : std::get<MethodBlocking>(body)(alive);
    return result ? *result : "error: " + result.error().text();
  }

  simdjson::dom::parser parser_;
  Service service_;
};

TEST_F(MethodTableTest, EachRowAnswersWithItsValueWritten) {
  const std::vector<Case> cases = {
      {"label", R"({"first":1,"second":true,"label":"a\"b"})", R"({"a\"b":"y"})"},
      {"label", R"({"first":1,"second":false})", R"({"none":"n"})"},  // a missing optional reads as null
      {"double", R"({"first":21,"second":false})", "42"},
      {"move", R"({"first":5,"second":true})", R"({"x":15})"},  // the provider's context comes first
      {"shift", R"({"first":4,"second":true})", "6"},           // and on the pool, a copy of it
      {"shapes", "{}", R"([{"x":3},null])"},
      {"shapesAll", "{}", R"([{"x":3},null])"},
  };
  for (const Case& c : cases) {
    Result<MethodBody> body = bind(c.method, c.args);
    ASSERT_TRUE(body) << c.method << ": " << body.error().text();
    EXPECT_EQ(run(std::move(body).value()), c.expected) << c.method << " " << c.args;
  }
}

TEST_F(MethodTableTest, ANameNotInTheTableOrAnArgumentThatDoesNotReadFailsTheCall) {
  const std::vector<Case> cases = {
      {"shape", "{}", "Service test.Service has not method shape"},
      {"shapesAl", "{}", "Service test.Service has not method shapesAl"},
      {"zzz", "{}", "Service test.Service has not method zzz"},
      {"Label", "{}", "Service test.Service has not method Label"},
      // The first key in declared order that does not read, whatever the
      // order in the text.
      {"label", R"({"second":"x","first":-1})", "invalid value: integer `-1`, expected u32"},
      {"label", R"({"first":1,"label":5,"second":"x"})", "invalid type: string \"x\", expected a boolean"},
      {"label", R"({"first":1,"second":true,"label":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    Result<MethodBody> body = bind(c.method, c.args);
    ASSERT_FALSE(body) << c.method << " " << c.args;
    EXPECT_EQ(body.error().text(), c.expected) << c.method << " " << c.args;
  }
}

TEST_F(MethodTableTest, BlockingBodiesGetTheCallsLifetimeAndCachedOnesTryMemoryFirst) {
  Lifetime ended;
  ended.terminate();
  Result<MethodBody> stopped = bind("double", R"({"first":1,"second":true})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run(std::move(stopped).value(), ended.ref()), "error: stopped: the call has ended");

  for (const auto& [first, attempt, otherwise] : {std::tuple{1, "true", "false"}, std::tuple{2, "", "true"}}) {
    Result<MethodBody> body = bind("known", R"({"first":)" + std::to_string(first) + R"(,"second":true})");
    ASSERT_TRUE(body);
    auto& cached = std::get<MethodCachedOrBlocking>(body.value());
    std::optional<MethodResult> answered = cached.attempt();
    EXPECT_EQ(answered ? **answered : "", std::string(attempt)) << first;
    MethodResult looked = cached.otherwise(LifetimeRef());
    EXPECT_EQ(looked ? *looked : looked.error().text(), std::string(otherwise)) << first;
  }
}

}  // namespace
}  // namespace mox
