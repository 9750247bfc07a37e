// Network module init and destroy on one application thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "../NetLog.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"
#include "support/RunLoop.h"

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
  EXPECT_NE(kStat, nullptr);
  EXPECT_NE(kConnections, nullptr);
  EXPECT_NE(kMonitors, nullptr);
  EXPECT_NE(kWaitBuses, nullptr);
  EXPECT_NE(kTokens, nullptr);
  ASSERT_NE(kMaster, nullptr);
  EXPECT_EQ(kMaster->refs(), 1u);
  EXPECT_EQ(kMaster->fd(), -1) << "the master socket opens only with detection";
  ASSERT_NE(kMyself, nullptr);
  EXPECT_TRUE(kMyself->name().empty());
  EXPECT_NE(kTracert, nullptr);
  EXPECT_TRUE(kMyself->isCallable("punch"));
  destroy();
  EXPECT_EQ(kStat, nullptr);
  EXPECT_EQ(kConnections, nullptr);
  EXPECT_EQ(kMonitors, nullptr);
  EXPECT_EQ(kWaitBuses, nullptr);
  EXPECT_EQ(kTokens, nullptr);
  EXPECT_EQ(kMaster, nullptr);
  EXPECT_EQ(kMyself, nullptr);
  EXPECT_EQ(kTracert, nullptr);
  EXPECT_EQ(kListener, nullptr);
  // A thread may run the module again after a destroy.
  ASSERT_EQ(init(), 0);
  destroy();
}

TEST_F(NetModule, OnConnectSetsTheListenerUntilDestroy) {
  ASSERT_EQ(init(), 0);
  int tag = 0;
  auto fn = [](Connection*, void*) {};
  onConnect(fn, &tag);
  EXPECT_EQ(kListener, static_cast<ConnectionListener>(fn));
  EXPECT_EQ(kListenerArg, &tag);
  destroy();
  EXPECT_EQ(kListener, nullptr);
  EXPECT_EQ(kListenerArg, nullptr);
}

TEST_F(NetModule, TraceRouteCompletionRecordsTheDepthOnTheOwnPeer) {
  ASSERT_EQ(init(), 0);
  ASSERT_NE(kTracert, nullptr);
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
  EXPECT_EQ(kDepth, 2);
  EXPECT_EQ(kMyself->depth(), kTracert->depth());
  EXPECT_EQ(kMyself->depth(), 2);
  destroy();
  EXPECT_EQ(kDepth, 0);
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
    EXPECT_EQ(kMaster, nullptr);
    delete app;
  };
  Socket* a = nullptr;
  Socket* b = nullptr;
  std::thread ta(body, &a), tb(body, &b);
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  EXPECT_EQ(kMaster, nullptr) << "the test thread has no module of its own";
}
