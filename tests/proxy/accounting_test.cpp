#include "proxy/accounting.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

uint64_t LostTo(const Ledger& l, Loss why) { return l.Read().lost[static_cast<size_t>(why)]; }

// Every request taken in ends up in exactly one place: merged shares settle
// once, a share let go unsettled is lost (to the shutdown once it has begun),
// and the totals always balance.
TEST(Ledger, EveryRequestSettlesOnceAndTheTotalsBalance) {
  Ledger ledger;
  {
    Held minute = Held::Accept(&ledger, 5);
    minute.Absorb(Held::Accept(&ledger, 7));
    Held moved = std::move(minute);
    EXPECT_EQ(moved.Requests(), 12u);
    EXPECT_EQ(ledger.Read().held, 12u);
    moved.Submitted();
    moved.Submitted();  // settled already: nothing more
    moved.Lost(Loss::kFailed);

    Held failed = Held::Accept(&ledger, 3);
    failed.Lost(Loss::kBufferFull);

    Held dropped = Held::Accept(&ledger, 4);  // let go below: the starter dropped it
    Held overwritten = Held::Accept(&ledger, 2);
    overwritten = Held::Accept(&ledger, 1);  // the share it held is let go
    overwritten.Lost(Loss::kExpired);
  }
  Ledger::Totals t = ledger.Read();
  EXPECT_EQ(t.accepted, 22u);
  EXPECT_EQ(t.submitted, 12u);
  EXPECT_EQ(LostTo(ledger, Loss::kBufferFull), 3u);
  EXPECT_EQ(LostTo(ledger, Loss::kExpired), 1u);
  EXPECT_EQ(LostTo(ledger, Loss::kSubmissionSideFull), 6u);
  EXPECT_EQ(t.held, 0u);
  EXPECT_EQ(t.accepted, t.submitted + t.Lost() + t.held);

  ledger.ShuttingDown();
  { Held late = Held::Accept(&ledger, 9); }
  EXPECT_EQ(LostTo(ledger, Loss::kShutdown), 9u);
}

// At the very end what is still held is written off at once; a share that
// settles afterwards changes nothing, so the totals still balance.
TEST(Ledger, WriteOffCountsWhatIsStillHeldAsLostToTheShutdown) {
  Ledger ledger;
  Held a = Held::Accept(&ledger, 10);
  Held b = Held::Accept(&ledger, 4);
  b.Submitted();
  EXPECT_EQ(ledger.WriteOffHeld(), 10u);
  a.Submitted();
  const Ledger::Totals t = ledger.Read();
  EXPECT_EQ(t.submitted, 4u);
  EXPECT_EQ(LostTo(ledger, Loss::kShutdown), 10u);
  EXPECT_EQ(t.held, 0u);
  EXPECT_EQ(t.accepted, t.submitted + t.Lost());
}

TEST(Ledger, NoLedgerHoldsNothing) {
  Held h = Held::Accept(nullptr, 5);
  EXPECT_EQ(h.Requests(), 0u);
  Ledger ledger;
  Held real = Held::Accept(&ledger, 2);
  h.Absorb(std::move(real));
  EXPECT_EQ(h.Requests(), 2u);
  h.Submitted();
  EXPECT_EQ(ledger.Read().submitted, 2u);
}

TEST(Ledger, RequestCountSumsTheServicesAndSkipsWhatCountsNothing) {
  apm::model::AggregatedMeasurements a;
  EXPECT_EQ(RequestCount(a), 0u);
  a.Services.emplace();
  auto service = [](int64_t count) {
    auto s = std::make_unique<apm::model::AggregatedService>();
    s->Count = count;
    return s;
  };
  (*a.Services)["web"] = service(5);
  (*a.Services)["api"] = service(7);
  (*a.Services)["odd"] = service(-3);
  (*a.Services)["none"] = nullptr;
  EXPECT_EQ(RequestCount(a), 12u);
}

TEST(SubmissionCounts, APendingSubmissionLetGoBeforeItStartsCountsAsDropped) {
  SubmissionCounts counts;
  {
    PendingSubmission started(&counts, SubmissionKind::kMinute);
    PendingSubmission moved = std::move(started);
    moved.Started();
    PendingSubmission dropped(&counts, SubmissionKind::kNewServer);
  }
  EXPECT_EQ(counts.Value(SubmissionKind::kMinute, SubmissionOutcome::kDropped), 0u);
  EXPECT_EQ(counts.Value(SubmissionKind::kNewServer, SubmissionOutcome::kDropped), 1u);
}

}  // namespace
}  // namespace proxy
