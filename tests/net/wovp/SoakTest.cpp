// Long transfers through the simulated link: byte-exact under loss,
// reordering and duplication, in both directions at once.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LinkSim.h"

using namespace wovptest;
using p2p::net::wovp::Transmission;

namespace {

struct Goal {
  uint64_t ab, ba;
  bool done(Sink& sb, Sink& sa, Transmission* a, Transmission* b) const {
    return sb.received() == ab && sa.received() == ba && a->readDone() && b->readDone();
  }
};

class WovpSoak : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override { base_ = event_base_new(); }
  void TearDown() override { event_base_free(base_); }
  event_base* base_ = nullptr;
};

TEST_P(WovpSoak, DeliversByteExactThroughLossReorderAndDuplication) {
  LinkParams p;
  p.delay = 0.004;
  p.jitter = 0.003;
  p.loss = GetParam();
  p.duplicate = 0.02;
  Pair pair(base_, p, p, 42);
  const uint64_t ab = 64ull << 20, ba = 4ull << 20;
  Source srcA(pair.a, ab, 1), srcB(pair.b, ba, 2);
  Sink sinkB(pair.b, 1), sinkA(pair.a, 2);
  std::vector<std::string> eventsA;
  srcA.install();
  srcB.install();
  sinkA.install();
  sinkB.install();
  pair.a->on("terminate", [&](Transmission*) { eventsA.push_back("terminate"); });
  pair.connect();
  Goal r{ab, ba};
  runUntil(base_, [&] { return r.done(sinkB, sinkA, pair.a, pair.b) || sinkA.mismatch() || sinkB.mismatch(); }, 240);
  EXPECT_FALSE(sinkB.mismatch());
  EXPECT_FALSE(sinkA.mismatch());
  EXPECT_EQ(sinkB.received(), ab);
  EXPECT_EQ(sinkA.received(), ba);
  EXPECT_TRUE(pair.b->readDone());
  EXPECT_TRUE(pair.a->readDone());
  EXPECT_TRUE(eventsA.empty());
  EXPECT_EQ(pair.a->errcode(), 0);
  EXPECT_EQ(pair.b->errcode(), 0);
  printf("loss %.2f: a->b offered %llu lost %llu dup %llu\n", GetParam(),
         (unsigned long long)pair.ab().stats().offered, (unsigned long long)pair.ab().stats().lost,
         (unsigned long long)pair.ab().stats().duplicated);
}

INSTANTIATE_TEST_SUITE_P(Loss, WovpSoak, ::testing::Values(0.0, 0.01, 0.10));

// A reader that stops for longer than the lost time-out: what waits for it
// stays capped, the sender falls back to its floor instead of filling the
// records, the link survives, and every byte arrives once reading resumes.
TEST(WovpBackPressure, AReaderThatStopsHoldsTheSenderBackAndLosesNothing) {
  using p2p::net::wovp::Recver;
  event_base* base = event_base_new();
  {
    LinkParams p;
    p.delay = 0.005;
    p.jitter = 0.002;  // some reordering, so the reorder set fills as well
    Pair pair(base, p, p, 7);
    const uint64_t total = 48ull << 20;
    Source src(pair.a, total, 3);
    Sink sink(pair.b, 3);
    src.install();
    bool reading = false;
    size_t maxWaiting = 0;
    pair.b->on("readable", [&](Transmission* t) {
      const size_t waiting = evbuffer_get_length(t->recvbuf()) + evbuffer_get_length(t->recver()->content()) +
                             t->recver()->heldBytes();
      maxWaiting = std::max(maxWaiting, waiting);
      if (reading) sink.drain();
    });
    std::vector<std::string> ends;
    for (Transmission* t : {pair.a, pair.b})
      t->on("terminate", [&ends](Transmission*) { ends.push_back("terminate"); });
    pair.connect();
    runUntil(base, [] { return false; }, 5.0);
    const uint64_t before = pair.ab().stats().bytes;
    runUntil(base, [] { return false; }, 1.5);
    const uint64_t lastSecondAndAHalf = pair.ab().stats().bytes - before;
    EXPECT_GT(pair.b->recver()->refusedCount(), 0u);
    // The last datagram under the cap still lands, and filling a hole moves
    // what was parked behind it (a little, with this jitter) to unread.
    EXPECT_LE(maxWaiting, 2 * (Recver::kMaxUnread + p2p::net::wovp::kMDU));
    // Unchecked, the sender keeps its full rate (tens of MB/s here); held
    // back it sends at most its floor of 5 datagrams per 5 ms tick.
    EXPECT_LT(lastSecondAndAHalf, 3u << 20);
    EXPECT_TRUE(ends.empty());

    reading = true;
    sink.drain();
    runUntil(base, [&] { return sink.received() >= total || sink.mismatch(); }, 120);
    EXPECT_FALSE(sink.mismatch());
    EXPECT_EQ(sink.received(), total);
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(pair.a->errcode(), 0);
    EXPECT_EQ(pair.b->errcode(), 0);
  }
  event_base_free(base);
}

}  // namespace
