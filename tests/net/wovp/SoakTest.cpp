// Long transfers through the simulated link: byte-exact under loss,
// reordering and duplication, in both directions at once.

#include <event2/event.h>
#include <gtest/gtest.h>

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

}  // namespace
