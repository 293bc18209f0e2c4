#include "base/log_rate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::LogRateLimiter;
using Clock = LogRateLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kFlood = "flood {}";
constexpr std::string_view kQuiet = "quiet {}";

// The summaries due at `now`, by kind text.
std::map<std::string, uint64_t> Told(LogRateLimiter& lim, Clock::time_point now) {
  std::map<std::string, uint64_t> told;
  lim.Summaries(now, [&](std::string_view kind, uint64_t n) {
    EXPECT_FALSE(told.contains(std::string(kind))) << "told twice: " << kind;
    told[std::string(kind)] += n;
  });
  return told;
}

TEST(LogRateLimiter, FloodAtOneInstantWritesTheBurstAndTellsTheExactCountAMinuteLater) {
  LogRateLimiter lim;  // the product's figures: 50/s, burst 200, a summary a minute
  const Clock::time_point t0{seconds(1000)};
  int written = 0;
  for (int i = 0; i < 10'000; ++i) written += lim.Admit(kFlood, t0) ? 1 : 0;
  EXPECT_EQ(written, 200);

  // Another kind keeps its own budget.
  int quiet = 0;
  for (int i = 0; i < 5; ++i) quiet += lim.Admit(kQuiet, t0) ? 1 : 0;
  EXPECT_EQ(quiet, 5);

  // Nothing is told before a minute has passed since the first held-back line.
  EXPECT_TRUE(Told(lim, t0).empty());
  EXPECT_TRUE(Told(lim, t0 + seconds(59)).empty());
  auto told = Told(lim, t0 + seconds(60));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[std::string(kFlood)], 9'800u);
  // Told once only.
  EXPECT_TRUE(Told(lim, t0 + seconds(61)).empty());
  EXPECT_TRUE(Told(lim, t0 + seconds(3600)).empty());
}

TEST(LogRateLimiter, SteadyFloodIsHeldToTheRateAndToldAtMostOnceAMinute) {
  LogRateLimiter lim;
  const Clock::time_point t0{seconds(5)};
  // 1,000 lines a second for 3 minutes, summaries asked for after every line.
  constexpr int kLines = 180'000;
  uint64_t written = 0, toldLines = 0;
  std::vector<Clock::time_point> toldAt;
  for (int i = 0; i < kLines; ++i) {
    const auto now = t0 + milliseconds(i);
    written += lim.Admit(kFlood, now) ? 1 : 0;
    for (auto& [kind, n] : Told(lim, now)) {
      EXPECT_EQ(kind, kFlood);
      toldLines += n;
      toldAt.push_back(now);
    }
  }
  // 180 s at 50/s plus the burst, give or take the line on the boundary.
  EXPECT_LE(written, 200u + 50u * 180u);
  EXPECT_GE(written, 200u + 50u * 180u - 1);
  ASSERT_GE(toldAt.size(), 2u);
  EXPECT_LE(toldAt.size(), 3u);
  for (size_t i = 1; i < toldAt.size(); ++i) EXPECT_GE(toldAt[i] - toldAt[i - 1], seconds(60));
  // Whatever was held back and not told yet comes out a minute after the flood.
  for (auto& [kind, n] : Told(lim, t0 + milliseconds(kLines) + seconds(60))) toldLines += n;
  EXPECT_EQ(written + toldLines, static_cast<uint64_t>(kLines));
}

TEST(LogRateLimiter, ConcurrentWritersShareOneBudgetAndLoseNoCount) {
  LogRateLimiter lim(LogRateLimiter::Figures{.perSecond = 10, .burst = 100, .summaryInterval = seconds(60)});
  const Clock::time_point t0{seconds(1)};
  std::atomic<uint64_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5'000; ++i)
        if (lim.Admit(kFlood, t0)) written.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), 100u);
  auto told = Told(lim, t0 + seconds(60));
  EXPECT_EQ(told[std::string(kFlood)], 20'000u - 100u);
}

TEST(LogRateLimiter, KindsBeyondTheTableShareOneBoundedSlot) {
  // Kinds are keyed by address: one character each of a buffer gives more
  // kinds than the table holds.
  static const std::string many(LogRateLimiter::kSlots * 3, 'k');
  LogRateLimiter lim(LogRateLimiter::Figures{.perSecond = 1, .burst = 2, .summaryInterval = seconds(60)});
  const Clock::time_point t0{seconds(1)};
  uint64_t written = 0;
  for (size_t round = 0; round < 3; ++round)
    for (size_t i = 0; i < many.size(); ++i) written += lim.Admit(std::string_view(many).substr(i, 1), t0) ? 1 : 0;
  // Each kind with a slot of its own writes 2 lines; the rest share 2.
  EXPECT_EQ(written, 2u * (LogRateLimiter::kSlots - 1) + 2u);
  uint64_t held = 0;
  size_t kinds = 0;
  lim.Summaries(t0 + seconds(60), [&](std::string_view, uint64_t n) {
    held += n;
    ++kinds;
  });
  EXPECT_EQ(written + held, 3u * many.size());
  EXPECT_LE(kinds, LogRateLimiter::kSlots);
}

}  // namespace
