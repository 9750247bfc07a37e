// Network module init and destroy on one application thread.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "../NetLog.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/defer.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"
#include "support/RunLoop.h"
#include "support/StunServer.h"

using namespace p2p;
using namespace p2p::net;

namespace {

// Probes leave through a UDP socket to loopback, so no ICMP rights are needed;
// the test answers as the routers would.
class FakeTrace : public ICMPTraceRoute {
 public:
  P2P_CREATE(FakeTrace)
  int createSocket() override { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
};

Address addrOf(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// IPv4 header and an ICMP time-exceeded quoting our echo probe with id.
std::vector<uint8_t> timeExceeded(uint16_t id) {
  std::vector<uint8_t> v(20 + 8 + 20 + 8, 0);
  v[0] = 0x45;
  v[9] = 1;
  v[20] = 11;
  v[28] = 0x45;
  v[28 + 9] = 1;
  v[48] = 8;
  v[48 + 4] = static_cast<uint8_t>(id >> 8);
  v[48 + 5] = static_cast<uint8_t>(id);
  return v;
}

// The target's echo reply to our probe with id.
std::vector<uint8_t> echoReply(uint16_t id) {
  std::vector<uint8_t> v(20 + 64, 0);
  v[0] = 0x45;
  v[9] = 1;
  v[24] = static_cast<uint8_t>(id >> 8);
  v[25] = static_cast<uint8_t>(id);
  return v;
}

// A trace-route that cannot even open its socket.
class DeadTrace : public ICMPTraceRoute {
 public:
  P2P_CREATE(DeadTrace)
  int createSocket() override { return -1; }
};

TraceRoute* fakeTrace() {
  TraceRoute* t = FakeTrace::create();
  Address a;
  a.parseFrom("127.0.0.1:9");
  t->setTarget(a);
  return t;
}

class NetModule : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    TraceRoute::setDefaultTarget("127.0.0.1");
    setTraceRouteFactory(fakeTrace);
  }
  void TearDown() override {
    if (kMaster) destroy();  // after a failed assertion
    setTraceRouteFactory(nullptr);
    test::AppTest::TearDown();
  }
};

}  // namespace

TEST_F(NetModule, InitCreatesTheThreadStateAndDestroyClearsIt) {
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(kStat != nullptr);
  EXPECT_TRUE(kConnections != nullptr);
  EXPECT_TRUE(kMonitors != nullptr);
  EXPECT_TRUE(kWaitBuses != nullptr);
  EXPECT_TRUE(kTokens != nullptr);
  ASSERT_TRUE(kMaster != nullptr);
  EXPECT_EQ(kMaster->refs(), 1u);
  EXPECT_EQ(kMaster->fd(), -1) << "the master socket opens only with detection";
  ASSERT_TRUE(kMyself != nullptr);
  EXPECT_TRUE(kMyself->name().empty());
  EXPECT_TRUE(kTracert != nullptr);
  EXPECT_TRUE(kMyself->isCallable("punch"));
  destroy();
  EXPECT_TRUE(kStat == nullptr);
  EXPECT_TRUE(kConnections == nullptr);
  EXPECT_TRUE(kMonitors == nullptr);
  EXPECT_TRUE(kWaitBuses == nullptr);
  EXPECT_TRUE(kTokens == nullptr);
  EXPECT_TRUE(kMaster == nullptr);
  EXPECT_TRUE(kMyself == nullptr);
  EXPECT_TRUE(kTracert == nullptr);
  EXPECT_TRUE(kListener == nullptr);
  // A thread may run the module again after a destroy.
  ASSERT_EQ(init(), 0);
  destroy();
}

TEST_F(NetModule, OnConnectSetsTheListenerUntilDestroy) {
  ASSERT_EQ(init(), 0);
  int tag = 0;
  auto fn = [](Connection*, void*) {};
  onConnect(fn, &tag);
  EXPECT_TRUE(kListener == static_cast<ConnectionListener>(fn));
  EXPECT_TRUE(kListenerArg == &tag);
  destroy();
  EXPECT_TRUE(kListener == nullptr);
  EXPECT_TRUE(kListenerArg == nullptr);
}

TEST_F(NetModule, TraceRouteCompletionRecordsTheDepthOnTheOwnPeer) {
  ASSERT_EQ(init(), 0);
  ASSERT_TRUE(kTracert != nullptr);
  EXPECT_EQ(kMyself->depth(), 255);
  bool detected = false;
  Object owner;
  kMyself->on("gateways_detected", [&](Peer*) { detected = true; }, &owner);
  // A private router at TTL 1, then the target's echo at TTL 2: the answers
  // are fed as the trace-route would read them from its socket.
  Address router, target;
  ASSERT_EQ(router.parseFrom("10.0.0.1:0"), 0);
  ASSERT_EQ(target.parseFrom("127.0.0.1:0"), 0);
  test::runFor(20_ms);
  auto* trace = static_cast<FakeTrace*>(kTracert);
  std::vector<uint8_t> wrongId = timeExceeded(static_cast<uint16_t>(trace->id() + 1));
  trace->onRecv(router, wrongId.data(), wrongId.size());
  EXPECT_TRUE(kMyself->gateways().empty()) << "an answer to somebody else's probe";
  std::vector<uint8_t> hop = timeExceeded(trace->id());
  trace->onRecv(router, hop.data(), hop.size());
  ASSERT_EQ(kMyself->gateways().size(), 1u);
  EXPECT_EQ(kMyself->gateways()[0].toString(), router.toString());
  EXPECT_FALSE(detected);
  std::vector<uint8_t> echo = echoReply(trace->id());
  trace->onRecv(target, echo.data(), echo.size());
  EXPECT_TRUE(detected);
  EXPECT_TRUE(kDepth == 2) << kDepth;
  EXPECT_EQ(kMyself->depth(), kTracert->depth());
  EXPECT_EQ(kMyself->depth(), 2);
  destroy();
  EXPECT_TRUE(kDepth == 0) << kDepth;
}

TEST_F(NetModule, ATraceRouteThatFailsBeforeItsFirstProbeLeavesTheDepthUnknown) {
  // The one case where the TTL reached and the trace's depth differ: no
  // probe left, so kDepth is 0, but a knock TTL of 1 would end at the own
  // router; the own depth stays unknown and knocks fall back to TTL 5.
  setTraceRouteFactory([]() -> TraceRoute* { return DeadTrace::create(); });
  ASSERT_EQ(init(), 0);
  ASSERT_TRUE(kTracert != nullptr);
  EXPECT_TRUE(kTracert->finished());
  EXPECT_TRUE(kDepth == 0) << kDepth;
  EXPECT_EQ(kMyself->depth(), TraceRoute::kUnknownDepth);
  destroy();
}

TEST_F(NetModule, ThreadsRunIndependentModules) {
  auto body = [](Socket** master) {
    SyncApplication* app = SyncApplication::create();
    ASSERT_NE(app, nullptr);
    setTraceRouteFactory(fakeTrace);
    ASSERT_EQ(init(), 0);
    *master = kMaster;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    destroy();
    EXPECT_TRUE(kMaster == nullptr);
    delete app;
  };
  Socket* a = nullptr;
  Socket* b = nullptr;
  std::thread ta(body, &a), tb(body, &b);
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  EXPECT_TRUE(kMaster == nullptr) << "the test thread has no module of its own";
}

TEST_F(NetModule, DetectionMakesTheOwnPeerReadyWithItsListenBuses) {
  testpeer::StunServer server;
  ASSERT_TRUE(server.start({}));
  ASSERT_EQ(init(), 0);
  kMaster->bind(addrOf("127.0.0.1:0"));
  std::vector<std::string> seen;
  Object owner;
  for (const char* e : {"ready", "punch", "error", "changed"})
    kMyself->on(e, [&seen, e](Peer*) { seen.push_back(e); }, &owner);
  ASSERT_EQ(detectWith({addrOf(server.primary())}), 0);
  EXPECT_GE(kMaster->fd(), 0);
  ASSERT_TRUE(test::runUntil([&] { return seen.size() >= 2; }, 10_s));
  ASSERT_NE(std::find(seen.begin(), seen.end(), "ready"), seen.end());
  ASSERT_NE(std::find(seen.begin(), seen.end(), "punch"), seen.end());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0);
  EXPECT_FALSE(kMyself->name().empty());
  EXPECT_TRUE(Peer::isValidName(kMyself->name()));
  EXPECT_EQ(kMyself->agent().toString(), server.primary());
  EXPECT_EQ(kMyself->outer().toString(), "127.0.0.1:" + std::to_string(kMaster->port()));
  EXPECT_NE(kMyself->netType(), 0x80) << "the NAT type is known";
  // Agent and outer; the inner address is the outer one on loopback.
  EXPECT_EQ(kMonitors->size(), 2u);
  test::runFor(600_ms);  // the sweep takes the NAT detector
  EXPECT_TRUE(kDetectorNat == nullptr);
  destroy();
  EXPECT_TRUE(kDetector == nullptr);
}

TEST_F(NetModule, SilentServerStillEndsTheDetection) {
  testpeer::StunServer server;
  testpeer::StunServer::Options o;
  o.mode = "silent";
  ASSERT_TRUE(server.start(o));
  ASSERT_EQ(init(), 0);
  kMaster->bind(addrOf("127.0.0.1:0"));
  ASSERT_EQ(detectWith({addrOf(server.primary())}), 0);
  test::runFor(50_ms);
  destroy();  // detectors still waiting are torn down with the module
  EXPECT_TRUE(kMaster == nullptr);
}

namespace {
// A well-formed peer name for an agent and an outer address.
std::string nameOf(const std::string& agent, const std::string& outer) {
  Peer* p = Peer::create();
  p->infos()[UDP][kIPv4].agent = addrOf(agent);
  p->infos()[UDP][kIPv4].outer = addrOf(outer);
  std::string n = p->name();
  delete p;
  return n;
}
}  // namespace

TEST_F(NetModule, ConnectFindsOrCreatesOneConnectionPerName) {
  ASSERT_EQ(init(), 0);
  kMaster->bind(addrOf("127.0.0.1:0"));
  ASSERT_EQ(kMaster->prepare(), 0);
  const std::string remote = nameOf("127.0.0.5:7000", "127.0.0.6:5000");
  ASSERT_TRUE(Peer::isValidName(remote));
  EXPECT_TRUE(connect(remote) == nullptr) << "the own name is not known yet";
  kMyself->infos()[UDP][kIPv4].agent = addrOf("127.0.0.3:7000");
  kMyself->infos()[UDP][kIPv4].outer = addrOf("127.0.0.4:5000");
  ASSERT_FALSE(kMyself->name().empty());
  for (const char* bad : {"", "not a name", "!!!!!!!!!!!!!!!!!!!"}) EXPECT_TRUE(connect(bad) == nullptr) << bad;
  Connection* c = connect(remote);
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(connect(remote) == c);
  EXPECT_EQ(kConnections->size(), 1u);
  EXPECT_EQ(kStat->connections, 1u);
  EXPECT_EQ(kTokens->count(remote), 1u);
  bool heard = false;
  Object owner;
  c->on("disconnect", [&](Connection*) { heard = true; }, &owner);
  destroy();  // live connections go without the module's handlers
  // The connection still told its other listeners it went; the module's own
  // "terminate" handler, had it stayed, would have queued the deleted
  // connection for a second deletion.
  EXPECT_TRUE(heard);
  EXPECT_TRUE(p2p::defer::dieobjs == nullptr || p2p::defer::dieobjs->empty());
  EXPECT_TRUE(kConnections == nullptr);
}

TEST_F(NetModule, HostileHandshakesAreDropped) {
  ASSERT_EQ(init(), 0);
  kMaster->bind(addrOf("127.0.0.1:0"));
  ASSERT_EQ(kMaster->prepare(), 0);
  Address aim = addrOf("127.0.0.1:9");
  const uint8_t junk[] = {0x04, 0xFF, 0x00};
  EXPECT_EQ(accept("not a name", aim, junk, sizeof junk), 0);
  EXPECT_EQ(accept("", aim, nullptr, 0), 0);
  EXPECT_TRUE(kConnections->empty());
  destroy();
}

namespace {
// The module with an open master socket and own outer and agent endpoints.
void initWithOwnAddresses() {
  ASSERT_EQ(init(), 0);
  kMaster->bind(addrOf("127.0.0.1:0"));
  ASSERT_EQ(kMaster->prepare(), 0);
  Peer::Information& me = kMyself->infos()[UDP][kIPv4];
  me.agent = addrOf("127.0.0.3:7000");
  me.outer = addrOf("127.0.0.4:5000");
  kMyself->addCharacter(me.outer, kLevelOuter, UDP);
  kMyself->addCharacter(me.agent, kLevelAgent, UDP);
}

// A start message with nothing but a token.
std::vector<uint8_t> initWithToken(uint8_t t) { return {0x04, 0xFF, 0x00, 0x08, 0x04, 0x51, 0x00, 0x04, 0, 0, 0, t}; }
}  // namespace

TEST_F(NetModule, PassiveStartsAreCappedAndTheirTokensGoWithThem) {
  initWithOwnAddresses();
  Connection::setMaxUnconfirmed(3);
  NetLog log;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back(nameOf("127.0.0.5:7000", "127.0.0.6:" + std::to_string(5000 + i)));
    auto init = initWithToken(static_cast<uint8_t>(i + 1));
    accept(names.back(), kMyself->outer(), init.data(), init.size());
  }
  EXPECT_EQ(kConnections->size(), 3u);
  EXPECT_EQ(kTokens->size(), 3u);
  EXPECT_EQ(NetLog::count("refuse connection from"), 1u) << "one line per second, not per start";
  // A connection whose peer showed itself no longer counts.
  (*kConnections)[names[0]]->puncher()->confirm();
  auto init = initWithToken(9);
  accept(names[3], kMyself->outer(), init.data(), init.size());
  EXPECT_EQ(kConnections->count(names[3]), 1u);
  // The starts come to nothing: the connections end, their tokens with them.
  std::vector<Connection*> all;
  for (auto& kv : *kConnections) all.push_back(kv.second);
  for (Connection* c : all) c->error(13, "connect failure");
  defer::process();
  EXPECT_TRUE(kConnections->empty());
  EXPECT_TRUE(kTokens->empty());
  Connection::setMaxUnconfirmed(32);
  destroy();
}

TEST_F(NetModule, NoSecureRandomnessNoConnection) {
  initWithOwnAddresses();
  Connection::setRandomSource([](void*, size_t, unsigned) -> ssize_t {
    errno = EIO;
    return -1;
  });
  const std::string remote = nameOf("127.0.0.5:7000", "127.0.0.6:5000");
  EXPECT_TRUE(connect(remote) == nullptr);
  auto init = initWithToken(1);
  EXPECT_EQ(accept(remote, kMyself->outer(), init.data(), init.size()), 0);
  EXPECT_TRUE(kConnections->empty());
  EXPECT_TRUE(kTokens->empty());
  Connection::setRandomSource(nullptr);
  ASSERT_TRUE(connect(remote) != nullptr);
  EXPECT_EQ(kTokens->count(remote), 1u);
  destroy();
}
