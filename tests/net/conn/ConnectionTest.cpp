// Peer connection: the best-path rule, states and events, retired paths.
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
#include "net/Connection.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/tracert/TraceRoute.h"
#include "net/wovp/Transmission.h"
#include "Wire.h"
#include "support/RunLoop.h"

using namespace p2p;
using namespace p2p::net;

namespace {

using conntest::addr;
using conntest::cat;
using conntest::Endpoint;
using conntest::wire;

// Each test gets an initialised module, a master socket on loopback and a prepared connection
// whose events are recorded in order. Buses are made by the test and handed to synAck with a
// level, which stands for a handshake that completed on that path.
class Conn : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    TraceRoute::setDefaultTarget("127.0.0.1");
    // The factory yields null, so no trace route object comes into play during these tests.
    setTraceRouteFactory([]() -> TraceRoute* { return nullptr; });
    ASSERT_EQ(init(), 0);
    kMaster->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(kMaster->prepare(), 0);
    master_ = kMaster->address();
    // The master was bound to port 0, so its address is rebuilt here with the port it really got.
    master_ = addr("127.0.0.1:" + std::to_string(kMaster->port()));
    c_ = Connection::create();
    // Any well-formed name: agent and outer endpoints on loopback.
    Peer* p = Peer::create();
    p->infos()[UDP][kIPv4].agent = addr("127.0.0.3:7000");
    p->infos()[UDP][kIPv4].outer = addr("127.0.0.4:5000");
    name_ = p->name();
    // Only the name is needed; the connection has a peer object of its own that takes it over.
    delete p;
    c_->peer()->setName(name_);
    c_->prepare();
    for (const char* e : {"contacted", "connected", "error", "complete", "disconnect", "terminate"}) {
      // e points to a string literal, so the captured pointer stays valid for as long as the
      // handler does.
      c_->on(e, [this, e](Connection*) { events_.push_back(e); }, &watcher_);
    }
  }
  void TearDown() override {
    // The connection goes first because it refers to the buses, then the buses go because they use
    // the master socket, and destroy comes last.
    delete c_;
    for (Bus* b : owned_) delete b;
    destroy();
    setTraceRouteFactory(nullptr);
    test::AppTest::TearDown();
  }
  Bus* direct(const Address& to) {
    Bus* b = new WOVPBus(kMaster, to);
    // The test keeps ownership of each bus; the connection only uses it and TearDown deletes it.
    owned_.push_back(b);
    return b;
  }
  // The transmission has spoken on the path, so a local reset retires it.
  void sendSome() {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, "hello", 5);
    c_->transmission()->write(b);
    evbuffer_free(b);
    test::runFor(20_ms);
  }
  std::string joined() const {
    std::string s;
    for (auto& e : events_) s += (s.empty() ? "" : ",") + e;
    return s;
  }

  Connection* c_ = nullptr;
  Object watcher_;
  std::vector<std::string> events_;
  std::vector<Bus*> owned_;
  std::string name_;
  Address master_;
};

}  // namespace

TEST_F(Conn, PrepareDrawsATokenForThePeer) {
  ASSERT_FALSE(name_.empty());
  ASSERT_EQ(kTokens->count(name_), 1u);
  EXPECT_EQ(c_->state(), Connection::kNew);
  // The starting level lies above every level used in these tests, so the first path offered is
  // always taken.
  EXPECT_EQ(c_->level(), 64);
  EXPECT_EQ(c_->curbus(), nullptr);
  EXPECT_EQ(c_->puncher()->connection(), c_);
  EXPECT_EQ(c_->puncher()->remote(), c_->peer());
  EXPECT_EQ(c_->puncher()->local(), kMyself);
}

TEST_F(Conn, LowestLevelCarriesTheTransmission) {
  struct Case {
    std::vector<int> levels;
    int finalLevel;
    size_t finalBus;  // index into the handshaken buses
    const char* events;
    int state;
  };
  // The level starts at 64, and a path takes over when its level is not higher than the current
  // one. With 63, 62, 0 each step wins and the third bus remains; with 0, 62 the first one stays;
  // with 62, 62 the later one replaces its equal. Level 63 alone gives only contacted, while 62 or
  // lower gives connected.
  const std::vector<Case> cases = {
      {{63, 62, 0}, 0, 2, "contacted,connected", Connection::kConnected},
      {{0, 62}, 0, 0, "contacted,connected", Connection::kConnected},
      {{62, 62}, 62, 1, "contacted,connected", Connection::kConnected},
      {{63}, 63, 0, "contacted", Connection::kContacted},
      {{63, 63}, 63, 1, "contacted", Connection::kContacted},
  };
  // The port keeps rising across the cases because earlier buses live until TearDown, and each
  // path needs a remote address of its own.
  int port = 41000;
  for (const Case& k : cases) {
    // Each case starts from a fresh connection; the last one is left in c_ for TearDown to delete.
    delete c_;
    events_.clear();
    c_ = Connection::create();
    c_->peer()->setName(name_);
    c_->prepare();
    for (const char* e : {"contacted", "connected"}) {
      c_->on(e, [this, e](Connection*) { events_.push_back(e); }, &watcher_);
    }
    std::vector<Bus*> buses;
    for (int level : k.levels) {
      buses.push_back(direct(addr("127.0.0.1:" + std::to_string(port++))));
      c_->synAck(buses.back(), static_cast<u8>(level));
      ASSERT_NE(c_->curbus(), nullptr);
    }
    EXPECT_EQ(c_->level(), k.finalLevel);
    EXPECT_EQ(c_->curbus(), buses[k.finalBus]);
    EXPECT_TRUE(c_->socket() == kMaster);
    EXPECT_EQ(joined(), k.events);
    EXPECT_EQ(c_->state(), k.state);
    // A path that loses stays in the list, so buses() holds every path offered and not just the
    // current one.
    EXPECT_EQ(c_->buses().size(), buses.size());
  }
}

TEST_F(Conn, DirectFailureKeepsItsStateWhenTheRelayArrives) {
  c_->error(12, "direct connect failure");
  EXPECT_EQ(c_->state(), Connection::kDirectFailed);
  c_->synAck(direct(addr("127.0.0.1:41100")), 63);
  EXPECT_EQ(c_->state(), Connection::kDirectFailed);
  EXPECT_EQ(joined(), "error") << "no contacted or connected after a direct failure";
  // The relay path is still put to use although the state does not change and no event is raised.
  EXPECT_EQ(c_->level(), 63);
}

TEST_F(Conn, ADirectPathAfterTheDirectFailureConnects) {
  // The first direct attempts ran before the own NAT type was known and failed.
  c_->synAck(direct(addr("127.0.0.1:41101")), 63);
  c_->error(12, "direct connect failure");
  c_->synAck(direct(addr("127.0.0.1:41102")), 62);
  EXPECT_EQ(c_->state(), Connection::kConnected);
  // Error 12 rules out neither path: a level of 62 still replaces 63 and moves the state on to
  // connected.
  EXPECT_EQ(c_->level(), 62);
  EXPECT_EQ(joined(), "contacted,error,connected");
}

TEST_F(Conn, ConnectFailureEndsTheConnectionInOrder) {
  // Unlike 12, code 13 is final: the error is reported first and the closing events follow in a
  // fixed order.
  c_->error(13, "connect failure");
  EXPECT_EQ(c_->state(), Connection::kUnusable);
  EXPECT_EQ(joined(), "error,complete,disconnect,terminate");
  EXPECT_EQ(c_->errcode(), 13);
  EXPECT_EQ(c_->errmsg(), "connect failure");
}

TEST_F(Conn, TransmissionErrorsBecomeConnectionErrors) {
  struct Case {
    int code;
    bool passed;
  };
  for (Case k : {Case{2, false}, Case{6, true}, Case{7, true}, Case{10, true}, Case{3, false}}) {
    events_.clear();
    // The qualified call raises the error through the Observable base, as if the transmission had
    // reported it. Codes 6, 7 and 10 have to reach the connection as a lone error event, while 2
    // and 3 must not.
    c_->transmission()->Observable::error(k.code, "x");
    EXPECT_EQ(joined() == "error", k.passed) << k.code << ": " << joined();
  }
}

TEST_F(Conn, LocalResetRetiresThePathsAsWaitBuses) {
  Endpoint peer;
  // Shortened to 200 ms so the test can wait for the expiry. The setting is static and would carry
  // over into later tests, so the last line puts five seconds back.
  WaitBus::setExpiry({0, 200000});
  Bus* path = direct(peer.at);
  c_->synAck(path, 62);
  ASSERT_EQ(c_->buses().size(), 1u);
  ASSERT_EQ(kTokens->count(name_), 1u);
  sendSome();
  c_->reset();
  EXPECT_EQ(joined(), "contacted,connected,error,complete,disconnect,terminate");
  // The one path turned into one wait bus, which now answers on the old address while the
  // connection's own list is empty.
  ASSERT_EQ(kWaitBuses->size(), 1u);
  EXPECT_TRUE(c_->buses().empty());
  test::runFor(20_ms);
  // Packets from before this point have to be read away, or one of them would be taken for the
  // answer checked below.
  while (!peer.recv().empty()) {
  }  // data and the transmission's own RESET
  // Whatever the peer still sends on the old path is answered with RESET.
  peer.sendTo(master_, {0x05, 0x01, 0x02, 0x03, 0x04});
  std::vector<uint8_t> answer;
  ASSERT_TRUE(test::runUntil([&] {
    // The first datagram is kept; without the check a later, empty read would overwrite it.
    if (answer.empty()) answer = peer.recv();
    return !answer.empty();
  }));
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x05, 0x04, 0x00, 0x04}));
  ASSERT_TRUE(test::runUntil([] { return kWaitBuses->empty(); }, 2_s));
  // The expiring wait bus removes the peer's token because it is still the one the retired
  // connection used.
  EXPECT_EQ(kTokens->count(name_), 0u) << "no newer connection drew a token";
  WaitBus::setExpiry({5, 0});
}

TEST_F(Conn, AWaitBusKeepsANewerToken) {
  Endpoint peer;
  Bus* path = direct(peer.at);
  c_->synAck(path, 62);
  sendSome();
  c_->reset();
  ASSERT_EQ(kWaitBuses->size(), 1u);
  (*kTokens)[name_] = 0x12345678;  // a newer connection to the same peer
  // Copied out of the set first, because deleting the bus also removes its entry from kWaitBuses.
  Bus* w = *kWaitBuses->begin();
  delete w;
  EXPECT_TRUE(kWaitBuses->empty());
  // The stored token no longer matches the one the wait bus knew, so it is left for the connection
  // that drew it.
  EXPECT_EQ(kTokens->count(name_), 1u);
}

TEST_F(Conn, ARetiredRelayPathAnswersWhatTheOwnAgentRelays) {
  // Relay path through two agents (cross option off): datagrams come from
  // the own agent to the master socket, answers go to the peer's agent.
  option::setCrossStunTurn(false);
  Endpoint ownAgent, peerAgent;
  Character me, him;
  me.aim = me.agent = ownAgent.at;
  me.outer = master_;
  me.level = him.level = kLevelAgent;
  him.aim = him.agent = peerAgent.at;
  him.outer = addr("127.0.0.11:5000");
  auto* relay = new TURNBus(kMaster, &me, &him);
  owned_.push_back(relay);
  // The direct path, on a socket of its own, carries the transmission.
  UdpSocket* second = UdpSocket::create();
  second->bind(addr("127.0.0.1:0"));
  ASSERT_EQ(second->prepare(), 0);
  second->incref();
  Endpoint peer;
  Bus* path = new WOVPBus(second, peer.at);
  owned_.push_back(path);
  c_->synAck(relay, 63);
  c_->synAck(path, 62);
  // Level 62 beats the relay's 63, so the transmission moves to the second socket while the relay
  // path stays behind on the master.
  ASSERT_EQ(c_->socket(), second);
  sendSome();
  c_->reset();
  // Both paths are retired, including the relay that was not carrying the transmission at the time
  // of the reset.
  ASSERT_EQ(kWaitBuses->size(), 2u);
  // kind, FB, the peer's agent and outer: the relay bus's feature.
  ownAgent.sendTo(master_, cat({{0x06, 0xFB}, wire(peerAgent.at), wire(him.outer), {0x05, 0x01, 0x02, 0x03}}));
  std::vector<uint8_t> answer;
  ASSERT_TRUE(test::runUntil([&] {
    if (answer.empty()) answer = peerAgent.recv();
    return !answer.empty();
  }, 2_s)) << "no RESET through the peer's agent";
  // kind, FB, the peer's outer, own agent and outer: the relay header.
  EXPECT_EQ(answer, cat({{0x06, 0xFB}, wire(him.outer), wire(ownAgent.at), wire(master_), {0x05, 0x04, 0x00, 0x04}}));
  // Each wait bus has to stay on the socket of the path it replaced, or its answer would leave
  // from a port the other side does not know.
  for (Bus* b : *kWaitBuses) EXPECT_TRUE(b->socket() == (b->addr() == peer.at ? second : kMaster));
  second->decref();  // the buses on it hold their own references
}

TEST_F(Conn, AnAcceptedConnectionCountsAsConfirmedOnceThePeersDataArrives) {
  c_->limitUntilConfirmed();
  c_->puncher()->earn(100);  // what the peer's handshake messages paid in
  Endpoint peer;
  c_->synAck(direct(peer.at), 62);
  EXPECT_FALSE(c_->confirmed()) << "a completed handshake alone is no proof";
  // The peer's data: our own first datagram, reflected.
  sendSome();
  std::vector<uint8_t> data = peer.recv();
  ASSERT_GE(data.size(), 2u);
  ASSERT_EQ(data[0], 0x05);
  peer.sendTo(master_, {0x05, 0x7F});  // not a datagram the transmission takes
  test::runFor(20_ms);
  EXPECT_FALSE(c_->confirmed());
  peer.sendTo(master_, data);
  EXPECT_TRUE(test::runUntil([&] { return c_->confirmed(); }, 1_s));
}

// The relay delivers what anyone sends it in the peer's name. A stranger who
// knows the peer's agent and outer address relays a RESET and DATA to the own
// agent, which hands them to us like the peer's.
class RelayedStranger : public Conn {
 protected:
  void SetUp() override {
    Conn::SetUp();
    option::setCrossStunTurn(false);
    me_.aim = me_.agent = ownAgent_.at;
    me_.outer = master_;
    me_.level = him_.level = kLevelAgent;
    him_.aim = him_.agent = peerAgent_.at;
    him_.outer = addr("127.0.0.11:5000");
    relay_ = new TURNBus(kMaster, &me_, &him_);
    owned_.push_back(relay_);
    Connection::setResetQuiet({0, 200000});
    for (const char* e : {"readable"}) c_->on(e, [this, e](Connection*) { events_.push_back(e); }, &watcher_);
  }
  void TearDown() override {
    Connection::setResetQuiet({1, 0});
    Conn::TearDown();
  }
  // What the own agent delivers: kind, FB, the peer's agent and outer, then
  // the datagram.
  void relayed(const std::vector<uint8_t>& datagram) {
    ownAgent_.sendTo(master_, cat({{0x06, 0xFB}, wire(peerAgent_.at), wire(him_.outer), datagram}));
  }
  static std::vector<uint8_t> data(uint32_t seq, uint32_t index, const std::string& payload) {
    wovp::DataHeader h;
    h.length = static_cast<uint16_t>(wovp::kDataHeader + payload.size());
    h.seq = seq;
    h.index = index;
    h.tick = 1;
    h.rttUs = 100000;
    std::vector<uint8_t> b(wovp::kDataHeader);
    wovp::encodeData(b.data(), h);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  std::string received() const {
    evbuffer* in = c_->transmission()->recvbuf();
    std::string s(evbuffer_get_length(in), '\0');
    evbuffer_copyout(in, &s[0], s.size());
    return s;
  }
  bool ended() const { return joined().find("terminate") != std::string::npos; }
  // Datagrams we sent towards the peer's agent, the relay header taken off.
  std::vector<std::vector<uint8_t>> sentThroughRelay() {
    std::vector<std::vector<uint8_t>> out;
    const size_t hdr = 2 + 3 * 6;
    for (std::vector<uint8_t> b = peerAgent_.recv(); !b.empty(); b = peerAgent_.recv())
      if (b.size() > hdr) out.emplace_back(b.begin() + hdr, b.end());
    return out;
  }

  Endpoint ownAgent_, peerAgent_;
  Character me_, him_;
  TURNBus* relay_ = nullptr;
  const std::vector<uint8_t> reset_{0x05, 0x04, 0x00, 0x04};
};

TEST_F(RelayedStranger, ReachesNothingOnceTheDirectPathCarriesTheTransmission) {
  Endpoint peer;
  c_->synAck(relay_, 63);
  c_->synAck(direct(peer.at), 62);
  ASSERT_EQ(c_->level(), 62);
  relayed(reset_);
  relayed(data(0, 0, "foreign"));
  test::runFor(400_ms);
  EXPECT_FALSE(ended()) << joined();
  EXPECT_EQ(received(), "");
  EXPECT_FALSE(c_->confirmed());
  // The peer on the direct path is heard as before, its RESET at once.
  peer.sendTo(master_, data(0, 0, "peer"));
  ASSERT_TRUE(test::runUntil([&] { return received() == "peer"; }, 1_s));
  peer.sendTo(master_, reset_);
  EXPECT_TRUE(test::runUntil([&] { return ended(); }, 100_ms)) << joined();
}

TEST_F(RelayedStranger, OnTheRelayPathARelayedResetEndsOnlyAPeerThatStaysSilent) {
  c_->synAck(relay_, 63);
  ASSERT_EQ(c_->level(), 63);
  // The peer talks on the relay path; a stranger's RESET comes in between.
  relayed(data(0, 0, "a"));
  ASSERT_TRUE(test::runUntil([&] { return received() == "a"; }, 1_s));
  relayed(reset_);
  test::runFor(50_ms);
  relayed(data(1, 1, "b"));
  test::runFor(400_ms);
  EXPECT_FALSE(ended()) << joined();
  EXPECT_EQ(received(), "ab");
  // The held RESET asked the peer for a sign of life.
  bool probed = false;
  for (const auto& d : sentThroughRelay()) {
    wovp::DataHeader h;
    if (d.size() >= 2 && d[1] == wovp::kTypeData && wovp::decodeData(d.data(), d.size(), &h) &&
        (h.flags & wovp::kFlagProbe))
      probed = true;
  }
  EXPECT_TRUE(probed);
  // A peer that really reset says nothing more: its RESET is obeyed.
  relayed(reset_);
  EXPECT_TRUE(test::runUntil([&] { return ended(); }, 1_s)) << joined();
  EXPECT_EQ(c_->errcode(), 6);
}

// A connection nobody asked for answers only what its start paid for: the
// probes and resends of its transport too, not only its workers' messages
// (a stranger's relayed start and RESET had it probing every RTO for free).
TEST_F(RelayedStranger, AnUnconfirmedConnectionsTransportSendsOnlyWhatItsCreditPays) {
  c_->puncher()->limitUntilConfirmed();
  c_->puncher()->earn(20);
  const size_t credit = c_->puncher()->credit();
  c_->synAck(relay_, 63);
  sendSome();
  test::runFor(2500_ms);  // the data, and its resends at every RTO
  size_t sent = 0;
  for (const auto& d : sentThroughRelay()) sent += d.size() + Puncher::kPrefixCost;
  EXPECT_GT(sent, 0u) << "the credit pays for something";
  EXPECT_LE(sent, credit);
  EXPECT_LT(c_->puncher()->credit(), credit);
  // The peer shows itself: from then on the transport sends as it must.
  relayed(data(0, 0, "peer"));
  ASSERT_TRUE(test::runUntil([&] { return received() == "peer"; }, 1_s));
  EXPECT_TRUE(c_->confirmed());
  sendSome();
  EXPECT_TRUE(test::runUntil([&] { return !sentThroughRelay().empty(); }, 1_s));
}
