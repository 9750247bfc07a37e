// A passive connection over real loopback sockets: the test plays the peer
// (its direct socket, its agent and ours), the peer's wovp transmission and
// strangers.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../NetLog.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "net/Connection.h"
#include "net/Detector.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/IState.h"
#include "net/punch/Worker.h"
#include "net/tracert/TraceRoute.h"
#include "net/wovp/Transmission.h"
#include "Wire.h"
#include "support/RunLoop.h"
#include "support/StunServer.h"

using namespace p2p;
using namespace p2p::net;

namespace {

using conntest::addr;
using conntest::cat;
using conntest::Endpoint;
using conntest::wire;

class PassiveConnection : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    TraceRoute::setDefaultTarget("127.0.0.1");
    setTraceRouteFactory([]() -> TraceRoute* { return nullptr; });
    option::setCrossStunTurn(false);
    testpeer::StunServer::Options o;
    ASSERT_TRUE(stun_.start(o)) << "test STUN server did not start";
    Detector::kServer = addr(stun_.ip1() + ":" + std::to_string(stun_.port1()));
    ASSERT_EQ(init(), 0);
    kMaster->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(kMaster->prepare(), 0);
    master_ = addr("127.0.0.1:" + std::to_string(kMaster->port()));
    Peer::Information& me = kMyself->infos()[UDP][kIPv4];
    me.agent = ownAgent_.at;
    me.outer = master_;
    me.netType = 0x00;
    kMyself->addCharacter(master_, kLevelOuter, UDP);
    kMyself->addCharacter(ownAgent_.at, kLevelAgent, UDP);
    Peer* p = Peer::create();
    p->infos()[UDP][kIPv4].agent = peerAgent_.at;
    p->infos()[UDP][kIPv4].outer = peer_.at;
    name_ = p->name();
    delete p;
    // What the peer puts in front of every punch message to us: our listen
    // key (kind, FC, our aim) and its own id (protocol, IPv6 flag, agent, outer).
    prefix_ = cat({{0x06, 0xFC}, wire(master_), {0x00, 0x00}, wire(peerAgent_.at), wire(peer_.at)});
  }
  void TearDown() override {
    delete far_;
    destroy();
    Detector::kServer = Address();
    setTraceRouteFactory(nullptr);
    test::AppTest::TearDown();
  }

  // INIT with the token, the peer's NAT type 0x06 (port restricted), its
  // aim, agent and outer address.
  std::vector<uint8_t> startMessage() const {
    std::vector<uint8_t> attrs = cat({{0x04, 0x51, 0x00, 0x04, 0x5A, 0x11, 0x7E, 0x23},
                                      {0x04, 0x00, 0x00, 0x02, 0x06, 0x00},
                                      {0x04, 0x42, 0x00, 0x06}, wire(peer_.at),
                                      {0x04, 0x45, 0x00, 0x06}, wire(peerAgent_.at),
                                      {0x04, 0x44, 0x00, 0x06}, wire(peer_.at)});
    return cat({{0x04, 0xFF, 0x00, static_cast<uint8_t>(attrs.size())}, attrs});
  }

  // Hands what reached the peer's socket to its transmission.
  void pump() {
    for (std::vector<uint8_t> d = peer_.recv(); !d.empty(); d = peer_.recv()) {
      if (d[0] == 0x05) far_->recv(d.data(), d.size());
    }
    evbuffer* in = far_->recvbuf();
    received_ += evbuffer_get_length(in);
    evbuffer_drain(in, evbuffer_get_length(in));
  }
  bool pumpUntil(size_t total, timeval limit = 5_s) {
    return test::runUntil([&] {
      pump();
      return received_ >= total;
    }, limit);
  }
  void write(size_t n) {
    std::string bytes(n, 'v');
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, bytes.data(), bytes.size());
    conn_->transmission()->write(b);
    evbuffer_free(b);
  }

  // The peer's start reaches the listen path; then it proves the direct
  // path (SYN from its aim) and confirms through the agents.
  void establish() {
    std::vector<uint8_t> start = startMessage();
    ASSERT_GT(accept(name_, kMyself->outer(), start.data(), start.size()), 0);
    ASSERT_EQ(kConnections->count(name_), 1u);
    conn_ = (*kConnections)[name_];
    for (const char* e : {"connected", "error", "disconnect"}) {
      conn_->on(e, [this, e](Connection*) { events_.push_back(e); }, &watcher_);
    }
    ASSERT_EQ(conn_->puncher()->workers().size(), 1u);
    worker_ = conn_->puncher()->workers().begin()->second;
    ASSERT_EQ(worker_->state(), punch::kInform);
    peer_.sendTo(master_, cat({prefix_, {0x04, 0x01, 0x00, 0x00}}));
    ASSERT_TRUE(test::runUntil([&] { return worker_->state() == punch::kEcho; }, 2_s));
    ownAgent_.sendTo(master_, cat({prefix_, {0x04, 0x03, 0x00, 0x00}}));
    ASSERT_TRUE(test::runUntil([&] { return worker_->state() == punch::kAcked; }, 2_s));
    ASSERT_EQ(conn_->level(), kLevelOuter);
    ASSERT_NE(conn_->curbus(), nullptr);

    far_ = wovp::Transmission::create();
    far_->setBase(kEngine);
    far_->setSendFunc([this](evbuffer* d) -> int {
      size_t n = evbuffer_get_length(d);
      std::vector<uint8_t> bytes(n);
      evbuffer_copyout(d, bytes.data(), n);
      peer_.sendTo(master_, bytes);
      return static_cast<int>(n);
    });
    far_->prepare();
    far_->recver()->start();
    far_->sender()->start();
  }

  testpeer::StunServer stun_;
  Endpoint peer_, peerAgent_, ownAgent_;
  Address master_;
  std::string name_;
  std::vector<uint8_t> prefix_;
  Connection* conn_ = nullptr;
  punch::Worker* worker_ = nullptr;
  wovp::Transmission* far_ = nullptr;
  size_t received_ = 0;
  Object watcher_;
  std::vector<std::string> events_;
};

class RepeatedStart : public PassiveConnection, public ::testing::WithParamInterface<u8> {};

}  // namespace

// Once the direct path carries the stream, a late copy of the peer's start
// with the connection's token leaves the path and the stream alone.
TEST_P(RepeatedStart, KeepsThePathAndTheStream) {
  establish();
  ASSERT_FALSE(HasFatalFailure());
  write(64 * 1024);
  ASSERT_TRUE(pumpUntil(64 * 1024)) << received_;
  Bus* path = conn_->curbus();
  while (!peerAgent_.recv().empty()) {
  }

  // Our own NAT type is known (or changed) by now; the peer's start comes
  // again, relayed, with the connection's token.
  kMyself->infos()[UDP][kIPv4].netType = GetParam();
  std::vector<uint8_t> again = startMessage();
  ownAgent_.sendTo(master_, cat({prefix_, again}));
  // Long enough for a prediction against the loopback server and its
  // first resends; the stream keeps flowing meanwhile.
  for (int i = 0; i < 4; ++i) {
    write(64 * 1024);
    ASSERT_TRUE(pumpUntil((i + 2) * 64 * 1024)) << received_;
    test::runFor(250_ms);
  }
  EXPECT_EQ(worker_->state(), punch::kAcked);
  EXPECT_EQ(worker_->stage(), punch::Worker::kEstablished);
  EXPECT_EQ(conn_->curbus(), path);
  EXPECT_EQ(conn_->state(), Connection::kConnected);
  EXPECT_TRUE(peerAgent_.recv().empty()) << "the start was answered as a new handshake";
  std::string seen;
  for (auto& e : events_) seen += e + ",";
  EXPECT_EQ(seen, "connected,");
}

// 0x00: full cone; 0x05: dynamic, which would predict from a new socket.
INSTANTIATE_TEST_SUITE_P(OwnNat, RepeatedStart, ::testing::Values(0x00, 0x05));

// Whatever strangers send, the log gets a few lines a second of each kind,
// and never the connection's token.
TEST_F(PassiveConnection, ForgedDatagramsCostAFewLogLinesASecond) {
  NetLog log;
  logger::enable("net");
  establish();
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = NetLog::all().size();
  Endpoint stranger;
  const std::vector<uint8_t> key = cat({{0x06, 0xFC}, wire(master_)});
  const std::vector<std::pair<Endpoint*, std::vector<uint8_t>>> forged = {
      // nobody's prefix
      {&stranger, {0x99, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      // the peer's start, from another address than the peer's
      {&stranger, cat({prefix_, {0x04, 0xFF, 0x00, 0x08, 0x04, 0x51, 0x00, 0x04, 0xBA, 0xD0, 0xBA, 0xD0}})},
      // relayed: another token, a bare message, a foreign attribute, a cut one
      {&ownAgent_, cat({prefix_, {0x04, 0x04, 0x00, 0x08, 0x04, 0x51, 0x00, 0x04, 0xBA, 0xD0, 0xBA, 0xD0}})},
      {&ownAgent_, cat({prefix_, {0x04, 0x23, 0x00, 0x00}})},
      {&ownAgent_, cat({prefix_, {0x04, 0x04, 0x00, 0x05, 0x09, 0x99, 0x00, 0x01, 0x00}})},
      {&ownAgent_, cat({prefix_, {0x04, 0x04, 0x00, 0x06, 0x04, 0x42, 0x00, 0x06, 0x01}})},
      // to the listen bus: too short, and an id that names no peer
      {&stranger, cat({key, {0x00, 0x01}})},
      {&stranger, cat({key, std::vector<uint8_t>(14, 0xEE), {0x04, 0xFF, 0x00, 0x00}})},
  };
  const int rounds = 400;
  for (int i = 0; i < rounds; ++i) {
    for (auto& f : forged) f.first->sendTo(master_, f.second);
    if (i % 50 == 49) test::runFor(5_ms);  // within the socket buffers
  }
  test::runFor(300_ms);
  std::vector<std::string> lines = NetLog::all();
  size_t after = lines.size() - before;
  // Each kind of line at most five times a window (and one count of the left
  // out): far below one line per datagram.
  EXPECT_LT(after, 200u) << "for " << rounds * forged.size() << " datagrams";
  // The next window's first lines tell how many were left out.
  test::runFor(1100_ms);
  for (auto& f : forged) f.first->sendTo(master_, f.second);
  test::runFor(50_ms);
  EXPECT_GT(NetLog::count("lines like the next left out"), 0u);
  // The stranger's messages changed nothing.
  EXPECT_EQ(worker_->state(), punch::kAcked);
  EXPECT_EQ(conn_->state(), Connection::kConnected);
  // The token (5a117e23) is masked wherever a message is logged.
  for (const std::string& l : lines) EXPECT_EQ(l.find("5a117e23"), std::string::npos) << l;
  EXPECT_GT(NetLog::count("0451000" "4xxxxxxxx"), 0u);
}
