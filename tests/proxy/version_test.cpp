/*
 * Checks which daemon version strings pass the profiling gate, how ParseDaemonVersion splits a
 * string, and how CompareDaemonVersions orders two parsed versions. The gate is tested from string
 * to yes or no, with 1.3.0 as the lowest release accepted. The parser and comparison tables
 * further down explain its less obvious rows.
 */
#include "proxy/version.h"

#include <gtest/gtest.h>

#include "proxy/config.h"
#include "proxy/profile.h"
#include "test_util.h"

namespace proxy {
namespace {

TEST(ProfilingGate, AcceptsFromOneThreeZeroOnInEverySpelling) {
  struct Case {
    const char* version;
    bool accepted;
  } cases[] = {
      {"1.3.0", true},
      {"1.3", true},
      {"v1.3.0", true},
      {"1.3.0+build7", true},
      {"2.0", true},
      {"1.3.0.0-rc1", true},
      {"1.10.0", true},
      {"1.3.1-rc1", true},
      {"1.3.0+b.7-x~y", true},
      {"01.03.00", true},
      {"1.3.0.1", true},
      {"1.4", true},
      {"1.2.9", false},
      {"1.3.0-rc1", false},
      {" 1.3.0", false},
      {"1.3.0 ", false},
      {"", false},
      {"@@@DEV@@@", false},
      {"1.3.0-", false},
      {"1.3.0rc1", false},
      {"V1.3.0", false},
      {"1..3", false},
      {"1.3.", false},
      {"1.3.0+", false},
      {"1.3.0+a..b", false},
      {"1.3.0-rc..1", false},
      {"v", false},
      {"1.3.x", false},
      {"9223372036854775808.0.0", false},
      {"9223372036854775807", true},
      {"0.9.99", false},
      {"1.2.99999999999", false},
  };
  testutil::CapturedLog log;
  for (const auto& c : cases)
    EXPECT_EQ(isDaemonVersionSupportedForProfiling(c.version, "0.5.12"), c.accepted) << c.version;
}

TEST(ProfilingGate, DevelopmentDaemonOnlyWithADevelopmentProxy) {
  EXPECT_TRUE(isDaemonVersionSupportedForProfiling("@@@DEV@@@", "@@@DEV@@@"));
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("@@@DEV@@@", "0.5.12"));
  // A development proxy still reads every other version by the rules.
  EXPECT_TRUE(isDaemonVersionSupportedForProfiling("1.3.0", "@@@DEV@@@"));
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("1.2.0", "@@@DEV@@@"));
  // The development marker has to match exactly; one trailing space and it is refused like any
  // unreadable version.
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("@@@DEV@@@ ", "@@@DEV@@@"));
}

TEST(ProfilingGate, UnreadableVersionIsNamedInTheDebugLog) {
  testutil::CapturedLog log;
  apm::util::StdLog().SetDebug(true);
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("x1.3", "0.5.12"));
  EXPECT_FALSE(isDaemonVersionSupportedForProfiling("1.2.0", "0.5.12"));
  // Debug output is switched off again here so that the setting does not carry over into later
  // tests.
  apm::util::StdLog().SetDebug(false);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Found invalid daemon version string x1.3 while checking for profiling support."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("1.2.0"), std::string::npos) << "a readable version is not reported";
}

TEST(DaemonVersion, PartsAreReadByTheLenientSyntax) {
  // Missing numbers are filled with zeros up to three, and count includes them: "1.3" gives 1, 3,
  // 0 and a count of 3, while a fourth number is kept. The '-' before a pre-release is dropped
  // when an identifier follows, so "1.0--x" gives "-x", but it stays when none does, as in "1.0-"
  // and "1.0-.x".
  struct Case {
    const char* text;
    std::vector<int64_t> numbers;
    size_t count;
    const char* pre;
    const char* meta;
  } cases[] = {
      {"1.3", {1, 3, 0}, 3, "", ""},
      {"v2.0.1.4", {2, 0, 1, 4}, 4, "", ""},
      {"1.0-1a.b", {1, 0, 0}, 3, "1a.b", ""},
      {"1.0rc1", {1, 0, 0}, 3, "rc1", ""},
      {"1.0--x", {1, 0, 0}, 3, "-x", ""},
      {"1.0-", {1, 0, 0}, 3, "-", ""},
      {"1.0~beta+exp.sha.5114f85", {1, 0, 0}, 3, "~beta", "exp.sha.5114f85"},
      {"1.0-.x", {1, 0, 0}, 3, "-.x", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseDaemonVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->numbers, c.numbers) << c.text;
    EXPECT_EQ(v->count, c.count) << c.text;
    EXPECT_EQ(v->preRelease, c.pre) << c.text;
    EXPECT_EQ(v->metadata, c.meta) << c.text;
  }
}

TEST(DaemonVersion, ComparisonIgnoresBuildMetadataAndFillsMissingNumbers) {
  // Dereferences without a check, so it is only for strings that parse.
  auto v = [](const char* s) { return *ParseDaemonVersion(s); };
  EXPECT_EQ(CompareDaemonVersions(v("1.3.0+a"), v("1.3.0+b")), 0);
  EXPECT_EQ(CompareDaemonVersions(v("1.3"), v("1.3.0.0")), 0);
  EXPECT_LT(CompareDaemonVersions(v("1.3.0-rc1"), v("1.3.0")), 0);
  EXPECT_GT(CompareDaemonVersions(v("1.3.0"), v("1.3.0-rc1")), 0);
  // With different counts of numbers the pre-release does not decide.
  EXPECT_EQ(CompareDaemonVersions(v("1.3.0.0-rc1"), v("1.3.0")), 0);
  // The second number decides, 2 against 3, before the 99 counts.
  EXPECT_LT(CompareDaemonVersions(v("1.2.99"), v("1.3")), 0);
  EXPECT_GT(CompareDaemonVersions(v("1.3.0.1"), v("1.3.0")), 0);
}

}  // namespace
}  // namespace proxy
