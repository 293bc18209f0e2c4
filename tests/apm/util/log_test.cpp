/*
 * Checks escaping of control bytes, the shape of log lines, whole-line writes from several threads
 * and the rate limit on repeated lines. The logger tests open a temporary file for appending,
 * write through one or two loggers, close the descriptors and then parse the file line by line.
 * The rate-limit test supplies its own clock, so a minute passes without waiting.
 */
#include "apm/util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apm/util/quote.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file up front because the tests open it without O_CREAT.
class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/qv_log_XXXXXX";
    int fd = mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(EscapeControls, KeepsTextAndWritesControlBytesAsEscapes) {
  // Line feed, carriage return and tab get their short escapes, other control bytes a two-digit \x
  // form. With its line feed escaped, the third input cannot start a log line of its own.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"web-1.example", "web-1.example"},
      {"h\xc3\xa9te \"q\" \\", "h\xc3\xa9te \"q\" \\"},  // UTF-8, quotes and backslashes as they are
      {"web1\n2025/01/01 00:00:00 forged", "web1\\n2025/01/01 00:00:00 forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b\x1b[31m\x7f", 9), "a\\x00b\\x1b[31m\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(apm::util::EscapeControls(c.in), c.out) << c.in;
}

TEST(Logger, PrefixStampAndLineFeedAddedOnlyWhenMissing) {
  TempFile f;
  int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
  apm::util::Logger log(fd, "sender: ");
  log.Print("one");
  log.Print("two\n");
  log.Printf("n={} ok={}", 5, true);
  ::close(fd);
  std::string got = ReadAll(f.path());
  std::regex line(R"(sender: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (one|two|n=5 ok=true)\n)");
  std::istringstream in(got);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    // getline drops the line feed, so it is put back for the pattern, which requires one.
    EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(got.find("\n\n"), std::string::npos);
}

TEST(Logger, TwoLogsOnOneFileInterleaveByWholeLines) {
  TempFile f;
  // Two separate descriptors in append mode: each write goes to the current end of the file, so
  // neither logger overwrites the other.
  int fd1 = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
  int fd2 = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
  apm::util::Logger a(fd1, "");
  apm::util::Logger b(fd2, "sender: ");
  std::string longA(3000, 'a'), longB(3000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it. The rest is captured by reference and stays alive
    // until the joins.
    threads.emplace_back([&, t] {
      // Even threads use a and odd ones b, so each logger is shared by two threads while both
      // write to one file.
      for (int i = 0; i < 200; ++i) (t % 2 ? b : a).Print(t % 2 ? longB : longA);
    });
  }
  for (auto& th : threads) th.join();
  ::close(fd1);
  ::close(fd2);
  std::istringstream in(ReadAll(f.path()));
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    // The stamp "YYYY/MM/DD HH:MM:SS " takes 20 characters and "sender: " takes 8, so b's text
    // starts at 28.
    bool isA = l.size() == 20 + 3000 && l.substr(20) == longA;
    bool isB = l.size() == 8 + 20 + 3000 && l.rfind("sender: ", 0) == 0 && l.substr(28) == longB;
    ASSERT_TRUE(isA || isB) << "mixed line of length " << l.size();
  }
  EXPECT_EQ(count, 800);
}

TEST(Logger, LimitedLinesAreHeldToTheirKindsBudgetAndToldInOneSummary) {
  TempFile f;
  int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
  apm::util::Logger::Clock::time_point now{std::chrono::hours(1)};
  // The clock reads now by reference, so changing the variable moves the logger's time.
  apm::util::Logger log(fd, "", base::LogRateLimiter::Figures{}, [&now] { return now; });
  // The numbers differ but the format text is the same, so all 10,000 lines count as one kind: 200
  // are written and 9,800 suppressed.
  for (int i = 0; i < 10'000; ++i) log.LimitedPrintf("Could not send data: attempt {}", i);
  // These texts differ, so the kind is named explicitly. Its budget is separate, and all three
  // lines appear although the other kind has run out.
  for (int i = 0; i < 3; ++i) log.LimitedPrint("refusal", "refused request " + std::to_string(i));
  // Lines the operator must always see are never held back.
  for (int i = 0; i < 1'000; ++i) log.Printf("start-up line {}", i);
  // Moves past the minute; the next Print then brings out the summary ahead of its own line.
  now += std::chrono::seconds(61);
  log.Print("submit-aggregations applications=0");
  ::close(fd);

  std::istringstream in(ReadAll(f.path()));
  std::string l;
  int sent = 0, refused = 0, startup = 0, summaries = 0, minute = 0;
  while (std::getline(in, l)) {
    const std::string text = l.substr(20);  // after the time stamp
    if (text.starts_with("Could not send data: attempt ")) {
      // sent doubles as the expected attempt number, which proves that attempts 0 to 199 were
      // kept, in order.
      EXPECT_EQ(text, "Could not send data: attempt " + std::to_string(sent)) << "the first lines are written";
      ++sent;
    } else if (text.starts_with("refused request ")) {
      ++refused;
    } else if (text.starts_with("start-up line ")) {
      ++startup;
    } else if (text.starts_with("suppressed ")) {
      EXPECT_EQ(text, "suppressed 9800 log lines like: Could not send data: attempt {}");
      EXPECT_EQ(minute, 0) << "the summary comes with the first line after its minute";
      ++summaries;
    } else if (text == "submit-aggregations applications=0") {
      ++minute;
    } else {
      ADD_FAILURE() << "unexpected line: " << l;
    }
  }
  EXPECT_EQ(sent, 200);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(startup, 1'000);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(minute, 1);
}

}  // namespace
