// Prediction against the test STUN server on loopback: a fresh mapping from a
// new socket, announced as the new aim (Dynamic) or as a port prediction
// (Symmetric).

#include <gtest/gtest.h>

#include "net/Detector.h"
#include "net/puncher/PunchHarness.h"
#include "net/punch/IState.h"
#include "net/punch/PredictState.h"
#include "support/StunServer.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

class Predict : public PunchTest {
 protected:
  void SetUp() override {
    PunchTest::SetUp();
    testpeer::StunServer::Options o;
    ASSERT_TRUE(server_.start(o)) << "test STUN server did not start";
    master_ = UdpSocket::create();
    master_->bind(v4("127.0.0.1", 0));
    ASSERT_EQ(master_->prepare(), 0);
    master_->incref();
    kMaster = master_;
    Detector::kServer = v4(server_.ip1().c_str(), static_cast<uint16_t>(server_.port1()));
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      delete s->worker;
      s->worker = nullptr;
    }
    Detector::kServer = Address();
    kMaster = nullptr;
    if (master_) master_->decref();
    PunchTest::TearDown();
  }
  // Runs A's Predict until its detection answered and the resend timer runs.
  punch::PredictState* predict(u8 ownNat, int step = 0) {
    pair(ownNat, 0x06);
    a_.worker->myself()->step = step;
    kMyself->getInfo().netType = ownNat;
    a_.worker->setStage(Worker::kRunning);
    a_.worker->enter(punch::kPredict);
    if (!p2p::test::runUntil([&] { return a_.worker->_state() && a_.worker->_state()->timing(); }, 5_s))
      return nullptr;
    return static_cast<punch::PredictState*>(a_.worker->_state());
  }

  testpeer::StunServer server_;
  UdpSocket* master_ = nullptr;
};

TEST_F(Predict, DynamicSideTakesTheFreshMappingAsItsAimAndKeepsThatSocket) {
  punch::PredictState* p = predict(0x05);
  ASSERT_NE(p, nullptr);
  Address mapped = p->detector()->mapAddr();
  ASSERT_TRUE(mapped.isValid());
  EXPECT_NE(mapped, a_.me.aim);
  EXPECT_EQ(a_.worker->myself()->aim, mapped);
  ASSERT_NE(a_.worker->directBus(), nullptr);
  EXPECT_EQ(a_.worker->directBus()->socket(), p->detector()->socket());
  EXPECT_EQ(a_.worker->state(), punch::kPredict);
  // The peer's answers move it on.
  inject(a_.worker, {0x04, 0x04, 0x00, 0x00});
  EXPECT_EQ(a_.worker->state(), punch::kSyn);
}

TEST_F(Predict, SymmetricSidePredictsTenPortsFromItsStep) {
  punch::PredictState* p = predict(0x18, 3);  // symmetric, with the 0x08 bit
  ASSERT_NE(p, nullptr);
  const punch::Prediction& mine = a_.worker->myPrediction();
  EXPECT_EQ(mine.flag, 1);
  EXPECT_EQ(mine.step, 3);
  EXPECT_EQ(mine.start, p->detector()->mapAddr().hostPort() + 3);
  EXPECT_EQ(mine.number, 10);
  // The aim stays: only a Dynamic side moves.
  EXPECT_EQ(a_.worker->myself()->aim, a_.me.aim);
}

TEST_F(Predict, ASilentServerLeavesNothingToAnnounce) {
  // The detection ends without a mapping (port 0): neither a prediction
  // nor a new aim may be built on it.
  struct Case {
    const char* name;
    u8 ownNat;
  } cases[] = {
      {"dynamic", 0x05},
      {"symmetric", 0x18},
  };
  ASSERT_TRUE(server_.mode("silent"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Side* s : {&a_, &b_}) {
      delete s->worker;
      s->worker = nullptr;
      delete s->puncher;
      s->puncher = nullptr;
      delete s->remote;
      s->remote = nullptr;
    }
    pair(c.ownNat, 0x06);
    a_.direct->mute = a_.forward->mute = true;
    a_.worker->myself()->step = 3;
    kMyself->getInfo().netType = c.ownNat;
    a_.worker->setStage(Worker::kRunning);
    a_.worker->enter(punch::kPredict);
    auto* p = static_cast<punch::PredictState*>(a_.worker->_state());
    ASSERT_NE(p->detector()->currentSensor(), nullptr);
    // One unanswered request ends the detection.
    p->detector()->currentSensor()->setRetryTimes(0);
    ASSERT_TRUE(p2p::test::runUntil([&] { return p->detector()->gotMapAddr(); }, 5_s));
    ASSERT_FALSE(p->detector()->mapAddr().isValid());
    p2p::test::runFor(600_ms);  // and a resend
    ASSERT_TRUE(MemBus::alive(a_.forward));
    EXPECT_EQ(a_.forward->count(punch::INFORM), 0u);
    EXPECT_EQ(a_.direct->count(punch::KNOCK), 0u);
    EXPECT_EQ(a_.worker->myPrediction().number, 0);
    EXPECT_EQ(a_.worker->myself()->aim, a_.me.aim);
    EXPECT_EQ(a_.worker->directBus(), a_.direct);
  }
}

TEST_F(Predict, NoStunServerIsAPredictError) {
  Detector::kServer = Address();
  pair(0x05, 0x06);
  kMyself->getInfo().netType = 0x05;
  a_.worker->setStage(Worker::kRunning);
  EXPECT_LT(a_.worker->enter(punch::kPredict), 0);
  EXPECT_EQ(a_.worker->stage(), Worker::kStopped);
}

}  // namespace test
}  // namespace net
}  // namespace p2p
