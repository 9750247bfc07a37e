// Malformed, foreign, forged and replayed messages change nothing. Message
// vectors were built with python3 (struct, socket).

#include <gtest/gtest.h>

#include "net/puncher/PunchHarness.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

class Hostile : public PunchTest {
 protected:
  // A in Syn, waiting for B's ECHO.
  void inSyn() {
    pair(0x00, 0x00);
    a_.direct->mute = true;
    a_.worker->setStage(Worker::kRunning);
    a_.worker->enter(punch::kSyn);
  }
  // A fresh active worker on side A, with muted buses, in state s.
  void restartA(punch::State s) {
    renew(a_, b_);
    a_.direct->mute = a_.forward->mute = true;
    if (s == punch::kInit) {
      a_.worker->dig();
    } else {
      a_.worker->setStage(Worker::kRunning);
      a_.worker->enter(s);
    }
  }
};

TEST_F(Hostile, UnreadableMessagesLeaveTheStateWaiting) {
  inSyn();
  const std::vector<std::vector<u8>> bad = {
      {0x04, 0x02, 0x00},                                      // header cut short
      {0x04, 0x02, 0x00, 0x08, 0x04, 0x51, 0x00, 0x04, 0x01},  // TOKEN value cut short
      {0x04, 0x02, 0x00, 0x05, 0x09, 0x99, 0x00, 0x01, 0x00},  // foreign attribute type
      {0x04, 0x02, 0x00, 0x04, 0x04, 0x42},                    // attribute header cut short
      {0x04, 0x03, 0x00, 0x00},                                // a well-formed message Syn does not wait for
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.size());
    inject(a_.worker, b);
    EXPECT_EQ(a_.worker->state(), punch::kSyn);
    EXPECT_TRUE(a_.worker->_state()->timing());
  }
  viaDirect(a_, {0x04, 0x02, 0x00, 0x00});
  EXPECT_EQ(a_.worker->state(), punch::kConfirm);
}

TEST_F(Hostile, AForeignAttributeAfterTheConnectionTokenKeepsIt) {
  inSyn();
  const std::vector<u8> msg = hex("0402000d" "04510004deadbeef" "0999000100");
  // Another connection's token: nothing of the message is taken.
  (*kTokens)[a_.remote->name()] = 0x01020304;
  inject(a_.worker, msg);
  EXPECT_EQ(a_.worker->token(), 0u);
  (*kTokens)[a_.remote->name()] = 0xDEADBEEF;
  inject(a_.worker, msg);
  EXPECT_EQ(a_.worker->token(), 0xDEADBEEFu);
  EXPECT_EQ(a_.worker->state(), punch::kSyn);
}

TEST_F(Hostile, ForgedMessagesNeitherMoveNorRedirectTheWorker) {
  pair(0x00, 0x00);
  (*kTokens)[a_.remote->name()] = 0x22222222;  // A's token, sent in its INIT
  struct Case {
    const char* name;
    punch::State in;
    bool relayed;
    const char* bytes;
    punch::State after;
  } cases[] = {
      {"INFORM with another token and a forged AIM", punch::kInit, true,
       "04040018" "045100040badbad0" "040000020000" "04420006270f7f000063", punch::kInit},
      {"INFORM with attributes but no token", punch::kInit, true, "04040010" "040000020000" "04420006270f7f000063",
       punch::kInit},
      {"ECHO through the relay", punch::kSyn, true, "04020000", punch::kSyn},
      // The peer's own answers still move the worker on.
      {"INFORM with A's token", punch::kInit, true, "0404000e" "0451000422222222" "040000020000", punch::kSyn},
      {"ECHO on the direct path", punch::kSyn, false, "04020000", punch::kConfirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartA(c.in);
    ASSERT_EQ(a_.worker->state(), c.in);
    c.relayed ? viaRelay(a_, hex(c.bytes)) : viaDirect(a_, hex(c.bytes));
    EXPECT_EQ(a_.worker->state(), c.after);
    EXPECT_EQ(a_.worker->target()->aim, a_.him.aim);
  }
}

TEST_F(Hostile, AStrangerCannotReplaceTheTokenOrRestartAnEstablishedWorker) {
  pair(0x00, 0x00);
  (*kTokens)[a_.remote->name()] = 0x0A0A0A0A;
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return b_.worker->state() == punch::kAcked; }, 3_s));
  const std::string a = b_.remote->name();
  ASSERT_EQ((*kTokens)[a], 0x0A0A0A0Au) << "B took A's token from its start";

  // A second start for the same connection, as if to another own address.
  Worker* other = Worker::create();
  other->setPuncher(b_.puncher)->setBase(kEngine)->as(&b_.me);
  other->setSocket(socket_);
  other->reply();
  const std::vector<u8> forged = hex("04ff000e" "04510004bad00bad" "040000020000");
  inject(other, forged);
  EXPECT_EQ((*kTokens)[a], 0x0A0A0A0Au);
  EXPECT_EQ(other->state(), punch::kAwake);
  // Neither that token nor a start without any restarts B.
  inject(b_.worker, forged);
  EXPECT_EQ(b_.worker->state(), punch::kAcked);
  inject(b_.worker, hex("04ff0000"));
  EXPECT_EQ(b_.worker->state(), punch::kAcked);
  delete other;
}

namespace {
// What the datagrams cost on the wire, with about 32 bytes of bus prefix each.
size_t wireBytes(const MemBus* b) { return b->bytes() + 32 * b->sent.size(); }
}  // namespace

TEST_F(Hostile, AForgedRelayStartGetsBackAtMostFourTimesWhatItSent) {
  pair(0x00, 0x00, kLevelAgent);
  b_.puncher->limitUntilConfirmed();
  b_.forward->mute = true;
  b_.worker->reply();
  const std::vector<u8> techo = hex("0431001c" "0451000451515151" "044200061b597f000009" "044500061b597f000009");
  size_t in = techo.size();
  inject(b_.worker, techo);
  ASSERT_EQ(b_.worker->state(), punch::kTConfirm);
  // TConfirm answers every message; a stranger's 4-byte knocks pay for few.
  for (int i = 0; i < 20; ++i) {
    viaRelay(b_, hex("04050000"));
    in += 4;
  }
  EXPECT_GE(b_.forward->count(punch::TCONFIRM), 1u) << "a start of this size is answered";
  EXPECT_LE(wireBytes(b_.forward), 4 * in);
  EXPECT_LT(b_.forward->count(punch::TCONFIRM), 21u);
  // A peer that has shown itself is answered every time.
  size_t before = b_.forward->count(punch::TCONFIRM);
  b_.puncher->confirm();
  viaRelay(b_, hex("04050000"));
  EXPECT_EQ(b_.forward->count(punch::TCONFIRM), before + 1);
}

TEST_F(Hostile, AForgedStartCannotKeepInformSendingUntilThePeerShowsItself) {
  pair(0x00, 0x00);
  b_.puncher->limitUntilConfirmed();
  b_.forward->mute = b_.direct->mute = true;
  b_.worker->reply();
  const std::vector<u8> init = hex("04ff0018" "0451000451515151" "040000020000" "044200060fa17f000001");
  inject(b_.worker, init);
  ASSERT_EQ(b_.worker->state(), punch::kInform);
  // Inform acts at 0, 0.5 and 1.5 s on its own.
  p2p::test::runFor(1600_ms);
  EXPECT_EQ(b_.direct->count(punch::KNOCK), 3u) << "the state kept acting";
  EXPECT_LE(wireBytes(b_.forward) + wireBytes(b_.direct), 4 * init.size());
  // The peer's SYN from its aim shows it: the answer goes out, credit or not.
  viaDirect(b_, hex("04010000"));
  EXPECT_EQ(b_.worker->state(), punch::kEcho);
  EXPECT_EQ(b_.direct->count(punch::ECHO), 1u);
}

TEST_F(Hostile, ReplayedStartRestartsOnlyWithTheCurrentTokenAndNeverAnEstablishedWorker) {
  pair(0x00, 0x00);
  const std::string name = b_.remote->name();
  // INIT with a token and the peer's NAT type 0x06 (port restricted).
  const std::vector<u8> initOther = hex("04ff000e" "045100040a0b0c0d" "040000020600");
  const std::vector<u8> initCurrent = hex("04ff000e" "0451000401020304" "040000020600");
  struct Case {
    const char* name;
    punch::State in;
    u8 ownNat;  // the own NAT type when the start arrives
    bool current;
    punch::State after;
  } cases[] = {
      {"Echo, another connection's token", punch::kEcho, 0x00, false, punch::kEcho},
      {"Echo, the current token: a new handshake", punch::kEcho, 0x00, true, punch::kInform},
      // The connection sends through an established worker's outcome.
      {"Acked, the current token", punch::kAcked, 0x00, true, punch::kAcked},
      {"Acked, the current token, own NAT dynamic", punch::kAcked, 0x05, true, punch::kAcked},
      {"Confirm, the current token", punch::kConfirm, 0x00, true, punch::kConfirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew(b_, a_);
    b_.direct->mute = b_.forward->mute = true;
    (*kTokens)[name] = 0x01020304;
    kMyself->getInfo().netType = 0x00;
    Worker* w = b_.worker;
    w->setMode(kPassive);
    w->setStage(Worker::kRunning);
    // Three states deep (Inform counts from 1 again).
    w->enter(punch::kAwake);
    w->enter(punch::kInform);
    w->enter(punch::kSyn);
    w->enter(c.in);
    ASSERT_EQ(w->stateDepth(), 3);
    ASSERT_EQ(w->state(), c.in);
    kMyself->getInfo().netType = c.ownNat;
    size_t confirms = b_.forward->count(punch::CONFIRM);
    viaRelay(b_, c.current ? initCurrent : initOther);
    EXPECT_EQ(w->state(), c.after);
    EXPECT_EQ(w->mode(), kPassive);
    EXPECT_NE(w->stage(), Worker::kStopped);
    if (c.in != punch::kEcho) {
      EXPECT_EQ(w->stage(), Worker::kEstablished);
      EXPECT_TRUE(MemBus::alive(b_.outcome));
      EXPECT_EQ(w->outcome(), b_.outcome);
    }
    // Confirm answers the repeated start as any other message.
    if (c.in == punch::kConfirm) {
      EXPECT_EQ(b_.forward->count(punch::CONFIRM), confirms + 1);
    }
  }
  EXPECT_TRUE(b_.reports.errors.empty());
}

TEST_F(Hostile, AnEstablishedWorkerKeepsTheOutcomeTheConnectionAdopted) {
  pair(0x00, 0x00);
  b_.forward->mute = true;
  b_.worker->setMode(kPassive);
  b_.worker->setStage(Worker::kRunning);
  b_.worker->enter(punch::kEcho);
  b_.worker->enter(punch::kAcked);
  ASSERT_EQ(b_.reports.acks, (std::vector<Bus*>{b_.outcome}));
  b_.worker->clearBus();
  EXPECT_TRUE(MemBus::alive(b_.outcome));
  EXPECT_EQ(b_.worker->outcome(), b_.outcome);
  EXPECT_EQ(b_.worker->directBus(), nullptr);
  // An attempt that was not adopted starts afresh.
  renew(a_, b_);
  a_.worker->setStage(Worker::kRunning);
  a_.worker->enter(punch::kSyn);
  a_.worker->clearBus();
  EXPECT_FALSE(MemBus::alive(a_.outcome));
  EXPECT_EQ(a_.worker->outcome(), nullptr);
}

TEST_F(Hostile, StoppedOrIdleWorkersIgnoreEverything) {
  pair(0x00, 0x00);
  std::vector<u8> init{0x04, 0xFF, 0x00, 0x00};
  EXPECT_EQ(inject(b_.worker, init), 0);  // idle: no state yet
  b_.worker->reply();
  b_.worker->error(1, "punch timeout");
  EXPECT_EQ(inject(b_.worker, init), 0);
  EXPECT_EQ(b_.worker->state(), punch::kAwake);
  // The failure of B's only worker was reported once, as the direct paths'
  // and then the whole connection's; a second failure adds nothing.
  using Reported = std::vector<std::pair<int, std::string>>;
  const Reported once{{12, "direct connect failure"}, {13, "connect failure"}};
  EXPECT_EQ(b_.reports.errors, once);
  b_.worker->error(7, "tcp connection close");
  EXPECT_EQ(b_.reports.errors, once);
}

TEST_F(Hostile, StartedWorkersKeepTheirRoleAndTarget) {
  pair(0x00, 0x00);
  a_.worker->dig();
  Character other = character(v4("127.0.0.3", 9), v4("127.0.0.3", 10), 0x00);
  a_.worker->tunnelTo(&other)->as(&other);
  EXPECT_EQ(a_.worker->target()->aim, a_.him.aim);
  EXPECT_EQ(a_.worker->myself()->aim, a_.me.aim);
  EXPECT_EQ(a_.worker->dig(), 0);
  EXPECT_EQ(a_.worker->reply(), 0);
  EXPECT_EQ(a_.worker->mode(), kActive);
  EXPECT_EQ(a_.worker->state(), punch::kInit);
}

// The sprays of an unconfirmed connection pay from its credit like every
// other send: a stranger's start and ATTACK (84 bytes) bought 301 HITs to
// ports of an address it named, again at every resend.
TEST_F(Hostile, AnUnconfirmedConnectionSpraysOnlyWhatItsCreditPays) {
  pair(0x00, 0x00);
  b_.direct->mute = b_.forward->mute = true;
  b_.him = character(v4("127.0.0.1", 4001), v4("127.0.0.9", 7001), 0x06);
  b_.worker->setMode(kPassive);
  b_.worker->setStage(Worker::kRunning);
  b_.puncher->limitUntilConfirmed();
  b_.puncher->earn(84);
  const size_t credit = b_.puncher->credit();
  const size_t hitCost = 4 + 32;  // a bare HIT and what a prefix adds
  ASSERT_GE(credit, 2 * hitCost);
  b_.worker->enter(punch::kCollision);
  p2p::test::runFor(20_ms);
  EXPECT_GE(b_.direct->count(punch::HIT), 2u) << "the credit pays for a few";
  EXPECT_LE(wireBytes(b_.direct), credit);
  EXPECT_LT(b_.puncher->credit(), hitCost) << "the spray stopped when the credit ran out";
}

}  // namespace test
}  // namespace net
}  // namespace p2p
