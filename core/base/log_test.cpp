/*
 * Checks how filter text turns into levels, how the environment chooses the filter and colour, how
 * installing reaches existing loggers, and how outside text is escaped. The level cases run as a
 * table through one parameterised test, while the rest call the functions directly. Environment
 * variables and the logger registry are shared by the whole process, so the tests that change them
 * put them back or clear them.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ondix::log {
namespace {

using L = spdlog::level::level_enum;

struct LevelCase {
  const char* filter;
  const char* target;
  L expected;
};

class FilterLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(FilterLevels, LevelForTarget) {
  const auto& c = GetParam();
  auto f = Filter::parse(c.filter);
  // Stops the case here, since the next line dereferences the filter.
  ASSERT_TRUE(f.has_value()) << c.filter;
  EXPECT_EQ(f->level_for(c.target), c.expected) << c.filter << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterLevels,
    testing::Values(
        // The default filter: the application's own targets at debug, everything else at info.
        LevelCase{"info,ondix_viewer=debug", "ondix_viewer", L::debug},
        LevelCase{"info,ondix_viewer=debug", "ondix_viewer::app", L::debug},
        LevelCase{"info,ondix_viewer=debug", "ondix_viewer::app::estado", L::debug},
        LevelCase{"info,ondix_viewer=debug", "ondix_core::signaling", L::info},
        LevelCase{"info,ondix_viewer=debug", "webrtc", L::info},
        // A target directive covers only whole path segments.
        LevelCase{"info,ondix_viewer=debug", "ondix_viewerx", L::info},
        // The most specific directive wins, whatever the order.
        LevelCase{"ondix_viewer::app=warn,ondix_viewer=trace", "ondix_viewer::app::x", L::warn},
        LevelCase{"ondix_viewer=trace,ondix_viewer::app=warn", "ondix_viewer::app", L::warn},
        LevelCase{"ondix_viewer=trace,ondix_viewer::app=warn", "ondix_viewer::servidor", L::trace},
        // No bare level: targets no directive covers are off.
        LevelCase{"ondix_core=debug", "ondix_viewer", L::off},
        // A target alone enables every level; names are case-insensitive; numbers work too.
        LevelCase{"ondix_core", "ondix_core::pake", L::trace}, LevelCase{"WARN", "x", L::warn},
        LevelCase{"error,a=OFF", "a", L::off}, LevelCase{"2", "x", L::warn},
        LevelCase{" debug , a = error ", "a", L::err}));

TEST(Filter, StrictParseRefusesAnyBadDirective) {
  // Covers empty input, a space inside a name, an unknown level, a missing target, a missing
  // level, brackets, and bytes outside ASCII. Several begin with a valid `info`, which must not
  // rescue the text.
  for (const char* text : {"", " , ", "ver bose", "info,ondix=loud", "a b=info", "=info",
                           "info,x[span]=debug", "ondix_viewer=", "info,ondix\xC3\xA7=debug"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(Filter, LenientParseSkipsBadDirectives) {
  const auto f = Filter::parse_lenient("info,bad=loud,ondix_viewer=debug,?");
  // `bad=loud` has no known level and `?` is not a valid target, so two of the four pieces remain.
  ASSERT_EQ(f.directives().size(), 2u);
  EXPECT_EQ(f.level_for("ondix_viewer::app"), L::debug);
  EXPECT_EQ(f.level_for("other"), L::info);
}

class Environment : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a value set by one test does not reach the next.
  void TearDown() override {
    unsetenv(kFilterVariable);
    unsetenv("NO_COLOR");
  }
};

TEST_F(Environment, FilterVariableFallsBackToDefault) {
  // The caller's environment may already set the variable, so it is cleared before the default is
  // checked.
  unsetenv(kFilterVariable);
  EXPECT_EQ(filter_from_environment().level_for("ondix_viewer::app"), L::debug);
  EXPECT_EQ(filter_from_environment().level_for("ondix_core"), L::info);

  setenv(kFilterVariable, "warn,ondix_viewer=nonsense", 1);  // does not parse: default
  EXPECT_EQ(filter_from_environment().level_for("ondix_viewer::app"), L::debug);
  // Had the valid `warn` been kept, this would be warn; info shows that the whole value was
  // dropped.
  EXPECT_EQ(filter_from_environment().level_for("ondix_core"), L::info);

  setenv(kFilterVariable, "error,ondix_core=trace", 1);
  // The built-in `ondix_viewer=debug` is not merged into a value that parses, so the bare `error`
  // applies here.
  EXPECT_EQ(filter_from_environment().level_for("ondix_viewer::app"), L::err);
  EXPECT_EQ(filter_from_environment().level_for("ondix_core::identity"), L::trace);
}

TEST_F(Environment, NoColourOnlyWhenNonEmpty) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_from_environment());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_from_environment());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_environment());
}

TEST(Loggers, InstallUpdatesLoggersAlreadyHandedOut) {
  auto& a = get("ondix_viewer::app::teste_log");
  auto& b = get("ondix_core::teste_log");
  // Asking again for a target must return the same object, as callers keep the reference.
  EXPECT_EQ(&a, &get("ondix_viewer::app::teste_log"));
  install(*Filter::parse("off,ondix_core=warn"), false);
  EXPECT_EQ(a.level(), L::off);
  EXPECT_EQ(b.level(), L::warn);
  // Puts the default levels back, which also shows that a logger turned off can be turned on
  // again.
  install(Filter::parse_lenient(kDefaultFilter), false);
  EXPECT_EQ(a.level(), L::debug);
  EXPECT_EQ(b.level(), L::info);
}

// A peer's text cannot forge a log line, move the cursor or fill the log.
TEST(Fields, ControlCharactersAreEscapedAndLongTextsCut) {
  // The NUL case gives its length, 5, because a plain literal would end at the NUL. The C1 literal
  // is split because `\x9b` would otherwise take the following `31` as more hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ana/relatório.pdf", "/home/ana/relatório.pdf"},
      {"a\r\n2026-01-01 INFO forjada", "a\\r\\n2026-01-01 INFO forjada"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jlimpa\x7f", "\\x1b[2Jlimpa\\x7f"},
      {"c1\xc2\x9b"
       "31m",
       "c1\\u009b31m"},
      {"barra\\n", "barra\\\\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(field(in), out) << out;
  // One slash and 4999 letters make 5000 bytes. None needs escaping, so exactly the first 200 are
  // kept, followed by the original length.
  const std::string longo = "/" + std::string(4999, 'a');
  EXPECT_EQ(field(longo), longo.substr(0, 200) + "…(5000 bytes)");
  // The cut never splits a character.
  EXPECT_EQ(field("ééé", 3), "éé…(6 bytes)");
}

}  // namespace
}  // namespace ondix::log
