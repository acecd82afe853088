// Reading the MOX_LOG filter, validating module paths, and choosing the logger
// that judges a record.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logs/config.hpp"
#include "logs/log.hpp"
#include "logs_test_support.hpp"

namespace mox::logs {
namespace {

using Kind = ConfigError::Kind;

// One row of the table below. When error is set, root and modules are not compared, so those rows
// leave them empty.
struct ParseCase {
  std::optional<std::string> value;
  Level root = Level::Off;
  std::map<std::string, Level> modules;
  std::optional<ConfigError> error;
};

TEST(ParseFilter, Table) {
  // Directives are separated by commas. One without "=" sets the root level and one with "=" sets
  // a module, so "debug,server::util::scopes=trace" gives root Debug and one module at Trace. If
  // modules alone are named, the root is Off. An unset value means Error, but an empty one is an
  // error, as is the empty directive after the comma in "info,". Spaces are not trimmed.
  const ParseCase cases[] = {
      {std::nullopt, Level::Error, {}, {}},
      {"info", Level::Info, {}, {}},
      {"INFO", Level::Info, {}, {}},
      {"Trace", Level::Trace, {}, {}},
      {"server::rpc=trace", Level::Off, {{"server::rpc", Level::Trace}}, {}},
      {"debug,server::util::scopes=trace", Level::Debug, {{"server::util::scopes", Level::Trace}}, {}},
      {"server::rpc=WARN,server::api=info",
       Level::Off,
       {{"server::rpc", Level::Warn}, {"server::api", Level::Info}},
       {}},
      // A later directive replaces an earlier one, for the root and per module.
      {"warn,error", Level::Error, {}, {}},
      {"server=info,server=trace", Level::Off, {{"server", Level::Trace}}, {}},
      // Module paths are kept unchanged here; configure() judges them.
      {"=info", Level::Off, {{"", Level::Info}}, {}},
      {"server:rpc=info", Level::Off, {{"server:rpc", Level::Info}}, {}},
      // Level-name failures carry the lower-cased text.
      {"verbose", {}, {}, ConfigError{Kind::InvalidLogLevel, "verbose"}},
      {"VERBOSE", {}, {}, ConfigError{Kind::InvalidLogLevel, "verbose"}},
      {"", {}, {}, ConfigError{Kind::InvalidLogLevel, ""}},
      {"info,", {}, {}, ConfigError{Kind::InvalidLogLevel, ""}},
      {"off", {}, {}, ConfigError{Kind::InvalidLogLevel, "off"}},
      {" info", {}, {}, ConfigError{Kind::InvalidLogLevel, " info"}},
      {"server=LOUD", {}, {}, ConfigError{Kind::InvalidLogLevel, "loud"}},
      {"server=", {}, {}, ConfigError{Kind::InvalidLogLevel, ""}},
      {"\xC3\x89RROR", {}, {}, ConfigError{Kind::InvalidLogLevel, "\xC3\xA9rror"}},  // ÉRROR
      // Capital I with dot above lowers to "i" plus a combining dot, never to "info".
      {"\xC4\xB0NFO", {}, {}, ConfigError{Kind::InvalidLogLevel, "i\xCC\x87nfo"}},
      // More than one "=" in a directive.
      {"a=b=c", {}, {}, ConfigError{Kind::InvalidDirective, "a=b=c"}},
      {"info,server=x=trace", {}, {}, ConfigError{Kind::InvalidDirective, "server=x=trace"}},
      // The first failing directive decides.
      {"bogus,a=b=c", {}, {}, ConfigError{Kind::InvalidLogLevel, "bogus"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value ? "value \"" + *c.value + "\"" : std::string("unset"));
    // A result carries either a filter or an error; the two branches check that the other one is
    // absent.
    const FilterOrError result = parse_filter(c.value);
    if (c.error) {
      EXPECT_FALSE(result.filter.has_value());
      ASSERT_TRUE(result.error.has_value());
      // On a mismatch debug() prints the kind and the quoted text, which makes an empty or odd
      // value readable.
      EXPECT_EQ(*result.error, *c.error) << result.error->debug();
    } else {
      ASSERT_FALSE(result.error.has_value()) << result.error->debug();
      ASSERT_TRUE(result.filter.has_value());
      EXPECT_EQ(result.filter->default_level, c.root);
      EXPECT_EQ(result.filter->module_levels, c.modules);
    }
  }
}

TEST(ConfigErrorDebug, ShowsVariantAndQuotedText) {
  const std::pair<ConfigError, std::string> cases[] = {
      {{Kind::InvalidLogLevel, "verbose"}, R"(InvalidLogLevel("verbose"))"},
      {{Kind::InvalidLogLevel, ""}, R"(InvalidLogLevel(""))"},
      {{Kind::InvalidDirective, "a=b=c"}, R"(InvalidDirective("a=b=c"))"},
      {{Kind::ConfigError, "say \"hi\"\\\n"}, R"(ConfigError("say \"hi\"\\\n"))"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug(), expected);
}

using Configure = testing::LogsTest;

TEST_F(Configure, RejectsMalformedModulePaths) {
  struct Case {
    const char* filter;
    const char* bad_path;  // nullptr: accepted
  };
  // A valid path is made of non-empty segments joined by exactly two colons. The sixth row shows
  // that one bad path rejects the whole filter, although the directives before it are fine.
  const Case cases[] = {
      {"=info", ""},
      {"server:rpc=info", "server:rpc"},
      {"server::=info", "server::"},
      {"server:=info", "server:"},
      {"server:::rpc=info", "server:::rpc"},
      {"info,server::rpc=debug,a::b:c=trace", "a::b:c"},
      {"server::rpc=info", nullptr},
      {"server::rpc::executor=trace,server=warn", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // A rejected configuration must leave the one installed before in place.
    ASSERT_EQ(configure(std::nullopt, "trace"), std::nullopt);
    const std::optional<ConfigError> error = configure(std::nullopt, c.filter);
    if (c.bad_path == nullptr) {
      EXPECT_EQ(error, std::nullopt) << error->debug();
      // An accepted filter has no error to look into, so the checks below are for rejected ones.
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, Kind::ConfigError);
    // The message has to name the offending path in single quotes; for "=info" that is an empty
    // pair of quotes.
    EXPECT_NE(error->value.find("'" + std::string(c.bad_path) + "'"), std::string::npos) << error->value;
    // Trace for an unnamed module is possible only under the "trace" filter installed above. Had
    // the rejected filter been installed, the root would be Off or Info and this would fail.
    EXPECT_TRUE(enabled(Level::Trace, "elsewhere"));
  }
}

TEST_F(Configure, ParseErrorsAreReturnedAndInstallNothing) {
  EXPECT_EQ(configure(std::nullopt, "verbose"), (ConfigError{Kind::InvalidLogLevel, "verbose"}));
  // No configuration was installed before in this test, so after the failed call even errors stay
  // disabled.
  EXPECT_FALSE(maybe_enabled(Level::Error));
  EXPECT_FALSE(enabled(Level::Error, "server"));
}

// One question to the installed filter: does a record of this level and target pass?
struct MatchCase {
  const char* filter;
  Level level;
  const char* target;
  bool expected;
};

TEST_F(Configure, MostSpecificWholeSegmentLoggerDecides) {
  // Four nested loggers with different levels, so each answer tells which one decided. A child can
  // be stricter than its parent: "server::rpc::executor::pump" rejects Warn because of the
  // executor's "error", although "server::rpc" would accept even Trace.
  constexpr const char* kMixed = "warn,server=info,server::rpc=trace,server::rpc::executor=error";
  const MatchCase cases[] = {
      {kMixed, Level::Trace, "server::rpc", true},
      {kMixed, Level::Trace, "server::rpc::socket", true},
      {kMixed, Level::Trace, "server::rpc::socket::frames", true},
      {kMixed, Level::Error, "server::rpc::executor", true},
      {kMixed, Level::Warn, "server::rpc::executor", false},
      {kMixed, Level::Warn, "server::rpc::executor::pump", false},
      {kMixed, Level::Trace, "server::rpcx", false},  // not a whole segment: falls to "server"
      {kMixed, Level::Info, "server::rpcx", true},
      {kMixed, Level::Trace, "server::rp", false},
      {kMixed, Level::Info, "server", true},
      {kMixed, Level::Debug, "server", false},
      {kMixed, Level::Info, "server:rpc", false},  // one colon is no separator: root
      {kMixed, Level::Warn, "server:rpc", true},
      {kMixed, Level::Info, "serverx", false},
      {kMixed, Level::Info, "other", false},
      {kMixed, Level::Warn, "other", true},
      // Root Off: only the named module and its submodules, at every level.
      {"server::rpc=trace", Level::Error, "server", false},
      {"server::rpc=trace", Level::Error, "server::api::fs_api", false},
      {"server::rpc=trace", Level::Trace, "server::rpc::executor", true},
      {"debug,server::util::scopes=trace", Level::Trace, "server::util::scopes", true},
      {"debug,server::util::scopes=trace", Level::Trace, "server::util::lifetime", false},
      {"debug,server::util::scopes=trace", Level::Debug, "server::util::lifetime", true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    // Each call replaces the configuration from the row before, so rows don't depend on their
    // order.
    ASSERT_EQ(configure(std::nullopt, c.filter), std::nullopt);
    EXPECT_EQ(enabled(c.level, c.target), c.expected) << "level " << static_cast<int>(c.level);
  }
}

TEST_F(Configure, QuickCheckFollowsTheMostVerboseLogger) {
  struct Case {
    std::optional<std::string> filter;
    Level most_verbose_accepted;
  };
  const Case cases[] = {
      {std::nullopt, Level::Error},
      {"info", Level::Info},
      {"server::rpc=trace", Level::Trace},
      {"error,server=debug,server::rpc=warn", Level::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("unset"));
    ASSERT_EQ(configure(std::nullopt, c.filter), std::nullopt);
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      EXPECT_EQ(maybe_enabled(level), level <= c.most_verbose_accepted) << "level " << static_cast<int>(level);
    }
  }
}

TEST_F(Configure, DisabledRecordsDoNotEvaluateTheirArguments) {
  int evaluated = 0;
  // Counts its own calls, which shows whether a logging macro evaluated its arguments.
  const auto argument = [&evaluated] { return ++evaluated; };

  LOG_ERROR("server", "{}", argument());  // not configured yet: dropped
  EXPECT_EQ(evaluated, 0);

  ASSERT_EQ(configure(std::nullopt, "server::rpc=trace"), std::nullopt);
  LOG_TRACE("server::api", "{}", argument());  // passes the quick check, fails the lookup
  // Also passes the quick check, since one module is at Trace, and is then turned down because the
  // root is Off for "server".
  LOG_DEBUG("server", "{}", argument());
  EXPECT_EQ(evaluated, 0);

  testing::FdCapture out(STDOUT_FILENO);
  // The counterpart of the checks above: an accepted record does evaluate its argument, and does
  // so once.
  LOG_TRACE("server::rpc", "{}", argument());
  out.stop();
  EXPECT_EQ(evaluated, 1);
}

TEST(ReadFilterVariable, AbsentWhenUnsetOrNotUtf8) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"info,server::rpc=trace", "info,server::rpc=trace"},
      {"", ""},
      {"\xC3\x89RROR", "\xC3\x89RROR"},
      {"info\xFF", std::nullopt},
      {"\xC3", std::nullopt},          // truncated sequence
      {"\xC0\xAF", std::nullopt},      // overlong form
      {"\xED\xA0\x80", std::nullopt},  // surrogate
  };
  const char* saved = std::getenv(kFilterVariable);
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv(kFilterVariable, c.value, 1);
    } else {
      ::unsetenv(kFilterVariable);
    }
    EXPECT_EQ(read_filter_variable(), c.expected);
  }
  if (restore) {
    ::setenv(kFilterVariable, restore->c_str(), 1);
  } else {
    ::unsetenv(kFilterVariable);
  }
}

TEST(ExpandEnvReferences, ReplacesSetVariablesOnly) {
  ::setenv("MOX_TEST_LOG_ROOT", "/var/tmp/mox", 1);
  ::unsetenv("MOX_TEST_UNSET_VARIABLE");
  // Only the form $ENV{NAME} is a reference, and one that is unset or lacks its closing brace
  // stays in the path as written. Values are inserted unchanged, so "/a/" followed by
  // "/var/tmp/mox" keeps its double slash.
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/path", "/plain/path"},
      {"$ENV{MOX_TEST_LOG_ROOT}/logs", "/var/tmp/mox/logs"},
      {"$ENV{MOX_TEST_LOG_ROOT}/a/$ENV{MOX_TEST_LOG_ROOT}", "/var/tmp/mox/a//var/tmp/mox"},
      {"/x/$ENV{MOX_TEST_UNSET_VARIABLE}/y", "/x/$ENV{MOX_TEST_UNSET_VARIABLE}/y"},
      {"/x/$ENV{MOX_TEST_LOG_ROOT", "/x/$ENV{MOX_TEST_LOG_ROOT"},  // unterminated
      {"/x/$HOME/y", "/x/$HOME/y"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(expand_env_references(path), expected) << path;
  ::unsetenv("MOX_TEST_LOG_ROOT");
}

// The first kBurst records of a window are admitted; the rest are counted
// and reported with the first record admitted in a later window.
TEST(Limiter, AdmitsABurstPerWindowAndCountsWhatItLeftOut) {
  Limiter limiter;
  const auto start = Limiter::Clock::time_point() + std::chrono::hours(1);
  std::uint64_t left_out = 99;
  for (unsigned i = 0; i < Limiter::kBurst; ++i) {
    EXPECT_TRUE(limiter.admit(start + std::chrono::milliseconds(i), left_out)) << i;
    EXPECT_EQ(left_out, 0u);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit(start + std::chrono::seconds(1), left_out));
  EXPECT_FALSE(limiter.admit(start + Limiter::kWindow - std::chrono::milliseconds(1), left_out));
  EXPECT_TRUE(limiter.admit(start + Limiter::kWindow, left_out));
  EXPECT_EQ(left_out, 6u);
  EXPECT_TRUE(limiter.admit(start + Limiter::kWindow + std::chrono::milliseconds(1), left_out));
  EXPECT_EQ(left_out, 0u);
}

}  // namespace
}  // namespace mox::logs
