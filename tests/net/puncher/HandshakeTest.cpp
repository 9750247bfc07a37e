// Two workers completing the direct and the relay handshakes over in-memory
// buses, the simultaneous start, resends and the punch timeout.

#include <gtest/gtest.h>

#include "net/NetLog.h"
#include "net/puncher/PunchHarness.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

class Handshake : public PunchTest {};

TEST_F(Handshake, ConeSidesCompleteSynEchoConfirm) {
  pair(0x00, 0x00);
  ASSERT_EQ(b_.worker->reply(), 0);
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return b_.worker->state() == punch::kAcked; }, 3_s));

  EXPECT_EQ(a_.worker->state(), punch::kConfirm);
  EXPECT_EQ(a_.worker->stage(), Worker::kEstablished);
  EXPECT_EQ(b_.worker->stage(), Worker::kEstablished);
  // A relays its start and its confirmation; the path itself is proven directly.
  EXPECT_EQ(a_.forward->types(), (std::vector<u16>{punch::INIT, punch::CONFIRM}));
  EXPECT_EQ(a_.direct->types(), (std::vector<u16>{punch::KNOCK, punch::SYN}));
  EXPECT_EQ(b_.forward->types(), (std::vector<u16>{punch::INFORM}));
  EXPECT_EQ(b_.direct->types(), (std::vector<u16>{punch::KNOCK, punch::ECHO}));
  EXPECT_EQ(a_.direct->sent[0].ttl, 5u);
  EXPECT_EQ(a_.direct->sent[1].ttl, 64u);
  // The passive side receives before it acknowledges; the active one only acknowledges.
  EXPECT_EQ(b_.reports.recvs, (std::vector<Bus*>{b_.outcome}));
  EXPECT_EQ(b_.reports.acks, (std::vector<Bus*>{b_.outcome}));
  EXPECT_EQ(a_.reports.acks, (std::vector<Bus*>{a_.outcome}));
  EXPECT_TRUE(a_.reports.recvs.empty());
  EXPECT_EQ(a_.reports.ackLevels, (std::vector<u8>{62}));
  // B learnt A's aim and agent from the INIT.
  EXPECT_EQ(b_.worker->target()->aim, a_.me.aim);
  EXPECT_EQ(b_.worker->target()->agent, a_.me.agent);
  EXPECT_TRUE(a_.reports.errors.empty());
  EXPECT_TRUE(b_.reports.errors.empty());
}

TEST_F(Handshake, ConfirmAnswersEveryLaterMessageAndNeverTimesOut) {
  pair(0x00, 0x00);
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return b_.worker->state() == punch::kAcked; }, 3_s));
  ASSERT_FALSE(a_.worker->_state()->timing());
  std::vector<u8> knock{0x04, 0x05, 0x00, 0x00};
  inject(a_.worker, knock);
  inject(a_.worker, knock);
  // Each answer is the same cached bytes.
  ASSERT_EQ(a_.forward->count(punch::CONFIRM), 3u);
  EXPECT_EQ(a_.forward->sent[1].bytes, a_.forward->sent[3].bytes);
  p2p::test::runFor(1500_ms);
  EXPECT_TRUE(a_.reports.errors.empty());
  EXPECT_EQ(a_.worker->state(), punch::kConfirm);
}

TEST_F(Handshake, SimultaneousStartMakesTheSmallerAgentPassive) {
  pair(0x00, 0x00);
  // B starts too, towards A.
  b_.him = a_.me;
  delete b_.worker;
  b_.worker = Worker::create();
  b_.worker->setPuncher(b_.puncher)->setBase(kEngine)->as(&b_.me)->tunnelTo(&b_.him);
  b_.direct = new MemBus(socket_, "direct");
  b_.forward = new MemBus(socket_, "forward");
  b_.outcome = new MemBus(socket_, "outcome");
  b_.worker->setDirectBus(b_.direct);
  b_.worker->setForwardBus(b_.forward);
  b_.worker->setOutcome(b_.outcome);
  wire(a_, b_);
  (*kTokens)[b_.remote->name()] = 0x11111111;  // B's token for A
  (*kTokens)[a_.remote->name()] = 0x22222222;  // A's token for B

  a_.worker->dig();
  b_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil(
      [&] { return a_.worker->stage() == Worker::kEstablished && b_.worker->stage() == Worker::kEstablished; }, 3_s));
  // A's agent (…:7001) is the smaller: A answers, B keeps the active role.
  EXPECT_EQ(a_.worker->mode(), kPassive);
  EXPECT_EQ(b_.worker->mode(), kActive);
  EXPECT_EQ(a_.worker->state(), punch::kAcked);
  EXPECT_EQ(b_.worker->state(), punch::kConfirm);
  // The passive side adopted the active side's token.
  EXPECT_EQ((*kTokens)[a_.remote->name()], 0x11111111u);
}

TEST_F(Handshake, EqualAgentsLetTheAimsDecide) {
  pair(0x00, 0x00);
  // Same agent on both sides: B's aim (127.0.0.2) is now the greater.
  b_.him = a_.me;
  b_.me.agent = a_.me.agent;
  a_.him.agent = a_.me.agent;
  delete a_.worker;
  a_.worker = Worker::create();
  a_.worker->setPuncher(a_.puncher)->setBase(kEngine)->as(&a_.me)->tunnelTo(&a_.him);
  delete b_.worker;
  b_.worker = Worker::create();
  b_.worker->setPuncher(b_.puncher)->setBase(kEngine)->as(&b_.me)->tunnelTo(&b_.him);
  for (Side* s : {&a_, &b_}) {
    s->direct = new MemBus(socket_, "direct");
    s->forward = new MemBus(socket_, "forward");
    s->outcome = new MemBus(socket_, "outcome");
    s->worker->setDirectBus(s->direct);
    s->worker->setForwardBus(s->forward);
    s->worker->setOutcome(s->outcome);
  }
  wire(a_, b_);
  b_.worker->dig();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil(
      [&] { return a_.worker->stage() == Worker::kEstablished && b_.worker->stage() == Worker::kEstablished; }, 3_s));
  EXPECT_EQ(a_.worker->mode(), kPassive);
  EXPECT_EQ(b_.worker->mode(), kActive);
}

TEST_F(Handshake, SimultaneousRelayStartsThroughOneSharedAgent) {
  // Both peers detected with one server: agents and relay aims are all equal,
  // only the outer addresses differ. Neither may wait for the other to give way.
  const Address agent = v4("127.0.0.9", 7001);
  const Address outerA = v4("127.0.0.1", 4001), outerB = v4("127.0.0.2", 4002);
  auto relayChar = [&](const Address& outer) {
    Character c = character(agent, agent, 0x00, kLevelAgent);
    c.outer = outer;
    return c;
  };
  build(a_, relayChar(outerA), relayChar(outerB), agent, outerB);
  build(b_, relayChar(outerB), relayChar(outerA), agent, outerA);
  wire(a_, b_);
  (*kTokens)[b_.remote->name()] = 0x11111111;
  (*kTokens)[a_.remote->name()] = 0x22222222;
  a_.worker->dig();
  b_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil(
      [&] { return a_.worker->stage() == Worker::kEstablished && b_.worker->stage() == Worker::kEstablished; }, 3_s));
  // A's outer address is the smaller: A answers.
  EXPECT_EQ(a_.worker->mode(), kPassive);
  EXPECT_EQ(b_.worker->mode(), kActive);
  EXPECT_EQ(b_.reports.ackLevels, (std::vector<u8>{63}));
  EXPECT_TRUE(a_.reports.errors.empty());
  EXPECT_TRUE(b_.reports.errors.empty());
}

TEST_F(Handshake, RelayTargetRunsTEchoAndTConfirm) {
  pair(0x00, 0x00, kLevelAgent);
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return a_.worker->state() == punch::kTAcked; }, 3_s));
  EXPECT_EQ(b_.worker->state(), punch::kTConfirm);
  // One knock from Init, then the relay echo, which TEcho builds with the full attributes.
  EXPECT_EQ(a_.direct->types(), (std::vector<u16>{punch::KNOCK}));
  EXPECT_EQ(a_.forward->types(), (std::vector<u16>{punch::TECHO}));
  EXPECT_GT(a_.forward->sent[0].bytes.size(), 4u);
  EXPECT_EQ(b_.forward->types(), (std::vector<u16>{punch::TCONFIRM}));
  // TEcho receives on the relay path before any answer; both sides adopt it at level 63.
  EXPECT_EQ(a_.reports.recvs, (std::vector<Bus*>{a_.outcome}));
  EXPECT_EQ(a_.reports.acks, (std::vector<Bus*>{a_.outcome}));
  EXPECT_EQ(b_.reports.acks, (std::vector<Bus*>{b_.outcome}));
  EXPECT_EQ(a_.reports.ackLevels, (std::vector<u8>{63}));
  // A second TECHO is answered with identical TCONFIRM bytes.
  inject(b_.worker, a_.forward->sent[0].bytes);
  ASSERT_EQ(b_.forward->sent.size(), 2u);
  EXPECT_EQ(b_.forward->sent[0].bytes, b_.forward->sent[1].bytes);
}

TEST_F(Handshake, ResendsDoubleToOneSecondThenPunchTimeout) {
  NetLog log;
  logger::enable("net");
  pair(0x00, 0x00);
  a_.direct->mute = true;
  a_.worker->setStage(Worker::kRunning);
  double start = time::currentSecond();
  a_.worker->enter(punch::kSyn);
  ASSERT_TRUE(p2p::test::runUntil([&] { return !a_.reports.errors.empty(); }, 6_s));
  double end = time::currentSecond();
  const auto& sent = a_.direct->sent;
  ASSERT_EQ(a_.direct->count(punch::SYN), 4u);
  // Timers never fire early: 0, 0.5, 1.5, 2.5 s, and the failure at 3.5 s.
  EXPECT_GE(sent[1].at - sent[0].at, 0.49);
  EXPECT_GE(sent[2].at - sent[1].at, 0.99);
  EXPECT_GE(sent[3].at - sent[2].at, 0.99);
  EXPECT_GE(end - start, 3.49);
  EXPECT_EQ(NetLog::count("code:1, msg:punch timeout"), 1u);
  // A worker outside the puncher's map: no direct and no relay worker is left.
  EXPECT_EQ(a_.reports.errors, (std::vector<std::pair<int, std::string>>{{12, "direct connect failure"},
                                                                          {13, "connect failure"}}));
  EXPECT_EQ(a_.worker->stage(), Worker::kStopped);
  // Nothing more after the failure.
  p2p::test::runFor(1200_ms);
  EXPECT_EQ(a_.direct->count(punch::SYN), 4u);
}

TEST_F(Handshake, SymmetricSidesLeaveTheDirectPathToTheRelayAtOnce) {
  NetLog log;
  logger::enable("net");
  pair(0x10, 0x10);
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil(
      [&] { return a_.worker->stage() == Worker::kStopped && b_.worker->stage() == Worker::kStopped; }, 1_s));
  // B tells its NAT type once, so A gives up too; nobody sprays or queues.
  EXPECT_EQ(b_.forward->types(), (std::vector<u16>{punch::INFORM}));
  EXPECT_EQ(a_.forward->types(), (std::vector<u16>{punch::INIT}));
  EXPECT_EQ(a_.worker->state(), punch::kInit);
  EXPECT_EQ(b_.worker->state(), punch::kInform);
  EXPECT_EQ(NetLog::count("code:12, msg:direct connect failure"), 2u);
  for (Side* s : {&a_, &b_}) {
    ASSERT_FALSE(s->reports.errors.empty());
    EXPECT_EQ(s->reports.errors.front(), std::make_pair(12, std::string("direct connect failure")));
  }
  EXPECT_EQ(punch::kWaitGroup->state(), static_cast<u32>(punch::WaitGroup::kFree));
  EXPECT_TRUE(punch::kWaitGroup->betQueue().empty());
  p2p::test::runFor(600_ms);
  EXPECT_EQ(a_.forward->sent.size() + b_.forward->sent.size(), 2u);
}

TEST_F(Handshake, PassiveSideWithoutItsNatTypeWaitsInAwakeAndFails) {
  pair(0x00, 0x00);
  kMyself->getInfo().netType = 0x80;
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return !b_.reports.errors.empty(); }, 6_s));
  EXPECT_EQ(b_.worker->state(), punch::kAwake);
  EXPECT_EQ(b_.worker->stage(), Worker::kStopped);
  EXPECT_TRUE(b_.forward->sent.empty());
}

}  // namespace test
}  // namespace net
}  // namespace p2p
