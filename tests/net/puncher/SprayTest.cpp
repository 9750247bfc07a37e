// The NAT pairing tables, the spray port arithmetic, the collision spray and
// the wait group's turns.

#include <gtest/gtest.h>

#include <set>

#include "net/Detector.h"
#include "net/puncher/PunchHarness.h"
#include "net/punch/BetState.h"
#include "net/punch/CollisionState.h"
#include "net/punch/IState.h"
#include "net/punch/Pairing.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

// NAT-type bytes as the detector writes them.
constexpr u8 kFull = 0x00, kRestricted = 0x04, kPort = 0x06, kDyn = 0x05, kSym = 0x10, kUnknown = 0x80;

TEST(Pairing, BothTablesFollowTheNatClassesOfBothSides) {
  struct Case {
    u8 me, him;
    punch::State init;  // the active side's next state after INFORM
    int inform;         // the passive side's next state ...
    u16 expect;         // ... on this message
  };
  const Case cases[] = {
      {kFull, kFull, punch::kSyn, punch::kEcho, punch::SYN},
      {kUnknown, kRestricted, punch::kSyn, punch::kEcho, punch::SYN},
      {kFull, kSym, punch::kReflect, punch::kEcho, punch::SYN},
      {kSym, kFull, punch::kSyn, punch::kSyn, punch::REFLECT},
      {kPort, kSym, punch::kProbe, punch::kProbe, punch::WAIT},
      {kSym, kPort, punch::kWait, punch::kWait, punch::PROBE},
      {kPort, kDyn, punch::kReflect, punch::kReflect, punch::INFORM},
      {kDyn, kPort, punch::kPredict, -1, 0},
      {kDyn, kFull, punch::kSyn, punch::kSyn, punch::REFLECT},
      {kSym, kDyn, punch::kWait, punch::kWait, punch::INFORM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.me) << " vs " << int(c.him));
    NatType_ me = toNatType(c.me), him = toNatType(c.him);
    EXPECT_EQ(punch::initNext(me, him), c.init);
    punch::InformStep s = punch::informNext(me, him);
    EXPECT_EQ(s.next, c.inform);
    EXPECT_EQ(s.expect, c.expect);
  }
  EXPECT_TRUE(punch::awakePredicts(Dynamic, Symmetric));
  EXPECT_TRUE(punch::awakePredicts(Dynamic, PortRestrictedCone));
  EXPECT_FALSE(punch::awakePredicts(Dynamic, RestrictedCone));
  EXPECT_FALSE(punch::awakePredicts(Symmetric, Symmetric));
  // Two symmetric sides have no direct path to try: neither table is read.
  EXPECT_TRUE(punch::relayOnly(Symmetric, Symmetric));
  EXPECT_FALSE(punch::relayOnly(Symmetric, Dynamic));
  EXPECT_FALSE(punch::relayOnly(Dynamic, Symmetric));
}

TEST(SprayPorts, CollisionDrawsCoverTheUnprivilegedRange) {
  const std::pair<int, u16> cases[] = {
      {0, 1024}, {64510, 65534}, {64511, 1024}, {12345678, 25101}, {2147483647, 42503},
  };
  for (auto& c : cases) EXPECT_EQ(punch::CollisionState::portOf(c.first), c.second) << c.first;
}

TEST(SprayPorts, BetAimsTenStepsPastThePredictedStart) {
  struct Case {
    u16 start, step, port;
  };
  const Case cases[] = {
      {600, 3, 630},
      {65530, 1, 4},         // wraps in 16 bits
      {8000, 0xFFF6, 7900},  // a step of -10
      {4000, 0, 4000},
  };
  for (auto& c : cases) EXPECT_EQ(punch::BetState::betPort(c.start, c.step), c.port) << c.start << "+" << c.step;
}

class Spray : public PunchTest {};

TEST_F(Spray, CollisionNeverRepeatsAPortWithinTheState) {
  pair(0x06, 0x10);
  a_.direct->mute = true;
  a_.direct->aimAt(a_.him.aim);
  a_.worker->setStage(Worker::kRunning);
  a_.worker->enter(punch::kCollision);
  // One action: a HIT to the current aim, then up to 300 distinct random ports.
  const auto& sent = a_.direct->sent;
  ASSERT_GE(sent.size(), 250u);
  ASSERT_LE(sent.size(), 301u);
  EXPECT_EQ(sent[0].aim, a_.him.aim);
  std::set<u16> ports;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(typeOf(sent[i].bytes), punch::HIT);
    u16 p = sent[i].aim.hostPort();
    EXPECT_GE(p, 1024);
    EXPECT_LE(p, 65534);
    EXPECT_TRUE(sent[i].aim.areSameIP(a_.him.aim));
    EXPECT_TRUE(ports.insert(p).second) << "port " << p << " sprayed twice";
  }
  // The resend sprays other ports still.
  size_t first = sent.size();
  ASSERT_TRUE(p2p::test::runUntil([&] { return sent.size() > first + 1; }, 2_s));
  EXPECT_EQ(sent[first].aim, a_.him.aim);
  for (size_t i = first + 1; i < sent.size(); ++i) {
    EXPECT_TRUE(ports.insert(sent[i].aim.hostPort()).second) << "port repeated on the resend";
  }
}

TEST_F(Spray, WaitGroupQueuesAtMostFiveAndPassesTurnsAfterTheCoolDown) {
  pair(0x10, 0x06);
  punch::kWaitGroup->lock();
  std::vector<Worker*> ws;
  for (int i = 0; i < 6; ++i) {
    Worker* w = Worker::create();
    w->setPuncher(a_.puncher)->setBase(kEngine)->as(&a_.me)->tunnelTo(&a_.him);
    w->setStage(Worker::kRunning);
    ws.push_back(w);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(punch::kWaitGroup->waitAttack(ws[i]));
  EXPECT_FALSE(punch::kWaitGroup->waitAttack(ws[5]));
  EXPECT_EQ(punch::kWaitGroup->attackQueue().size(), 5u);
  // The bet queue is counted apart.
  EXPECT_TRUE(punch::kWaitGroup->waitBet(ws[5]));

  // A sixth worker entering Wait is refused with error 4.
  Worker* extra = Worker::create();
  extra->setPuncher(a_.puncher)->setBase(kEngine)->as(&a_.me)->tunnelTo(&a_.him);
  extra->setStage(Worker::kRunning);
  EXPECT_EQ(extra->enter(punch::kWait), -1);
  EXPECT_EQ(extra->stage(), Worker::kStopped);

  // Cooling down: no turn. Afterwards the first attacker's turn finds the
  // puncher's direct path missing and IPv4 spraying allowed; here it only
  // needs to leave the queue.
  punch::kWaitGroup->setCoolDown(100_ms);
  punch::kWaitGroup->unlock();
  punch::kWaitGroup->notifyAll();
  EXPECT_EQ(punch::kWaitGroup->attackQueue().size(), 5u);
  for (Worker* w : ws) punch::kWaitGroup->erase(w);
  EXPECT_TRUE(punch::kWaitGroup->attackQueue().empty());
  EXPECT_TRUE(punch::kWaitGroup->betQueue().empty());
  ASSERT_TRUE(p2p::test::runUntil([&] { return punch::kWaitGroup->state() == punch::WaitGroup::kFree; }, 2_s));
  for (Worker* w : ws) delete w;
  delete extra;
}

TEST_F(Spray, ABetTurnAnnouncesItselfWithAttack) {
  pair(0x10, 0x10);
  a_.worker->setStage(Worker::kRunning);
  ASSERT_GE(a_.worker->enter(punch::kBetWait), 0);
  // Joining a free group runs the bet turn at once.
  EXPECT_EQ(a_.forward->count(punch::ATTACK), 1u);
  EXPECT_EQ(punch::kWaitGroup->betQueue().size(), 1u);
  punch::kWaitGroup->notifyAll();
  EXPECT_EQ(a_.forward->count(punch::ATTACK), 2u);
  // A stopped worker leaves the queues.
  a_.worker->stop();
  EXPECT_TRUE(punch::kWaitGroup->betQueue().empty());
}

TEST_F(Spray, AnAttackThatCannotSendGivesTheTurnBack) {
  pair(0x10, 0x06);
  punch::kWaitGroup->setCoolDown(50_ms);
  a_.worker->setStage(Worker::kRunning);
  // Wait drops the in-memory buses; the worker's own direct bus on the
  // unopened harness socket cannot send, so the spray's first HIT fails.
  a_.worker->enter(punch::kWait);
  EXPECT_EQ(a_.worker->stage(), Worker::kStopped);
  ASSERT_FALSE(a_.reports.errors.empty());
  EXPECT_NE(punch::kWaitGroup->state(), static_cast<u32>(punch::WaitGroup::kLocked));
  EXPECT_TRUE(p2p::test::runUntil([] { return punch::kWaitGroup->state() == punch::WaitGroup::kFree; }, 1_s));
}

TEST_F(Spray, ABetTurnIsGivenBackWherePredictionLeadsOrFails) {
  struct Case {
    const char* name;
    bool server;       // a STUN server address to detect with
    bool direct;       // the message comes on the direct path
    const char* next;  // the message Predict gets; none: its detection fails
    punch::State after;
  } cases[] = {
      {"the detection fails", false, false, nullptr, punch::kPredict},
      {"REFLECT", true, false, "04250000", punch::kSyn},
      {"WAIT", true, false, "04230000", punch::kProbe},
      {"SYN", true, true, "04010000", punch::kEcho},
      {"ATTACK of a symmetric peer", true, false, "04220000", punch::kCollision},
      {"INFORM of a symmetric peer", true, false, "04040000", punch::kBet},
  };
  pair(0x10, 0x10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing answers on the discard port: the detection just waits.
    Detector::kServer = c.server ? v4("127.0.0.1", 9) : Address();
    delete punch::kWaitGroup;
    punch::kWaitGroup = punch::WaitGroup::create();
    renew(a_, b_);
    a_.direct->mute = a_.forward->mute = true;
    a_.worker->setStage(Worker::kRunning);
    a_.worker->enter(punch::kBetWait);
    // The peer's INFORM turns the bet turn into a prediction, which holds it.
    viaRelay(a_, hex("04040000"));
    if (c.next) {
      ASSERT_EQ(a_.worker->state(), punch::kPredict);
      EXPECT_EQ(punch::kWaitGroup->owner(), a_.worker);
      c.direct ? viaDirect(a_, hex(c.next)) : viaRelay(a_, hex(c.next));
    } else {
      EXPECT_EQ(a_.worker->stage(), Worker::kStopped);
    }
    EXPECT_EQ(a_.worker->state(), c.after);
    if (c.after == punch::kBet) {
      // A bet sprays on the turn and gives it back when it stops.
      EXPECT_EQ(punch::kWaitGroup->owner(), a_.worker);
      a_.worker->stop();
    }
    EXPECT_NE(punch::kWaitGroup->state(), static_cast<u32>(punch::WaitGroup::kLocked));
  }
  Detector::kServer = Address();
}

}  // namespace test
}  // namespace net
}  // namespace p2p
