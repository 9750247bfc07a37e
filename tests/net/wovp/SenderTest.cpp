// The sender driven by hand: pacing ticks called directly, feedback crafted.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "framework/logger.h"

#include "Fixture.h"

using namespace wovptest;

namespace {

// Helpers to drive the sender step by step: sendN puts records in flight, and fbk hands over a
// crafted FEEDBACK and returns what onFBK does, above 0 when it was taken and 0 when it was
// refused.
class WovpSender : public WovpFixture {
 protected:
  Sender* s() { return t_->sender(); }
  // Queues n datagrams of size bytes each and paces until all went out.
  void sendN(int n, size_t size = 100) {
    // A failed ASSERT in here leaves only this helper; the calling test runs on.
    for (int i = 0; i < n; ++i) {
      DataCache* d = DataCache::create();
      std::string p(size, static_cast<char>('a' + i % 26));
      d->write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
      // -1 is also the index 0xFFFFFFFF, so ask whether it was taken.
      ASSERT_TRUE(s()->writable());
      s()->write(d);
    }
    while (!s()->queue().empty()) s()->pacing();
  }
  int fbk(const FeedbackArgs& a) {
    Bytes b = feedbackBytes(a);
    return s()->onFBK(b.data(), b.size());
  }
};

TEST_F(WovpSender, FirstWriteStartsPacingAtTheInitialRate) {
  EXPECT_FALSE(s()->started());
  ASSERT_EQ(s()->write(DataCache::create()), 0);
  EXPECT_TRUE(s()->started());
  EXPECT_DOUBLE_EQ(s()->instRate(), 14600);
  EXPECT_DOUBLE_EQ(s()->rto(), 1.2);
  s()->pacing();
  ASSERT_EQ(sentData().size(), 1u);
  EXPECT_EQ(sentData()[0].seq, 0u);
  EXPECT_EQ(sentData()[0].rttUs, 300000u);
  EXPECT_EQ(p2p::net::kStat->Wovp.sent, 37u);
  // The record's stamp, which the resend timeout reads, is the send time
  // the datagram carries.
  EXPECT_EQ(s()->record(0)->time(), p2p::time::momentToSecond(sentData()[0].sendTime));
  EXPECT_GT(s()->record(0)->time(), 0);
}

// The same exchange at the origin and straddling the wrap of 2^32.
class WovpSenderWrap : public WovpSender, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WovpSenderWrap, FeedbackResendsLossesLowestFirstAndReleasesTheRest) {
  const uint32_t origin = GetParam();
  // The first argument seeds the sequence, the second the index. From 0xFFFFFFFD the lost run ends
  // at 0xFFFFFFFF and the floor moves to 2, so a plain < between sequences would fail here.
  s()->seed(origin, origin);
  s()->start();
  sendN(10);
  ASSERT_EQ(sentData().size(), 10u);
  EXPECT_EQ(sentData()[9].seq, origin + 9);
  // In flight a datagram counts as 165 bytes: 100 of payload, 37 of header and 28 more, which the
  // resent counter below leaves out.
  EXPECT_EQ(s()->inflightBytes(), 10u * 165);

  // The runs of the vector alternate, received first: none received, 3 lost, 2 received, which
  // covers origin to origin + 4. The lost three return to the queue and give up their records, so
  // the floor passes them as well.
  ASSERT_GT(fbk({origin, origin + 5, {0, 3, 2}}), 0);
  ASSERT_EQ(s()->queue().size(), 3u);
  EXPECT_EQ(s()->queue()[0]->index(), origin);
  EXPECT_EQ(s()->queue()[1]->index(), origin + 1);
  EXPECT_EQ(s()->queue()[2]->index(), origin + 2);
  EXPECT_EQ(s()->queue()[0]->resend(), 1u);
  EXPECT_EQ(s()->ackFloor(), origin + 5);  // the sixth is recent, so the scan stops
  EXPECT_EQ(s()->records(), 5u);
  EXPECT_EQ(s()->inflightBytes(), 5u * 165);
  EXPECT_EQ(s()->ackedBytes(), 200u);
  EXPECT_EQ(p2p::net::kStat->Wovp.resent, 3u * 137);

  // The same feedback again is stale: it lies wholly below the floor.
  ASSERT_GT(fbk({origin, origin + 5, {0, 3, 2}}), 0);
  // Taking the lost run again would queue the same three datagrams twice.
  EXPECT_EQ(s()->queue().size(), 3u);
  EXPECT_EQ(s()->ackFloor(), origin + 5);
  EXPECT_EQ(s()->records(), 5u);

  // A newer one across the rest releases it all.
  ASSERT_GT(fbk({origin + 4, origin + 10, {6}}), 0);
  EXPECT_EQ(s()->ackFloor(), origin + 10);
  EXPECT_EQ(s()->records(), 0u);
  EXPECT_EQ(s()->inflightBytes(), 0u);
}

// 0xFFFFFFFD wraps during the exchange; 0x7FFFFFFE crosses 2^31, where a sequence read as signed
// changes sign.
INSTANTIATE_TEST_SUITE_P(Origins, WovpSenderWrap, ::testing::Values(0u, 0xFFFFFFFDu, 0x7FFFFFFEu));

TEST_F(WovpSender, RejectsFeedbackBeyondWhatWasSentAndMalformedFeedback) {
  s()->start();
  sendN(4);
  EXPECT_EQ(fbk({0, 5, {4}}), 0);  // ack end after the next sequence
  EXPECT_EQ(s()->ackFloor(), 0u);
  Bytes b = feedbackBytes({0, 4, {4}});
  EXPECT_EQ(s()->onFBK(b.data(), b.size() - 1), 0);
  b[57] = 9;  // vector longer than the datagram
  EXPECT_EQ(s()->onFBK(b.data(), b.size()), 0);
  // A refusal comes before any effect: the run of 4 released nothing.
  EXPECT_EQ(s()->records(), 4u);
}

TEST_F(WovpSender, ReceivedRunsCannotPushTheFloorPastTheNextSequence) {
  s()->start();
  sendN(4);
  // Within ack end, yet the runs describe far more than was sent.
  ASSERT_GT(fbk({0, 4, {255, 0, 255, 0, 255, 3, 2}}), 0);
  // A lost run of 0 joins its neighbours, so the vector reads 765 received, 3 lost, 2 received.
  // Only 4 sequences were sent: the floor stops there, and the lost run finds nothing to queue.
  EXPECT_EQ(s()->ackFloor(), 4u);
  EXPECT_EQ(s()->nextSequence(), 4u);
  EXPECT_EQ(s()->records(), 0u);
  EXPECT_TRUE(s()->queue().empty());
  sendN(1);
  EXPECT_EQ(s()->records(), 1u);
  EXPECT_EQ(sentData().back().seq, 4u);
  ASSERT_GT(fbk({4, 5, {1}}), 0);
  EXPECT_EQ(s()->ackFloor(), 5u);
}

TEST_F(WovpSender, StaleFeedbackOnlyTimesOutOldRecordsAtTheFloor) {
  s()->seed(1u << 31, 0);
  s()->start();
  sendN(5);
  const double old = clock::seconds() - 10;
  // Ten seconds is well past the RTO, which starts at 1.2 s. record(i) counts from the floor.
  s()->record(0)->setTime(old);
  s()->record(1)->setTime(old);
  s()->record(3)->setTime(old);  // behind a recent one: not reached
  // Base a quarter of the circle below the floor, lost runs everywhere.
  ASSERT_GT(fbk({(1u << 31) - (1u << 30), 1u << 31, {0, 255, 0, 255}}), 0);
  // The 510 lost positions end far below the floor and queue nothing. These two come from the
  // time-out scan, which starts at the floor and stops at record 2, the first recent one.
  ASSERT_EQ(s()->queue().size(), 2u);
  EXPECT_EQ(s()->queue()[0]->index(), 0u);
  EXPECT_EQ(s()->queue()[1]->index(), 1u);
  EXPECT_EQ(s()->ackFloor(), (1u << 31) + 2);
  EXPECT_EQ(s()->records(), 3u);
}

TEST_F(WovpSender, LearntCapIsProbedUpThenDownThenHeld) {
  s()->start();
  // The nine ticks below send 91 in all, so the queue never runs dry and each count shows the cap.
  for (int i = 0; i < 400; ++i) ASSERT_NE(s()->write(DataCache::create()), -1);
  // The previous tick sent 20 and 10 arrived: the cap becomes 10.
  ASSERT_GT(fbk({0, 0, {0}, 1e12, 20, 10}), 0);
  EXPECT_EQ(s()->nnextrnd(), 10u);
  std::vector<uint32_t> counts;
  for (int i = 0; i < 9; ++i) {
    s()->pacing();
    counts.push_back(s()->sentCount());
  }
  // One above the cap, one below, six at it, then up again: a cycle of 8 ticks.
  EXPECT_EQ(counts, (std::vector<uint32_t>{11, 9, 10, 10, 10, 10, 10, 10, 11}));
}

TEST_F(WovpSender, CapLearntFromLossHalvesTowardsWhatArrived) {
  s()->start();
  ASSERT_GT(fbk({0, 0, {0}, 5000, 20, 10}), 0);
  EXPECT_EQ(s()->nnextrnd(), 10u);
  EXPECT_DOUBLE_EQ(s()->instRate(), 5000);
  ASSERT_GT(fbk({0, 0, {0}, 10, 20, 4}), 0);
  // Halfway between the old cap and what arrived: (10 + 4) / 2.
  EXPECT_EQ(s()->nnextrnd(), 7u);
  EXPECT_DOUBLE_EQ(s()->instRate(), 1200);  // never below one MTU per second
  ASSERT_GT(fbk({0, 0, {0}, 5000, 12, 12}), 0);
  // Nothing was lost, so the cap goes straight to the 12 that arrived.
  EXPECT_EQ(s()->nnextrnd(), 12u);
  ASSERT_GT(fbk({0, 0, {0}, 5000, 5, 0}), 0);
  EXPECT_EQ(s()->nnextrnd(), 6u);
}

TEST_F(WovpSender, HostileFeedbackDoublesCannotPoisonTheTimers) {
  s()->start();
  sendN(2);
  FeedbackArgs a{0, 0, {0}};
  Bytes b = feedbackBytes(a);
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  std::memcpy(&b[12], &nan, 8);  // hold
  std::memcpy(&b[20], &inf, 8);  // rate
  ASSERT_GT(s()->onFBK(b.data(), b.size()), 0);
  EXPECT_TRUE(std::isfinite(s()->rtt()));
  EXPECT_TRUE(std::isfinite(s()->rto()));
  EXPECT_GE(s()->rtt(), 0.01);
  // An infinite rate ends at the same minimum as one that is too low.
  EXPECT_DOUBLE_EQ(s()->instRate(), 1200);
}

TEST_F(WovpSender, ZeroEchoGivesNoRttSample) {
  s()->start();
  sendN(2);
  Bytes b = feedbackBytes({0, 2, {2}});
  // Bytes 4 to 11 hold the echoed time. Without it only the RTT sample is skipped; the
  // acknowledgements still count.
  std::memset(&b[4], 0, 8);
  ASSERT_GT(s()->onFBK(b.data(), b.size()), 0);
  EXPECT_DOUBLE_EQ(s()->rtt(), 0.3);
  EXPECT_EQ(s()->ackFloor(), 2u);
}

TEST_F(WovpSender, ResendsOfOneDatagramWarnAtTenAndFiftyThenErrorEveryTime) {
  std::vector<std::string> warns, errors;
  auto keep = [](std::vector<std::string>* to) {
    return p2p::logger::Sink([to](const char* line) {
      if (std::strstr(line, "sender resend too many times")) to->push_back(line);
    });
  };
  // The sinks point into warns and errors. Declared after them, this is destroyed first, so the
  // logger lets go of the sinks in time, even when an ASSERT returns early.
  struct Restore {
    ~Restore() { p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr); }
  } restore;
  p2p::logger::set(nullptr, nullptr, nullptr, keep(&warns), keep(&errors));
  s()->start();
  sendN(1);
  for (int round = 0; round < 101; ++round) {
    // Each resend takes a new sequence, so the floor names the one record in flight, while the
    // resend count stays with the datagram.
    const uint32_t floor = s()->ackFloor();
    ASSERT_GT(fbk({floor, floor + 1, {0, 1}}), 0);
    ASSERT_EQ(s()->queue().size(), 1u);
    s()->pacing();
  }
  EXPECT_TRUE(s()->queue().empty());
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("times 10 "), std::string::npos) << warns[0];
  EXPECT_NE(warns[1].find("times 50 "), std::string::npos) << warns[1];
  EXPECT_EQ(errors.size(), 2u);  // the hundredth and the hundred-and-first
}

TEST_F(WovpSender, WriteRefusedOnceClosed) {
  s()->close();
  EXPECT_TRUE(s()->closed());
  DataCache* d = DataCache::create();
  EXPECT_EQ(s()->write(d), -1);
  // A refused datagram stays with the caller; one that was taken must not be deleted here.
  delete d;
  ASSERT_EQ(s()->queue().size(), 1u);
  EXPECT_EQ(s()->queue()[0]->flag(), kFlagEnd);
  s()->close();  // once only
  EXPECT_EQ(s()->queue().size(), 1u);
}

TEST_F(WovpSender, ClosedOnceEverythingUpToTheEndIsAcknowledged) {
  bool closed = false;
  s()->on("closed", [&](Sender*) { closed = true; });
  s()->start();
  sendN(2);
  s()->close();
  while (!s()->queue().empty()) s()->pacing();
  // This covers both data datagrams but not sequence 2, the end itself.
  ASSERT_GT(fbk({0, 2, {2}}), 0);
  EXPECT_FALSE(closed);
  ASSERT_GT(fbk({0, 3, {3}}), 0);
  EXPECT_TRUE(closed);
}

}  // namespace
