// Malformed, foreign and replayed messages change nothing.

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
  inject(a_.worker, {0x04, 0x02, 0x00, 0x00});
  EXPECT_EQ(a_.worker->state(), punch::kConfirm);
}

TEST_F(Hostile, AForeignAttributeAfterATokenKeepsTheToken) {
  inSyn();
  inject(a_.worker, {0x04, 0x02, 0x00, 0x0D, 0x04, 0x51, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x09, 0x99, 0x00, 0x01, 0x00});
  EXPECT_EQ(a_.worker->token(), 0xDEADBEEFu);
  EXPECT_EQ(a_.worker->state(), punch::kSyn);
}

TEST_F(Hostile, ReplayedStartRestartsOnlyWithTheCurrentToken) {
  pair(0x00, 0x00);
  b_.worker->reply();
  a_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil([&] { return b_.worker->state() == punch::kAcked; }, 3_s));
  // B is three states deep (Awake, Inform, Echo, Acked) and knows A's token.
  std::string name = b_.remote->name();
  (*kTokens)[name] = 0x01020304;
  std::vector<u8> init{0x04, 0xFF, 0x00, 0x08, 0x04, 0x51, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D};
  inject(b_.worker, init);
  EXPECT_EQ(b_.worker->state(), punch::kAcked);
  EXPECT_EQ(b_.worker->mode(), kPassive);
  init[8] = 0x01, init[9] = 0x02, init[10] = 0x03, init[11] = 0x04;
  inject(b_.worker, init);
  // A new handshake from the same peer: B answers it afresh.
  EXPECT_EQ(b_.worker->state(), punch::kInform);
}

TEST_F(Hostile, StoppedOrIdleWorkersIgnoreEverything) {
  pair(0x00, 0x00);
  std::vector<u8> init{0x04, 0xFF, 0x00, 0x00};
  EXPECT_EQ(inject(b_.worker, init), 0);  // idle: no state yet
  b_.worker->reply();
  b_.worker->error(1, "punch timeout");
  EXPECT_EQ(inject(b_.worker, init), 0);
  EXPECT_EQ(b_.worker->state(), punch::kAwake);
  // A second failure is not reported again.
  size_t reported = b_.reports.errors.size();
  b_.worker->error(7, "tcp connection close");
  EXPECT_EQ(b_.reports.errors.size(), reported);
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

}  // namespace test
}  // namespace net
}  // namespace p2p
