// The puncher: which workers it starts, its counters, how worker failures
// become the connection's errors, and the fall-back to the relay path.

#include <gtest/gtest.h>

#include "net/NetLog.h"
#include "net/puncher/PunchHarness.h"
#include "net/punch/IState.h"
#include "net/punch/WaitGroup.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

class PuncherTest : public PunchTest {
 protected:
  void SetUp() override {
    PunchTest::SetUp();
    master_ = UdpSocket::create();
    master_->bind(v4("127.0.0.1", 0));
    ASSERT_EQ(master_->prepare(), 0);
    master_->incref();
    kMaster = master_;
    // Own endpoints: agent, outer and inner.
    Peer::Information& mine = kMyself->getInfo();
    mine.agent = v4("127.0.0.9", 7001);
    mine.outer = v4("127.0.0.1", 4001);
    kMyself->addCharacter(mine.agent, kLevelAgent, UDP);
    kMyself->addCharacter(mine.outer, kLevelOuter, UDP);
    kMyself->addCharacter(v4("127.0.0.1", 4101), kLevelInner, UDP);
    remote_ = Peer::create();
    Peer::Information& his = remote_->getInfo();
    his.agent = v4("127.0.0.9", 7002);
    his.outer = v4("127.0.0.2", 4002);
    remote_->addCharacter(his.outer, kLevelOuter, UDP);
    remote_->addCharacter(his.agent, kLevelAgent, UDP);
    puncher_ = Puncher::create();
    puncher_->setLocal(kMyself)->setRemote(remote_)->setSocket(master_);
    Puncher::Hooks h;
    h.synAck = [this](Bus* b, u8 level) { acks_.emplace_back(b, level); };
    h.compare = [this](Bus* b, u8 level) { compared_.emplace_back(b, level); };
    h.error = [this](int code, const std::string&) { errors_.push_back(code); };
    h.loseCurrent = [this](Bus* b) { return b == current_; };
    puncher_->setHooks(h);
    puncher_->prepare();
  }
  void TearDown() override {
    delete puncher_;
    delete remote_;
    kMaster = nullptr;
    master_->decref();
    PunchTest::TearDown();
  }
  // An IPv6 direct worker of the puncher, still running: IPv4 sprays wait.
  Worker* startV6Worker() {
    Address agent6, outer6, his6, hisAgent6;
    agent6.parseFrom("[::1]:7001");
    outer6.parseFrom("[::1]:4001");
    hisAgent6.parseFrom("[::1]:7002");
    his6.parseFrom("[::1]:4002");
    kMyself->infos()[UDP][kIPv6].agent = agent6;
    kMyself->infos()[UDP][kIPv6].outer = outer6;
    kMyself->addCharacter(outer6, kLevelOuter, UDP);
    remote_->infos()[UDP][kIPv6].agent = hisAgent6;
    remote_->infos()[UDP][kIPv6].outer = his6;
    remote_->addCharacter(his6, kLevelOuter, UDP);  // the puncher starts it
    return workerFor(his6);
  }
  // A worker of puncher p queued in Wait.
  Worker* waiting(Puncher* p, Character* me, Character* him) {
    Worker* w = Worker::create();
    w->setPuncher(p)->setBase(kEngine)->as(me)->tunnelTo(him);
    w->setSocket(master_);
    w->setStage(Worker::kRunning);
    w->enter(punch::kWait);
    return w;
  }
  Worker* workerFor(const Address& a) {
    auto it = puncher_->workers().find(a);
    return it == puncher_->workers().end() ? nullptr : it->second;
  }

  UdpSocket* master_ = nullptr;
  Peer* remote_ = nullptr;
  Puncher* puncher_ = nullptr;
  Bus* current_ = nullptr;
  std::vector<std::pair<Bus*, u8>> acks_, compared_;
  std::vector<int> errors_;
};

TEST_F(PuncherTest, RelayAndDigStartTwoWorkersAndCountOnePunch) {
  EXPECT_EQ(puncher_->relay(), 0);
  EXPECT_EQ(puncher_->dig(), 0);
  ASSERT_EQ(puncher_->workers().size(), 2u);
  Worker* relay = workerFor(remote_->agent());
  Worker* direct = workerFor(remote_->outer());
  ASSERT_TRUE(relay && direct);
  EXPECT_EQ(relay->myself()->level, kLevelAgent);
  EXPECT_EQ(relay->state(), punch::kTEcho);
  EXPECT_EQ(direct->myself()->level, kLevelOuter);
  EXPECT_EQ(direct->state(), punch::kInit);
  EXPECT_EQ(kStat->Punch.started, 1u);
  EXPECT_EQ(kStat->Punch.v6Started, 0u);
  // A second start towards the same endpoint does nothing.
  EXPECT_EQ(puncher_->dig(), 0);
  EXPECT_EQ(puncher_->workers().size(), 2u);
}

TEST_F(PuncherTest, ATcpPeerIsOnlyRelayed) {
  NetLog log;
  puncher_->setProtocol(TCP);
  EXPECT_EQ(puncher_->dig(), 0);
  EXPECT_TRUE(puncher_->workers().empty());
  EXPECT_EQ(NetLog::count("only supports relay"), 1u);
}

TEST_F(PuncherTest, ANewCharacterOfThePeerStartsAnotherWorker) {
  puncher_->relay();
  puncher_->dig();
  remote_->addCharacter(v4("127.0.0.2", 4102), kLevelInner, UDP);
  EXPECT_EQ(puncher_->workers().size(), 3u);
  ASSERT_NE(workerFor(v4("127.0.0.2", 4102)), nullptr);
  EXPECT_EQ(workerFor(v4("127.0.0.2", 4102))->myself()->level, kLevelInner);
  EXPECT_EQ(kStat->Punch.started, 1u);
}

TEST_F(PuncherTest, DirectFailureFirstThenRelayFailure) {
  puncher_->relay();
  puncher_->dig();
  workerFor(remote_->outer())->error(1, "punch timeout");
  EXPECT_EQ(errors_, (std::vector<int>{12}));
  workerFor(remote_->agent())->error(1, "punch timeout");
  EXPECT_EQ(errors_, (std::vector<int>{12, 12, 13}));
}

TEST_F(PuncherTest, WithoutDirectWorkersARelayFailureRaisesBoth) {
  puncher_->relay();
  workerFor(remote_->agent())->error(1, "punch timeout");
  EXPECT_EQ(errors_, (std::vector<int>{12, 13}));
}

TEST_F(PuncherTest, StartMessagesOnlyForOwnAddressesMakeWorkers) {
  EXPECT_EQ(puncher_->reply(v4("127.0.0.7", 4001)), 0);
  EXPECT_TRUE(puncher_->workers().empty());
  puncher_->reply(kMyself->outer());
  ASSERT_NE(workerFor(kMyself->outer()), nullptr);
  Worker* w = workerFor(kMyself->outer());
  EXPECT_EQ(w->mode(), kPassive);
  EXPECT_EQ(w->state(), punch::kAwake);
  EXPECT_EQ(w->target()->peer, remote_);
  EXPECT_EQ(kStat->Punch.started, 1u);
  // A second start for the same address makes no second worker.
  EXPECT_EQ(puncher_->reply(kMyself->outer()), 0);
  EXPECT_EQ(puncher_->workers().size(), 1u);
  // Through the relay: a worker for the own agent, aimed at the peer's agent.
  puncher_->reply(kMyself->agent());
  Worker* r = workerFor(kMyself->agent());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->myself()->level, kLevelAgent);
  EXPECT_EQ(r->target()->aim, remote_->agent());
}

TEST_F(PuncherTest, LosingTheDirectPathFallsBackToTheRelay) {
  puncher_->relay();
  puncher_->dig();
  Worker* relay = workerFor(remote_->agent());
  Worker* direct = workerFor(remote_->outer());
  ASSERT_NE(relay->outcome(), nullptr);
  puncher_->synAck(relay);
  EXPECT_EQ(kStat->Punch.direct, 0u);  // a relay success is no punch success
  MemBus* path = new MemBus(master_, "wovp");
  direct->setOutcome(path);
  puncher_->synAck(direct);
  EXPECT_TRUE(puncher_->isEstablished());
  EXPECT_EQ(kStat->Punch.direct, 1u);
  ASSERT_EQ(acks_.size(), 2u);
  EXPECT_EQ(acks_[0], std::make_pair(relay->outcome(), u8(63)));
  EXPECT_EQ(acks_[1], std::make_pair(static_cast<Bus*>(path), u8(62)));
  // An error on a bus that does not carry the connection changes nothing.
  path->error(2, "socket error");
  EXPECT_TRUE(compared_.empty());
  current_ = path;
  path->error(2, "socket error");
  ASSERT_EQ(compared_.size(), 1u);
  EXPECT_EQ(compared_[0], std::make_pair(relay->outcome(), u8(63)));
}

TEST_F(PuncherTest, AnAnnouncedCharacterAddsButNeverMovesAHeldOne) {
  kMyself->getInfo().netType = 0x80;  // the own NAT type is not known yet
  puncher_->reply(kMyself->outer());
  Worker* passive = workerFor(kMyself->outer());
  ASSERT_NE(passive, nullptr);
  // The peer's start announces its outer Character at another port, and an
  // inner one (python3: struct, socket).
  inject(passive, hex("04ff0030" "0451000400000000"
                      "04500010" "0000003e" "13877f000002" "1b5a7f000009"
                      "04500010" "00000400" "10067f000002" "1b5a7f000009"));
  EXPECT_EQ(passive->state(), punch::kAwake);
  const Character* outer = remote_->characterOf(kLevelOuter, kIPv4, UDP);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->aim, remote_->outer());
  EXPECT_NE(workerFor(v4("127.0.0.2", 4102)), nullptr) << "the new inner Character is punched at";
  // Once the own NAT type is known, the dig still finds the peer's outer Character.
  kMyself->getInfo().netType = 0x00;
  puncher_->dig();
  EXPECT_NE(workerFor(remote_->outer()), nullptr);
}

TEST_F(PuncherTest, AnUnconfirmedPassiveConnectionPunchesAtNothingItWasTold) {
  kMyself->getInfo().netType = 0x80;
  puncher_->limitUntilConfirmed();
  puncher_->reply(kMyself->outer());
  // A start that announces an inner Character (python3: struct, socket).
  const std::vector<u8> init = hex("04ff0018" "0451000400000000" "04500010" "00000400" "10067f000002" "1b5a7f000009");
  inject(workerFor(kMyself->outer()), init);
  Worker* inner = workerFor(v4("127.0.0.2", 4102));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->state(), punch::kInit);
  // Its knock and INIT went nowhere: the credit the start earned is whole.
  EXPECT_EQ(puncher_->credit(), Puncher::kCreditPerByte * init.size());
}

TEST_F(PuncherTest, AWaiterLeavesTheSprayTurnToTheNextInQueue) {
  Worker* v6 = startV6Worker();
  ASSERT_NE(v6, nullptr);
  ASSERT_FALSE(puncher_->allowAttack());
  pair(0x10, 0x06);  // side A's puncher has no IPv6 worker
  punch::kWaitGroup->lock();  // another spray is going on
  Worker* held = waiting(puncher_, &a_.me, &a_.him);
  Worker* next = waiting(a_.puncher, &a_.me, &a_.him);
  ASSERT_EQ(punch::kWaitGroup->attackQueue().size(), 2u);
  punch::kWaitGroup->setCoolDown(10_ms);
  punch::kWaitGroup->unlock();
  // The first turn finds spraying not allowed yet and passes on.
  ASSERT_TRUE(p2p::test::runUntil([&] { return next->state() == punch::kAttack; }, 1_s));
  EXPECT_EQ(puncher_->waiter(), held);
  EXPECT_EQ(punch::kWaitGroup->owner(), next);
  EXPECT_EQ(held->state(), punch::kWait);
  delete next;
  delete held;
}

TEST_F(PuncherTest, AFailedWaiterNeverSprays) {
  Worker* v6 = startV6Worker();
  ASSERT_NE(v6, nullptr);
  pair(0x10, 0x06);
  Worker* held = waiting(puncher_, &a_.me, &a_.him);
  ASSERT_EQ(puncher_->waiter(), held);
  held->error(1, "punch timeout");  // its Wait ran out
  // The IPv6 attempt ends: spraying would now be allowed.
  v6->error(1, "punch timeout");
  EXPECT_EQ(held->state(), punch::kWait);
  EXPECT_EQ(punch::kWaitGroup->state(), static_cast<u32>(punch::WaitGroup::kFree));
  EXPECT_EQ(puncher_->waiter(), nullptr);
  delete held;
}

}  // namespace test
}  // namespace net
}  // namespace p2p
