// The detection chain against the test STUN server on loopback. NATs are
// emulated by the server's answers (a reported mapped IP, a port shift on its
// other IP, refused or dropped change requests); real NATs are in NatTest.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "DetectorFixture.h"
#include "net/Peer.h"
#include "net/stun/ISensor.h"
#include "net/stun/Sensors.h"
#include "support/StunServer.h"

using namespace stuntest;
using p2p::net::stun::AliveSensor;
using testpeer::StunServer;

namespace {

class StunDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = openUdp("127.0.0.1:0");
    local_ = addr("127.0.0.1:" + std::to_string(sock_->port()));
  }
  void TearDown() override {
    run_.reset();
    sock_->decref();
  }
  bool startServer(const std::string& mode = "normal") {
    StunServer::Options o;
    o.mode = mode;
    return server_.start(o);
  }
  DetectorRun& detector(Detector::Mode_e mode, int retries = 0) {
    run_.reset(new DetectorRun(sock_));
    run_->det->setMode(mode);
    run_->det->setRetryTimes(retries);
    run_->det->setServers({addr(server_.primary())});
    return *run_;
  }
  bool finished(double seconds) {
    return loop_.runUntil(
        [this] {
          return run_->saw("success") && (run_->det->sensor() == p2p::net::stun::ALIVE_SENSOR ||
                                          (run_->det->netType() & 64) || run_->saw("error"));
        },
        seconds);
  }

  Loop loop_;
  StunServer server_;
  p2p::net::UdpSocket* sock_ = nullptr;
  Address local_;
  std::unique_ptr<DetectorRun> run_;
};

TEST_F(StunDetector, MappedOnlyLearnsAddressThenKeepsAlive) {
  ASSERT_TRUE(startServer());
  DetectorRun& r = detector(Detector::kMappedOnly);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return server_.requests(server_.ip1(), server_.port1()) >= 2; }, 5));
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(local_, r.mappedAtEvent);
  EXPECT_EQ(local_, r.det->mapAddr());
  EXPECT_EQ(local_, r.det->innerAddr());
  EXPECT_EQ(addr(server_.alternate()), r.det->chgAddr());
  EXPECT_EQ(p2p::net::stun::ALIVE_SENSOR, r.det->sensor());
  EXPECT_GE(r.det->rtt(), 0.01);
  EXPECT_LE(r.det->rtt(), 4.0);
  EXPECT_EQ(0, r.det->netType());
  // Access and the Alive sensor's immediate request, each on a bus of its own.
  loop_.runFor(0.2);
  EXPECT_EQ(2, server_.requests(server_.ip1(), server_.port1()));
  EXPECT_EQ(2, server_.ids(server_.ip1(), server_.port1()));
}

TEST_F(StunDetector, AssignsAddressesAndNatTypeToAPeer) {
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(server_.set("mapped_ip", "203.0.113.9"));
  DetectorRun& r = detector(Detector::kFullTest);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(finished(10)) << r.joined();
  const Address outer = addr("203.0.113.9:" + std::to_string(sock_->port()));
  using p2p::net::Peer;
  std::unique_ptr<Peer> peer(Peer::create());
  r.det->assignAddress(peer.get());
  r.det->assignNetType(peer.get());
  Peer::Information& info = peer->infos()[p2p::net::UDP][p2p::net::kIPv4];
  EXPECT_EQ(addr(server_.primary()), info.agent);
  EXPECT_EQ(outer, info.outer);
  EXPECT_EQ(local_, info.inner);
  EXPECT_EQ(0x20, info.netType);
  ASSERT_EQ(3u, info.characters.size());
  p2p::net::Character* c = peer->characterOf(p2p::net::kLevelOuter, p2p::net::kIPv4, p2p::net::UDP);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(outer, c->aim);
  EXPECT_EQ(0x20, c->netType);
  EXPECT_EQ(local_, peer->characterOf(p2p::net::kLevelInner, p2p::net::kIPv4, p2p::net::UDP)->aim);
  EXPECT_EQ(addr(server_.primary()), peer->characterOf(p2p::net::kLevelAgent, p2p::net::kIPv4, p2p::net::UDP)->aim);
}

// What the full test makes of each emulated NAT.
struct Scenario {
  const char* name;
  const char* mode;
  const char* mappedIp;  // "" = the real source
  int altIpShift;
  int growth;  // how much the shift grows per answer from the other IP
  int netType;
  int step;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class StunClassify : public StunDetector, public ::testing::WithParamInterface<Scenario> {};

TEST_P(StunClassify, FullTest) {
  const Scenario& s = GetParam();
  ASSERT_TRUE(startServer(s.mode));
  if (*s.mappedIp) {
    ASSERT_TRUE(server_.set("mapped_ip", s.mappedIp));
  }
  if (s.altIpShift) {
    ASSERT_TRUE(server_.set("alt_ip_port_shift", std::to_string(s.altIpShift)));
  }
  if (s.growth) {
    ASSERT_TRUE(server_.set("alt_ip_port_growth", std::to_string(s.growth)));
  }
  DetectorRun& r = detector(Detector::kFullTest);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(finished(20)) << r.joined();
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(s.netType, r.det->netType());
  EXPECT_EQ(s.step, r.det->step());
  EXPECT_EQ(p2p::net::stun::ALIVE_SENSOR, r.det->sensor());
  EXPECT_EQ(addr(server_.primary()), Detector::kServer);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, StunClassify,
    ::testing::Values(
        // Access sees mapped == inner, Open is answered from the other address.
        Scenario{"Open", "normal", "", 0, 0, 0x00, 0},
        // Open and Restrict get no answer: filtering by address and port.
        Scenario{"Filtered", "drop-change", "", 0, 0, 0x06, 0},
        // Behind a NAT, the mapping stays for the other IP, Open is answered.
        Scenario{"FullCone", "normal", "203.0.113.9", 0, 0, 0x20, 0},
        // The other IP sees a mapped port 10 higher: symmetric with regular steps.
        Scenario{"SymmetricSteps", "normal", "203.0.113.9", 10, 0, 0x32, 1},
        Scenario{"SymmetricNegativeSteps", "normal", "203.0.113.9", -7, 0, 0x32, 1},
        // Law sees 12 above the first port after a step of 10: 12 - 10 <= 2.
        Scenario{"SymmetricSecondStepWithinTwo", "normal", "203.0.113.9", 10, 2, 0x32, 1},
        // 14 above: irregular, no prediction.
        Scenario{"SymmetricSecondStepBeyondTwo", "normal", "203.0.113.9", 10, 4, 0x30, 0},
        // A server that refuses CHANGE-REQUEST with 0x0111: those answers are
        // no answers, so Open and Restrict time out and Dynamic follows.
        Scenario{"ErrorToChangeRequests", "error-change", "203.0.113.9", 0, 0, 0x26, 0}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// Answers that must not count: the request is retried, then the server is
// taken as silent (one server, three sends).
class StunRejects : public StunDetector, public ::testing::WithParamInterface<const char*> {};

TEST_P(StunRejects, AnswerIsIgnored) {
  ASSERT_TRUE(startServer(GetParam()));
  DetectorRun& r = detector(Detector::kMappedOnly, 3);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 10)) << r.joined();
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(0x40, r.det->netType());
  EXPECT_FALSE(r.det->mapAddr().isValid()) << r.det->mapAddr().toString();
  EXPECT_EQ(3, server_.requests(server_.ip1(), server_.port1()));
  // Retries repeat the transaction id.
  EXPECT_EQ(1, server_.ids(server_.ip1(), server_.port1()));
}

INSTANTIATE_TEST_SUITE_P(Loopback, StunRejects,
                         ::testing::Values("silent", "error", "wrong-address", "forged-length", "truncated"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Twenty bytes complete the request: the chain goes on without a mapping.
TEST_F(StunDetector, AnswerWithoutAttributesCompletes) {
  ASSERT_TRUE(startServer("bare"));
  DetectorRun& r = detector(Detector::kMappedOnly);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.det->sensor() == p2p::net::stun::ALIVE_SENSOR; }, 3)) << r.joined();
  EXPECT_EQ("success", r.joined());
  EXPECT_FALSE(r.det->mapAddr().isValid());
  EXPECT_EQ(0, r.det->netType());
}

TEST_F(StunDetector, SingleSendWhenRetryCountIsOne) {
  ASSERT_TRUE(startServer("silent"));
  DetectorRun& r = detector(Detector::kMappedOnly, 1);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 3));
  EXPECT_EQ(0x40, r.det->netType());
  EXPECT_EQ(1, server_.requests(server_.ip1(), server_.port1()));
}

TEST_F(StunDetector, ChangedAddressNamingTheServerItselfIsIgnored) {
  ASSERT_TRUE(startServer("changed-self"));
  DetectorRun& r = detector(Detector::kFullTest);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("error"); }, 5)) << r.joined();
  // Open cannot ask for another address: the chain ends with an error,
  // after the one "success".
  EXPECT_EQ("mapped,success,error", r.joined());
  EXPECT_EQ(1, r.errcode);
  EXPECT_EQ("address error", r.errmsg);
  EXPECT_FALSE(r.det->chgAddr().isValid());
  EXPECT_EQ(0, server_.requests(server_.ip1(), server_.port1(), "udp", 6));
}

TEST_F(StunDetector, SymmetricTestWithoutAnswerEndsInStunTimeout) {
  ASSERT_TRUE(startServer("silent-other-ip"));
  ASSERT_TRUE(server_.set("mapped_ip", "203.0.113.9"));
  DetectorRun& r = detector(Detector::kFullTest, 3);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("error"); }, 10)) << r.joined();
  EXPECT_EQ("mapped,success,error", r.joined());
  EXPECT_EQ(1, r.errcode);
  EXPECT_EQ("stun timeout", r.errmsg);
  EXPECT_EQ(p2p::net::stun::SYMMETRIC_SENSOR, r.det->sensor());
  EXPECT_EQ(0x20, r.det->netType());
  EXPECT_EQ(3, server_.requests(server_.ip2(), server_.port1()));
}

TEST_F(StunDetector, FallsBackToTheNextServer) {
  ASSERT_TRUE(startServer());
  StunServer dead;
  StunServer::Options o;
  o.mode = "silent";
  ASSERT_TRUE(dead.start(o));
  DetectorRun& r = detector(Detector::kMappedOnly, 2);
  Detector::kServer = Address();
  r.det->setServers({addr(dead.primary()), addr(server_.primary())});
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 10)) << r.joined();
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(local_, r.det->mapAddr());
  EXPECT_EQ(addr(server_.primary()), r.det->stunAddr());
  EXPECT_EQ(2, dead.requests(dead.ip1(), dead.port1()));
  // The thread's preferred server stays the first of the list.
  EXPECT_EQ(addr(dead.primary()), Detector::kServer);
}

TEST_F(StunDetector, RttIsMeasuredFromTheLastSend) {
  ASSERT_TRUE(startServer("silent"));
  DetectorRun& r = detector(Detector::kMappedOnly);
  ASSERT_GE(r.det->start(), 0);
  // Two sends go unanswered (0.5 s and 2 s waits); the third is answered.
  ASSERT_TRUE(loop_.runUntil([&] { return server_.requests(server_.ip1(), server_.port1()) >= 2; }, 5));
  ASSERT_TRUE(server_.mode("normal"));
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("mapped"); }, 5));
  // Counted from the sensor's creation the sample would be 2.5 s, an estimate of 0.5 s.
  EXPECT_LT(r.det->rtt(), 0.1);
}

TEST_F(StunDetector, KeepaliveReportsMovedMappingThenGivesUp) {
  ASSERT_TRUE(startServer());
  DetectorRun& r = detector(Detector::kMappedOnly);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return server_.requests(server_.ip1(), server_.port1()) >= 2; }, 5));
  loop_.runFor(0.1);
  auto* alive = dynamic_cast<AliveSensor*>(r.det->currentSensor());
  ASSERT_NE(nullptr, alive);

  ASSERT_TRUE(server_.set("mapped_ip", "203.0.113.9"));
  const Address moved = addr("203.0.113.9:" + std::to_string(sock_->port()));
  for (int i = 0; i < 2; ++i) {
    alive->keepalive();
    ASSERT_TRUE(loop_.runUntil([&] { return r.det->mapAddr() == moved; }, 3));
    loop_.runFor(0.1);
  }
  EXPECT_EQ("mapped,success,changed", r.joined());

  ASSERT_TRUE(server_.mode("silent"));
  const int before = server_.requests(server_.ip1(), server_.port1());
  alive->keepalive();
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("error"); }, 15));
  EXPECT_EQ("mapped,success,changed,error", r.joined());
  EXPECT_EQ(1, r.errcode);
  EXPECT_EQ("alive stun timeout", r.errmsg);
  EXPECT_EQ(5, server_.requests(server_.ip1(), server_.port1()) - before);
}

// The real period: one request 30 s after the last send, not before.
TEST_F(StunDetector, KeepaliveAfterThirtyQuietSeconds) {
  ASSERT_TRUE(startServer());
  DetectorRun& r = detector(Detector::kMappedOnly);
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return server_.requests(server_.ip1(), server_.port1()) >= 2; }, 5));
  loop_.runFor(28);
  EXPECT_EQ(2, server_.requests(server_.ip1(), server_.port1()));
  ASSERT_TRUE(loop_.runUntil([&] { return server_.requests(server_.ip1(), server_.port1()) >= 3; }, 4));
  loop_.runFor(0.2);
  EXPECT_EQ("mapped,success", r.joined());
}

TEST_F(StunDetector, ResetInsideAHandlerIsSafe) {
  ASSERT_TRUE(startServer());
  DetectorRun& r = detector(Detector::kMappedOnly);
  bool reset = false;
  r.det->on("mapped", [&](Detector* d) {
    d->reset();
    reset = true;
  });
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return reset; }, 5));
  loop_.runFor(0.7);  // one deferred sweep
  EXPECT_EQ(nullptr, r.det->currentSensor());
  EXPECT_FALSE(r.det->gotMapAddr());
}

}  // namespace
