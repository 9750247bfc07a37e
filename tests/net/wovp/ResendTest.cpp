// Resends through the simulated link: every resend answers a datagram the
// link really dropped. A timeout shorter than the path's RTT, or feedback
// read too late, would resend datagrams still in flight, and the receiver
// would see them twice.

#include <event2/event.h>
#include <gtest/gtest.h>

#include "LinkSim.h"
#include "net/module.h"

using namespace wovptest;

namespace {

struct ResendCase {
  const char* name;
  double rate;     // bytes per second, 0 = unlimited
  double queue;    // seconds of buffer at that rate
  double rtt;      // seconds
  double seconds;  // how long the transfer runs
};

class WovpResend : public ::testing::TestWithParam<ResendCase> {
 protected:
  void SetUp() override {
    p2p::net::initState();
    base_ = event_base_new();
  }
  void TearDown() override {
    event_base_free(base_);
    p2p::net::destroyState();
  }
  event_base* base_ = nullptr;
};

TEST_P(WovpResend, LosslessLinkResendsOnlyWhatItsQueueDropped) {
  const ResendCase& c = GetParam();
  LinkParams p;
  p.rate = c.rate;
  if (c.rate > 0) p.queueLimit = static_cast<size_t>(c.rate * c.queue);
  p.delay = c.rtt / 2;
  Pair pair(base_, p, p, 7);
  const uint64_t total = 1ull << 40;
  Source src(pair.a, total, 3);
  Sink sink(pair.b, 3);
  src.install();
  sink.install();
  pair.connect();
  runUntil(base_, [&] { return sink.mismatch(); }, c.seconds);

  const auto& w = p2p::net::kStat->Wovp;
  const DirectionStats& link = pair.ab().stats();
  EXPECT_FALSE(sink.mismatch());
  EXPECT_GT(sink.received(), 0u);
  EXPECT_EQ(w.spurious, 0u) << "datagrams resent while still in flight";
  EXPECT_LE(w.resent, link.tailDroppedBytes);
  if (c.rate == 0) {
    EXPECT_EQ(w.resent, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, WovpResend,
    ::testing::Values(ResendCase{"Unlimited50ms", 0, 0, 0.050, 1.5}, ResendCase{"Unlimited200ms", 0, 0, 0.200, 2.0},
                      ResendCase{"Rate20Mbit10ms", 2.5e6, 0.05, 0.010, 2.0},
                      ResendCase{"Rate20Mbit200ms", 2.5e6, 0.05, 0.200, 2.5},
                      ResendCase{"Rate2MbitDeepQueue50ms", 2.5e5, 1.0, 0.050, 2.5}),
    [](const ::testing::TestParamInfo<ResendCase>& i) { return std::string(i.param.name); });

}  // namespace
