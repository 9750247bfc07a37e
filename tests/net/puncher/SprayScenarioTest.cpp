// The spray states on real loopback sockets, through the test relay server
// as the agent of both sides: a symmetric side's Wait and Attack against a
// port-restricted side's Probe and Collision, and a bet on a predicted port.
// Each side has an address of its own in 127/8, so sprays land only there.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/Detector.h"
#include "net/NetLog.h"
#include "net/puncher/PunchHarness.h"
#include "net/punch/IState.h"
#include "net/punch/WaitGroup.h"
#include "support/StunServer.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

namespace {

// Port then IPv4 bytes, as prefixes carry them.
std::vector<u8> bytesOf(const Address& a) {
  std::vector<u8> b(6);
  u16 port = a.port();
  u32 ip = a.v4();
  std::memcpy(b.data(), &port, 2);
  std::memcpy(b.data() + 2, &ip, 4);
  return b;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A passive side's start message reaches its worker here, as through a
// listen bus: behind the listen key and the sender's id, INIT or TECHO only.
class StartBus : public Bus {
 public:
  StartBus(Socket* s, const Address& aim, Worker* w) : Bus(s), key_(cat({{0x06, 0xFC}, bytesOf(aim)})), w_(w) {
    socket_->regist(kEmptyAddr, key_.data(), key_.size(), this);
  }
  ~StartBus() override { socket_->unregist(kEmptyAddr, key_.data(), key_.size(), this); }
  int receive(const u8* data, size_t len) override {
    if (len < 24) return 0;
    u16 type = static_cast<u16>(data[22] << 8 | data[23]);
    return type == punch::INIT || type == punch::TECHO ? w_->recvfrom(data + 22, len - 22) : 0;
  }

 private:
  std::vector<u8> key_;
  Worker* w_;
};

// A plain UDP socket standing in for a peer.
struct Plain {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit Plain(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Plain() { ::close(fd); }
  Address address() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return Address::ipv4(a.sin_addr.s_addr, a.sin_port);
  }
  void sendTo(const Address& to, const std::vector<u8>& b) const {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = to.port();
    d.sin_addr.s_addr = to.v4();
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }
  // The next datagram and its source, or nothing.
  std::vector<u8> next(Address* from) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return {};
    u8 buf[2048];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n <= 0) return {};
    *from = Address::ipv4(a.sin_addr.s_addr, a.sin_port);
    return std::vector<u8>(buf, buf + n);
  }
};

// The states a worker entered, in order, as its debug lines tell.
std::string entered(const Worker* w) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "Worker enter %p: to ", static_cast<const void*>(w));
  std::string out;
  for (const std::string& l : NetLog::all()) {
    size_t at = l.find(tag);
    if (at == std::string::npos) continue;
    std::string name = l.substr(at + std::strlen(tag));
    name = name.substr(0, name.find("State"));
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

u16 messageType(const std::vector<u8>& d, size_t prefix) {
  return d.size() < prefix + 2 ? 0 : static_cast<u16>(d[prefix] << 8 | d[prefix + 1]);
}

}  // namespace

class SprayScenario : public PunchTest {
 protected:
  struct Real {
    UdpSocket* socket = nullptr;
    Peer* remote = nullptr;
    Puncher* puncher = nullptr;
    Worker* worker = nullptr;
    Character me, him;
    Reports reports;
  };

  void SetUp() override {
    PunchTest::SetUp();
    testpeer::StunServer::Options o;
    o.relay = true;
    ASSERT_TRUE(server_.start(o)) << "test relay server did not start";
    agent_ = v4(server_.ip1().c_str(), static_cast<uint16_t>(server_.port1()));
    punch::kWaitGroup->setCoolDown(10_ms);
  }
  void TearDown() override {
    for (Real* s : {&x_, &y_}) {
      delete s->worker;
      delete s->puncher;
      delete s->remote;
      if (s->socket) s->socket->decref();
    }
    Detector::kServer = Address();
    PunchTest::TearDown();
  }

  // A side on its own socket at ip, behind a NAT of type nat, whose peer
  // is named after the agent and peerOuter.
  void open(Real& s, const char* ip, u8 nat) {
    s.socket = UdpSocket::create();
    s.socket->bind(v4(ip, 0));
    ASSERT_EQ(s.socket->prepare(), 0);
    s.socket->incref();
    s.me = character(v4(ip, s.socket->port()), agent_, nat);
    s.me.inner = v4(ip, 0);  // where spray sockets are bound
  }
  void target(Real& s, const Address& peerOuter, const Character& him) {
    s.him = him;
    s.remote = Peer::create();
    s.remote->getInfo().agent = agent_;
    s.remote->getInfo().outer = peerOuter;
    s.puncher = Puncher::create();
    s.puncher->setLocal(kMyself)->setRemote(s.remote);
    Reports* r = &s.reports;
    Puncher::Hooks h;
    h.synRecv = [r](Bus* b, u8) { r->recvs.push_back(b); };
    h.synAck = [r](Bus* b, u8 level) {
      r->acks.push_back(b);
      r->ackLevels.push_back(level);
    };
    h.error = [r](int code, const std::string& m) { r->errors.emplace_back(code, m); };
    s.puncher->setHooks(h);
    s.worker = Worker::create();
    s.worker->setPuncher(s.puncher)->setBase(kEngine)->as(&s.me)->tunnelTo(&s.him);
    s.worker->setSocket(s.socket);
  }

  testpeer::StunServer server_;
  Address agent_;
  Real x_, y_;
};

TEST_F(SprayScenario, PortRestrictedProbesAndCollidesWithASymmetricAttack) {
  // X: port-restricted, starts. Y: symmetric, answers.
  open(x_, "127.0.0.76", 0x06);
  open(y_, "127.0.0.77", 0x10);
  target(x_, y_.me.aim, character(y_.me.aim, agent_, 0x10));
  target(y_, x_.me.aim, Character());
  kMyself->getInfo().netType = 0x10;  // Y's own detection
  StartBus start(y_.socket, y_.me.aim, y_.worker);
  NetLog log;
  logger::enable("net");
  y_.worker->reply();
  x_.worker->dig();
  ASSERT_TRUE(p2p::test::runUntil(
      [&] { return x_.worker->state() == punch::kAcked && y_.worker->state() == punch::kConfirm; }, 5_s))
      << "X in " << x_.worker->state() << ", Y in " << y_.worker->state();
  EXPECT_EQ(entered(x_.worker), "Init Probe Collision Echo Acked");
  EXPECT_EQ(entered(y_.worker), "Awake Infrom Wait Attack Syn Confirm");
  // Both hold the direct path between their own sockets' addresses.
  ASSERT_EQ(x_.reports.acks.size(), 1u);
  ASSERT_EQ(y_.reports.acks.size(), 1u);
  EXPECT_TRUE(x_.reports.acks[0]->addr().areSameIP(y_.me.aim));
  EXPECT_EQ(y_.reports.acks[0]->addr(), x_.me.aim);
  EXPECT_EQ(x_.reports.ackLevels, (std::vector<u8>{62}));
  EXPECT_TRUE(x_.reports.errors.empty());
  EXPECT_TRUE(y_.reports.errors.empty());
  // The attack's turn is given back: the group cools down, then frees.
  EXPECT_TRUE(p2p::test::runUntil([] { return punch::kWaitGroup->state() == punch::WaitGroup::kFree; }, 1_s));
  EXPECT_EQ(server_.relayCounters().dropped, 0);
}

TEST_F(SprayScenario, APredictingSideBetsOnThePeersPredictedPort) {
  // X: symmetric, predicting. The peer is a plain socket at the port X bets on.
  Plain peer("127.0.0.78");
  const Address at = peer.address();
  open(x_, "127.0.0.1", 0x10);
  target(x_, at, character(at, agent_, 0x10));
  kMyself->getInfo().netType = 0x10;
  (*kTokens)[x_.remote->name()] = 0x5A5A5A5A;
  Detector::kServer = agent_;
  // Through the agent: kind, FC, X's outer, then X's aim and the peer's id.
  const std::vector<u8> id = cat({{0x00, 0x00}, bytesOf(agent_), bytesOf(at)});
  const std::vector<u8> relayed = cat({{0x06, 0xFC}, bytesOf(x_.me.aim), bytesOf(x_.me.aim), id});
  x_.worker->setStage(Worker::kRunning);
  x_.worker->enter(punch::kBetWait);
  // The peer's bare INFORM: the bet turn becomes a prediction, which detects.
  peer.sendTo(agent_, cat({relayed, {0x04, 0x04, 0x00, 0x00}}));
  ASSERT_TRUE(p2p::test::runUntil([&] { return x_.worker->state() == punch::kPredict && x_.worker->_state()->timing(); },
                                  5_s))
      << "no detection";
  EXPECT_EQ(punch::kWaitGroup->owner(), x_.worker);
  // Its full INFORM: its token, its symmetric NAT and a prediction that
  // puts its next port at its own (start = port - 10, step 1).
  u16 start = static_cast<u16>(at.hostPort() - 10);
  std::vector<u8> inform = {0x04, 0x04, 0x00, 0x19, 0x04, 0x51, 0x00, 0x04, 0x5A, 0x5A, 0x5A, 0x5A,
                            0x04, 0x00, 0x00, 0x02, 0x10, 0x10, 0x04, 0x48, 0x00, 0x07, 0x01, 0x00,
                            0x01, static_cast<u8>(start >> 8), static_cast<u8>(start), 0x00, 0x0A};
  peer.sendTo(agent_, cat({relayed, inform}));
  ASSERT_TRUE(p2p::test::runUntil([&] { return x_.worker->state() == punch::kBet; }, 2_s));
  // 20 sockets bet on the port: each HIT comes behind the direct prefix.
  std::vector<Address> from;
  ASSERT_TRUE(p2p::test::runUntil(
      [&] {
        Address f;
        std::vector<u8> d = peer.next(&f);
        if (messageType(d, 22) == punch::HIT) from.push_back(f);
        return from.size() >= 20;
      },
      2_s));
  EXPECT_EQ(from.size(), 20u);
  // The peer's own HIT reaches one of them: that socket becomes the path.
  peer.sendTo(from[7], cat({{0x06, 0xFC}, bytesOf(x_.me.aim), id, {0x04, 0x30, 0x00, 0x00}}));
  ASSERT_TRUE(p2p::test::runUntil([&] { return x_.worker->state() == punch::kEcho; }, 2_s));
  ASSERT_NE(x_.worker->outcome(), nullptr);
  EXPECT_EQ(x_.worker->outcome()->addr(), at);
  EXPECT_NE(x_.worker->directBus()->socket(), x_.socket);
  EXPECT_EQ(x_.worker->directBus()->socket()->port(), from[7].hostPort());
  Address f;
  bool echo = p2p::test::runUntil([&] { return messageType(peer.next(&f), 22) == punch::ECHO; }, 2_s);
  EXPECT_TRUE(echo) << "no ECHO from the bet socket";
  EXPECT_EQ(f, from[7]);
  // The bet held the spray turn and gave it back when it ended.
  EXPECT_EQ(punch::kWaitGroup->state(), static_cast<u32>(punch::WaitGroup::kCooling));
  EXPECT_TRUE(x_.reports.errors.empty());
}

}  // namespace test
}  // namespace net
}  // namespace p2p
