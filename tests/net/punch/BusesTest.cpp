// Bus headers and features computed independently with python3.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/Looper.h"
#include "net/NetLog.h"
#include "framework/Util.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/UdpSocket.h"
#include "net/punch/Buses.h"

using namespace p2p::net;

namespace {

// Two digits make one byte, so "06fc" gives 0x06 and 0xfc. The bound on i drops a lone last digit.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexOf(const uint8_t* p, size_t n) { return p2p::conv::toHex(p, n); }

// evbuffer_copyout leaves the data in the buffer, so a packet can be compared in the middle of a
// test and still be sent afterwards.
std::string hexOf(evbuffer* b) {
  std::vector<uint8_t> v(evbuffer_get_length(b));
  evbuffer_copyout(b, v.data(), v.size());
  return hexOf(v.data(), v.size());
}

Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// A plain UDP socket that sees what the buses send.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
  // which one. No test depends on a fixed port being free.
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string at() const { return "127.0.0.1:" + std::to_string(port); }
  // The next datagram in hex, "" after a second without one.
  std::string next(int* ttl = nullptr, int waitMs = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "";
    // Turning the option on after the datagram has arrived is early enough, because the kernel
    // builds the TTL control message while recvmsg reads.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    uint8_t buf[2048];
    // The CMSG macros hand out cmsghdr pointers into this array, so it needs that type's
    // alignment.
    alignas(cmsghdr) uint8_t control[128];
    iovec iov{buf, sizeof(buf)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return "";
    // Without an IP_TTL message the caller's value stays as it was. Callers start it at 0, so a
    // missing TTL fails their comparison.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c && ttl; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    return hexOf(buf, static_cast<size_t>(n));
  }
};

// Own peer and remote peer with one Character each, on a master socket.
struct Pair : ::testing::Test {
  event_base* base = nullptr;
  UdpSocket* master = nullptr;
  Peer* me = nullptr;
  Peer* him = nullptr;
  Character src{};
  Character dest{};

  void SetUp() override {
    base = event_base_new();
    p2p::kEngine = base;
    initState();
    master = UdpSocket::create();
    master->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(master->prepare(), 0);
    // The fixture's own reference, given back by decref in TearDown, keeps the socket for the
    // whole test.
    master->incref();
    kMaster = master;
    option::setCrossStunTurn(false);
  }
  // kMaster is cleared before the reference is dropped, so it does not point at a released socket,
  // and the event base goes last, after the socket and the state. A test that skips build leaves
  // me and him null, which delete accepts.
  void TearDown() override {
    // The option outlives a test and HeadersFeaturesAndAims turns it on, so it is put back here,
    // where a failed assertion cannot skip it.
    option::setCrossStunTurn(false);
    kMaster = nullptr;
    master->decref();
    delete me;
    delete him;
    destroyState();
    p2p::kEngine = nullptr;
    event_base_free(base);
  }

  // The documentary endpoints: own inner 192.0.2.10:4000 behind agent
  // 203.0.113.5:7000 and outer 198.51.100.7:4000; the remote's outer
  // 198.51.100.20:5000 behind agent 203.0.113.9:7001.
  void documentary() { build("192.0.2.10:4000", "203.0.113.5:7000", "198.51.100.7:4000", "198.51.100.20:5000",
                             "203.0.113.9:7001", "198.51.100.20:5000"); }

  // The peers learn their agent at level 63 and their outer at level 62; the aim goes into the
  // Character alone. Call this once per test, since TearDown frees just one pair of peers.
  void build(const std::string& srcAim, const std::string& srcAgent, const std::string& srcOuter,
             const std::string& destAim, const std::string& destAgent, const std::string& destOuter) {
    me = Peer::create();
    me->addCharacter(addr(srcAgent), 63, UDP);
    me->addCharacter(addr(srcOuter), 62, UDP);
    him = Peer::create();
    him->addCharacter(addr(destAgent), 63, UDP);
    him->addCharacter(addr(destOuter), 62, UDP);
    src.peer = me;
    src.aim = addr(srcAim);
    src.agent = addr(srcAgent);
    src.outer = addr(srcOuter);
    src.protocol = UDP;
    dest.peer = him;
    dest.aim = addr(destAim);
    dest.agent = addr(destAgent);
    dest.outer = addr(destOuter);
    dest.protocol = UDP;
  }
};

using PunchBuses = Pair;

TEST_F(PunchBuses, HeadersFeaturesAndAims) {
  documentary();
  const char* directHeader = "06fc1388c633641400001b58cb0071050fa0c6336407";
  const char* punchFeature = "06fc0fa0c000020a00001b59cb0071091388c6336414";
  {
    DirectBus bus(master, &src, &dest);
    EXPECT_EQ(hexOf(bus.header(), bus.hdrlen()), directHeader);
    EXPECT_EQ(hexOf(bus.feature(), bus.featlen()), punchFeature);
    EXPECT_EQ(bus.addr().toString(), "198.51.100.20:5000");
  }
  {
    ForwardBus bus(master, &src, &dest);
    // One more endpoint follows the first two bytes, making 28 bytes against the direct bus's 22.
    // It reads as a repetition because the remote's aim and outer are equal in this setup.
    EXPECT_EQ(hexOf(bus.header(), bus.hdrlen()), "06fc1388c63364141388c633641400001b58cb0071050fa0c6336407");
    EXPECT_EQ(hexOf(bus.feature(), bus.featlen()), punchFeature);
    EXPECT_EQ(bus.addr().toString(), "203.0.113.9:7001");
  }
  {
    TURNBus bus(master, &src, &dest);
    EXPECT_EQ(hexOf(bus.header(), bus.hdrlen()), "06fb1388c63364141b58cb0071050fa0c6336407");
    EXPECT_EQ(hexOf(bus.feature(), bus.featlen()), "06fb1b59cb0071091388c6336414");
    EXPECT_EQ(bus.addr().toString(), "203.0.113.9:7001");
  }
  option::setCrossStunTurn(true);
  {
    ForwardBus bus(master, &src, &dest);
    EXPECT_EQ(bus.addr().toString(), "203.0.113.5:7000");
  }
  {
    TURNBus bus(master, &src, &dest);
    EXPECT_EQ(hexOf(bus.header(), bus.hdrlen()), "26fb1388c63364141388c63364141b58cb0071050fa0c6336407");
    EXPECT_EQ(hexOf(bus.feature(), bus.featlen()), "06fb1b59cb0071091388c6336414");
    EXPECT_EQ(bus.addr().toString(), "203.0.113.5:7000");
  }
}

TEST_F(PunchBuses, ReceiveStripsTheFeatureCountsAndDropsShortDatagrams) {
  documentary();
  DirectBus direct(master, &src, &dest);
  ForwardBus forward(master, &src, &dest);  // same feature: the agent's source wins
  TURNBus turn(master, &src, &dest);
  std::vector<std::string> got;
  // The callback's 7 comes back through dispatch, so that result proves a callback ran; a dropped
  // datagram gives 0.
  auto keep = [&got](const char* who) {
    return [&got, who](Bus*, const uint8_t* d, size_t n) {
      got.push_back(std::string(who) + ":" + hexOf(d, n));
      return 7;
    };
  };
  direct.onReceive(keep("direct"));
  forward.onReceive(keep("forward"));
  turn.onReceive(keep("turn"));
  const Address agent = addr("203.0.113.5:7000"), peer = addr("198.51.100.20:6000"), local = addr("127.0.0.1:1");
  auto dispatch = [&](const std::string& h, const Address& from) {
    auto b = hex(h);
    return master->dispatch(b.data(), static_cast<ssize_t>(b.size()), from, local, 64);
  };
  const std::string feature = "06fc0fa0c000020a00001b59cb0071091388c6336414";
  EXPECT_EQ(dispatch(feature + "04010000", peer), 7);
  EXPECT_EQ(dispatch(feature + "04020000", agent), 7);
  EXPECT_EQ(dispatch("06fb1b59cb0071091388c6336414" "05aa", agent), 7);
  EXPECT_EQ(got, (std::vector<std::string>{"direct:04010000", "forward:04020000", "turn:05aa"}));
  EXPECT_EQ(direct.addr(), peer);  // re-aimed at the datagram's source
  // The counters include the stripped feature: two datagrams of 22 + 4 bytes make 52 for punch,
  // and 14 + 2 make 16 for relay.
  EXPECT_EQ(kStat->Bytes.punch, 2 * (22 + 4u));
  EXPECT_EQ(kStat->Bytes.relay, 14 + 2u);
  // Shorter than the feature: dropped before any callback.
  NetLog log;
  // 21 bytes is one short of the feature, the tightest case. The forward call has a sufficient
  // length but null data, which must be refused as well.
  EXPECT_EQ(direct.receive(hex(feature).data(), 21), 0);
  EXPECT_EQ(forward.receive(nullptr, 30), 0);
  EXPECT_EQ(turn.receive(hex("06fb1b59").data(), 4), 0);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(NetLog::count("invalid direct bus packet"), 1u);
  EXPECT_EQ(NetLog::count("invalid forward bus packet"), 1u);
  EXPECT_EQ(NetLog::count("invalid stun packet"), 1u);
}

TEST_F(PunchBuses, SendsPrependHeadersAsEachBusPromises) {
  // With the cross option off, the direct bus sends to the remote's aim and the other two to its
  // agent, so one listener sees all three.
  Listener wire;
  // Loopback aims only: the remote's aim and its agent are the listener.
  build("127.0.0.1:4000", "127.0.0.3:7000", "127.0.0.4:4000", wire.at(), wire.at(), "127.0.0.5:5000");
  evbuffer* packet = evbuffer_new();
  auto msg = hex("04ff0004deadbeef");
  evbuffer_add(packet, msg.data(), msg.size());
  {
    DirectBus bus(master, &src, &dest);
    int ttl = 0;
    EXPECT_GT(bus.send(packet, 3), 0);
    EXPECT_EQ(wire.next(&ttl), hexOf(bus.header(), bus.hdrlen()) + "04ff0004deadbeef");
    EXPECT_EQ(ttl, 3);
    EXPECT_EQ(hexOf(packet), "04ff0004deadbeef");
  }
  {
    ForwardBus bus(master, &src, &dest);
    int ttl = 0;
    EXPECT_GT(bus.send(packet), 0);
    EXPECT_EQ(wire.next(&ttl), hexOf(bus.header(), bus.hdrlen()) + "04ff0004deadbeef");
    // The direct bus has just sent with TTL 3 on the same master socket; 64 shows that value held
    // for that send alone.
    EXPECT_EQ(ttl, 64);
    EXPECT_EQ(hexOf(packet), "04ff0004deadbeef");  // ready to be sent again
  }
  {
    // This bus goes last because it leaves its header in the packet, and a later send of the same
    // buffer would carry it along.
    TURNBus bus(master, &src, &dest);
    EXPECT_GT(bus.send(packet), 0);
    std::string sent = hexOf(bus.header(), bus.hdrlen()) + "04ff0004deadbeef";
    EXPECT_EQ(wire.next(), sent);
    EXPECT_EQ(hexOf(packet), sent);  // the header stays
  }
  evbuffer_free(packet);
}

TEST_F(PunchBuses, TransportBusPassesDatagramsWholeAndKeepsAlive) {
  Listener wire;
  build("127.0.0.1:4000", "127.0.0.3:7000", "127.0.0.4:4000", wire.at(), wire.at(), "127.0.0.5:5000");
  const Address peer = addr(wire.at());
  // Created on the heap because the bus must be gone before the last check of the test.
  auto* bus = new WOVPBus(master, peer);
  std::string got;
  bus->onReceive([&got](Bus*, const uint8_t* d, size_t n) {
    got = hexOf(d, n);
    return 0;
  });
  auto b = hex("0501020304");
  // These five bytes carry no feature, so it is the source address that leads them to this bus,
  // and all five count as direct traffic.
  master->dispatch(b.data(), static_cast<ssize_t>(b.size()), peer, addr("127.0.0.1:1"), 64);
  EXPECT_EQ(got, "0501020304");
  EXPECT_EQ(kStat->Bytes.direct, 5u);
  EXPECT_GT(bus->send(b.data(), b.size()), 0);
  EXPECT_EQ(wire.next(), "0501020304");
  bus->keepAlive();
  // The watcher exists now and leaves with the bus.
  EXPECT_EQ(master->keepalive(peer, p2p::operator""_s(30), [] {}), 1);
  delete bus;
  EXPECT_EQ(master->disinterest(peer), 1);
}

TEST_F(PunchBuses, KeepAliveKnocksWithTheDepthTtl) {
  Listener wire;
  const Address peer = addr(wire.at());
  // The period is shared by all buses of the class, so the end of the test sets it back to 30
  // seconds.
  WOVPBus::setKeepAlivePeriod(p2p::operator""_ms(150));
  // Depth 255 means unknown and gives the fallback TTL of 5; the known depth 3 gives 3 + 1 = 4.
  struct Case {
    int depth;
    int ttl;
  } cases[] = {{255, 5}, {3, 4}};
  for (const auto& c : cases) {
    kMyself = Peer::create();
    kMyself->setDepth(static_cast<uint8_t>(c.depth));
    auto* bus = new WOVPBus(master, peer);
    bus->keepAlive();
    // 700 ms leaves room for four periods of 150 ms, so a late timer does not make the test fail.
    timeval run{0, 700 * 1000};
    event_base_loopexit(base, &run);
    event_base_dispatch(base);
    int ttl = 0;
    EXPECT_EQ(wire.next(&ttl), "04050000") << c.depth;
    EXPECT_EQ(ttl, c.ttl) << c.depth;
    // The bus goes before kMyself, whose depth its knocks use for their TTL.
    delete bus;
    delete kMyself;
    kMyself = nullptr;
    // Several knocks may have queued up. Left unread, they would be taken for the next case's
    // knock and show the previous TTL.
    while (!wire.next(nullptr, 0).empty()) {
    }
  }
  WOVPBus::setKeepAlivePeriod(p2p::operator""_s(30));
}

}  // namespace
