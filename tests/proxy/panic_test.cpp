/*
 * Tests that RecoverPanic hands back a routine's return value, lets its exception through to the
 * caller, and reports a failing routine once per name, both to the log and to the crash reporter.
 * The tests that set a reporter let it write to their own locals and clear it before these go
 * away. Each test uses routine names of its own, since a name that has reported once stays quiet
 * afterwards. The last test runs in a child process, because there the exception ends the process.
 */
#include "proxy/panic.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace proxy {
namespace {

using testutil::CapturedLog;

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

int faultLine = 0;
int Faulty(const std::vector<int>& v) {
  // Must stay directly above the throwing statement: __LINE__ + 1 names the next line, which the
  // reported site has to match.
  faultLine = __LINE__ + 1;
  return v.at(5);  // out of range: thrown inside the standard library
}

TEST(RecoverPanic, ReportsOncePerRoutineWithFaultingFileAndLine) {
  CapturedLog log;
  struct Report {
    std::string routine;
    PanicSite site;
    std::string text;
  };
  std::vector<Report> reports;
  SetCrashReporter([&](const std::string& routine, const PanicSite& site, const std::string& text) {
    reports.push_back({routine, site, text});
  });

  std::vector<int> v{1, 2};
  // Two calls under one name: both throw to the caller, yet reports gains one entry, so reports[1]
  // below belongs to testRoutineB.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(RecoverPanic("testRoutineA", [&] { return Faulty(v); }), std::out_of_range);
  EXPECT_THROW(RecoverPanic("testRoutineB", [] { throw std::runtime_error("boom <b>"); }), std::runtime_error);
  // A routine that ends normally reports nothing and returns its value.
  EXPECT_EQ(RecoverPanic("testRoutineC", [] { return 7; }), 7);
  SetCrashReporter(nullptr);

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].routine, "testRoutineA");
  EXPECT_TRUE(reports[0].site.file.ends_with("tests/proxy/panic_test.cpp")) << reports[0].site.file;
  EXPECT_EQ(reports[0].site.line, faultLine);
  EXPECT_NE(reports[0].site.message.find("vector"), std::string::npos);
  EXPECT_NE(reports[0].site.stack.find("Faulty"), std::string::npos) << reports[0].site.stack;
  EXPECT_EQ(reports[1].routine, "testRoutineB");
  EXPECT_EQ(reports[1].site.message, "boom <b>");

  std::string text = log.Text();
  EXPECT_EQ(Count(text, "Proxy panic in testRoutineA ("), 1) << text;
  EXPECT_EQ(Count(text, "Proxy panic in testRoutineB ("), 1);
  EXPECT_EQ(Count(text, "Proxy panic in testRoutineC"), 0);
  EXPECT_NE(text.find("Proxy panic in testRoutineA (" + reports[0].site.file + ":" + std::to_string(faultLine) + "): "),
            std::string::npos);
  EXPECT_EQ(reports[0].text, "Proxy panic in testRoutineA (" + reports[0].site.file + ":" + std::to_string(faultLine) +
                                 "): " + reports[0].site.message + ": " + reports[0].site.stack);
}

TEST(RecoverPanic, ConcurrentPanicsOfOneRoutineReportOnce) {
  CapturedLog log;
  std::atomic<int> reports{0};
  SetCrashReporter([&](const std::string&, const PanicSite&, const std::string&) { ++reports; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      try {
        RecoverPanic("testRoutineConcurrent", [] { throw std::logic_error("x"); });
      } catch (const std::logic_error&) {
      }
    });
  }
  // All eight threads must end before the reporter is cleared and the totals are read.
  for (auto& t : threads) t.join();
  SetCrashReporter(nullptr);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(Count(log.Text(), "Proxy panic in testRoutineConcurrent"), 1);
}

TEST(RecoverPanicDeathTest, PanicOutsideARequestEndsTheProcessWithStatus2) {
  // The exception leaves the thread function uncaught, so std::terminate runs the installed
  // handler; the child's exit status and standard error are what is checked.
  EXPECT_EXIT(
      {
        InstallTerminateHandler();
        std::thread([] { RecoverPanic("worker", [] { throw std::runtime_error("fatal fault"); }); }).join();
      },
      ::testing::ExitedWithCode(2), "panic: fatal fault");
}

}  // namespace
}  // namespace proxy
