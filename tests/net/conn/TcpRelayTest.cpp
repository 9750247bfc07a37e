// The relay handshake of a TCP peer with the cross option off, through the
// test relay server on loopback: TECHO leaves on a stream of the worker's
// own to the peer's agent, TCONFIRM comes back through the own agent on the
// master connection. The far peer is a plain TCP client speaking the bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/Connection.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"
#include "support/RunLoop.h"
#include "support/StunServer.h"

using namespace p2p;
using namespace p2p::net;

namespace {

Address addrOf(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// Port then IPv4 bytes.
std::vector<uint8_t> wire(const std::string& ip, int port) {
  std::vector<uint8_t> b(6);
  uint16_t p = htons(static_cast<uint16_t>(port));
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  std::memcpy(b.data(), &p, 2);
  std::memcpy(b.data() + 2, &a, 4);
  return b;
}

// The far peer: a TCP client of the relay, reading and writing its frames
// (type, length of the rest, rest) while the test's loop runs.
struct FarPeer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  std::vector<uint8_t> in;
  ~FarPeer() { ::close(fd); }
  bool connectTo(const std::string& ip, int to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return true;
  }
  // One whole frame as type followed by the rest, or empty.
  std::vector<uint8_t> frame() {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[2048];
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    if (in.size() < 4) return {};
    size_t len = static_cast<size_t>(in[2] << 8 | in[3]);
    if (in.size() < 4 + len) return {};
    std::vector<uint8_t> f(in.begin(), in.begin() + 2);
    f.insert(f.end(), in.begin() + 4, in.begin() + 4 + static_cast<long>(len));
    in.erase(in.begin(), in.begin() + 4 + static_cast<long>(len));
    return f;
  }
  void send(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> f(packet.begin(), packet.begin() + 2);
    size_t len = packet.size() - 2;
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
    f.insert(f.end(), packet.begin() + 2, packet.end());
    ASSERT_EQ(::send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
};

class TcpRelay : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    TraceRoute::setDefaultTarget("127.0.0.1");
    setTraceRouteFactory([]() -> TraceRoute* { return nullptr; });
    option::setCrossStunTurn(false);
    testpeer::StunServer::Options o;
    o.relay = true;
    ASSERT_TRUE(server_.start(o));
  }
  void TearDown() override {
    if (kMyself) destroy();
    setTraceRouteFactory(nullptr);
    test::AppTest::TearDown();
  }
  testpeer::StunServer server_;
};

}  // namespace

TEST_F(TcpRelay, TConfirmComesBackThroughTheOwnAgentOnTheMasterConnection) {
  ASSERT_EQ(init(), 0);
  bool ready = false;
  Object owner;
  kMyself->on("ready", [&](Peer*) { ready = true; }, &owner);
  ASSERT_EQ(detectTcpWith({addrOf(server_.primary())}), 0);
  ASSERT_TRUE(test::runUntil([&] { return ready; }, 10_s)) << "no TCP detection";
  ASSERT_EQ(kMyself->agent().toString(), server_.primary());

  // The far peer is reachable at its end of its own connection to the agent.
  FarPeer b;
  ASSERT_TRUE(b.connectTo(server_.ip1(), server_.port1()));
  Peer* named = Peer::create();
  named->infos()[TCP][kIPv4].agent = addrOf(server_.primary());
  named->infos()[TCP][kIPv4].outer = addrOf("127.0.0.1:" + std::to_string(b.port));
  const std::string nameB = named->name();
  delete named;
  Connection* c = connect(nameB);
  ASSERT_TRUE(c != nullptr);

  // TECHO arrives behind kind 07, FC, B's aim (the agent) and A's peer id.
  std::vector<uint8_t> techo;
  ASSERT_TRUE(test::runUntil([&] {
    if (techo.empty()) techo = b.frame();
    return !techo.empty();
  }, 3_s)) << "no TECHO at the far peer";
  const std::vector<uint8_t> agent = wire(server_.ip1(), server_.port1());
  const size_t id = 2 + 6, msg = id + 14;
  ASSERT_GT(techo.size(), msg + 12);
  EXPECT_EQ(std::vector<uint8_t>(techo.begin(), techo.begin() + 2), (std::vector<uint8_t>{0x07, 0xFC}));
  EXPECT_EQ(std::vector<uint8_t>(techo.begin() + 2, techo.begin() + 8), agent);
  EXPECT_EQ(techo[msg] << 8 | techo[msg + 1], 0x0431);
  ASSERT_EQ(std::vector<uint8_t>(techo.begin() + msg + 4, techo.begin() + msg + 8),
            (std::vector<uint8_t>{0x04, 0x51, 0x00, 0x04}));
  std::vector<uint8_t> aOuter(techo.begin() + id + 8, techo.begin() + id + 14);

  // B answers to A's outer through the agent: kind 07, FC, A's outer, A's
  // aim (the agent), B's peer id, then TCONFIRM with A's token.
  std::vector<uint8_t> answer{0x07, 0xFC};
  answer.insert(answer.end(), aOuter.begin(), aOuter.end());
  answer.insert(answer.end(), agent.begin(), agent.end());
  answer.push_back(0x01);  // TCP
  answer.push_back(0x00);  // IPv4
  answer.insert(answer.end(), agent.begin(), agent.end());
  std::vector<uint8_t> bOuter = wire("127.0.0.1", b.port);
  answer.insert(answer.end(), bOuter.begin(), bOuter.end());
  std::vector<uint8_t> tconfirm{0x04, 0x32, 0x00, 0x08};
  tconfirm.insert(tconfirm.end(), techo.begin() + msg + 4, techo.begin() + msg + 12);
  answer.insert(answer.end(), tconfirm.begin(), tconfirm.end());
  b.send(answer);

  ASSERT_TRUE(test::runUntil([&] { return c->state() == Connection::kContacted; }, 3_s))
      << "TCONFIRM did not reach the relay worker";
  EXPECT_EQ(c->level(), 63);
  EXPECT_EQ(server_.relayCounters().dropped, 1) << "only Init's knock, which names the agent itself";
}
