/*
 * Sends real datagrams over loopback between a UdpSocket and plain Peer sockets. For receiving, a
 * Peer sends, pass() runs one turn of the event loop and a FeatureBus holds the result; for
 * sending, the Peer reads the datagram along with its TTL. Several tests count datagrams per turn,
 * so the number of pass() calls is part of what they check. The rest cover address mapping,
 * refused sends, release during a read and the keepalive timer.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "framework/Looper.h"
#include "net/NetLog.h"
#include "net/TestBus.h"
#include "net/UdpSocket.h"

using namespace p2p::net;

namespace {

// The port is given in host order and stored in network order, which is why tests turn port() back
// with ntohs before passing it in again.
Address v4(const char* ip, uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return Address::ipv4(a.s_addr, htons(port));
}

Address v6(const char* ip, uint16_t port) {
  in6_addr a;
  inet_pton(AF_INET6, ip, &a);
  return Address::ipv6(a.s6_addr, htons(port));
}

// A plain OS socket standing in for the remote peer.
struct Peer {
  explicit Peer(int family) {
    local = family == AF_INET ? v4("127.0.0.1", 0) : v6("::1", 0);
    fd = createUdpSocket(local);
    // The bind used port 0, so the port the kernel chose is filled in here; without it local could
    // not serve as a destination.
    local.setPort(getLocalPort(fd));
  }
  ~Peer() { closeUdpSocket(fd); }
  void sendTo(const Address& to, const std::vector<u8>& b, int ttl = 64) {
    // The two families have separate socket options, so the destination decides which one is set.
    // It stays in force for later sends from this peer.
    if (to.isIPv4())
      setTTL(fd, ttl);
    else
      setTTL6(fd, ttl);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, to.sa(), to.length()), static_cast<ssize_t>(b.size()));
  }
  // Waits up to 1 s for one datagram.
  ssize_t recv(std::vector<u8>& out, int* ttl, Address* src = nullptr, Address* dst = nullptr) {
    // Makes up to 100 tries, 10 ms apart. Any negative result counts as nothing yet, and -1 comes
    // back only when all tries are used up.
    for (int i = 0; i < 100; ++i) {
      // The buffer goes back to full size on each try and is cut to the datagram's length on
      // success.
      out.assign(2048, 0);
      Address s, d;
      ssize_t n = recvfromex(fd, out.data(), out.size(), 0, &s, &d, ttl);
      if (n >= 0) {
        out.resize(static_cast<size_t>(n));
        if (src) *src = s;
        if (dst) *dst = d;
        return n;
      }
      usleep(10000);
    }
    return -1;
  }
  Address local;
  int fd = -1;
};

class Udp : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    p2p::kEngine = base_;
  }
  void TearDown() override {
    p2p::kEngine = nullptr;
    event_base_free(base_);
  }
  // The address has to be set before prepare, which opens the socket. The incref is the test's own
  // reference, given back with decref.
  UdpSocket* open(const Address& bindTo) {
    UdpSocket* s = UdpSocket::create();
    s->bind(bindTo);
    s->incref();
    EXPECT_EQ(s->prepare(), 0);
    return s;
  }
  // One pass of the loop, waiting for the socket to become readable.
  void pass() {
    // The loop is told not to block, so the datagrams need this time to arrive. One call then
    // handles a single readiness event.
    usleep(20000);
    event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  event_base* base_ = nullptr;
};

}  // namespace

TEST_F(Udp, DualStackReceivesTtlAndPacketInfoFromBothFamilies) {
  UdpSocket* s = open(Address());
  EXPECT_EQ(s->address().family(), AF_INET6);
  u16 port = s->port();
  ASSERT_NE(port, 0);
  {
    FeatureBus bus(s, kEmptyAddr, {0x42});
    Peer p4(AF_INET), p6(AF_INET6);
    p4.sendTo(v4("127.0.0.2", port), {0x42, 0x01}, 7);
    p6.sendTo(v6("::1", port), {0x42, 0x02}, 9);
    // A second turn takes in whatever the first left waiting.
    pass();
    pass();
    ASSERT_EQ(bus.got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The two peers' datagrams may arrive in either order, so the second byte tells which one
      // this is.
      if (bus.got[i][1] == 0x01) {
        // hops_ is 64 minus the received TTL, the distance from a sender that starts at 64: 57
        // here and 55 for the IPv6 peer.
        EXPECT_EQ(bus.hopsSeen[i], 64 - 7);
        EXPECT_EQ(bus.dstSeen[i], v4("127.0.0.2", port));
        EXPECT_EQ(bus.srcSeen[i], p4.local);
        EXPECT_TRUE(bus.srcSeen[i].isIPv4());  // mapped form undone
      } else {
        EXPECT_EQ(bus.hopsSeen[i], 64 - 9);
        EXPECT_EQ(bus.dstSeen[i], v6("::1", port));
        EXPECT_EQ(bus.srcSeen[i], p6.local);
      }
    }
  }
  s->decref();
}

TEST_F(Udp, Ipv4SocketReceivesTtlAndPacketInfo) {
  UdpSocket* s = open(v4("0.0.0.0", 0));
  EXPECT_EQ(s->address().family(), AF_INET);
  u16 port = s->port();
  {
    FeatureBus bus(s, kEmptyAddr, {0x42});
    Peer p4(AF_INET);
    p4.sendTo(v4("127.0.0.3", port), {0x42, 0x00}, 5);
    pass();
    ASSERT_EQ(bus.got.size(), 1u);
    EXPECT_EQ(bus.hopsSeen[0], 59);
    EXPECT_EQ(bus.dstSeen[0], v4("127.0.0.3", port));
  }
  s->decref();
}

TEST_F(Udp, SendsWithTtlSetOnlyWhenItChanges) {
  UdpSocket* s = open(Address());
  Peer p4(AF_INET), p6(AF_INET6);
  std::vector<u8> got;
  int ttl = 0;
  u8 d[] = {1, 2, 3};
  EXPECT_EQ(s->sendto(d, 3, p4.local, 3), 3);
  ASSERT_EQ(p4.recv(got, &ttl), 3);
  EXPECT_EQ(ttl, 3);
  // Changed behind the socket's back: a second send with TTL 3 must not set
  // the option again, so the packet leaves with the changed value.
  ASSERT_EQ(setTTL(s->fd(), 9), 0);
  EXPECT_EQ(s->sendto(d, 3, p4.local, 3), 3);
  ASSERT_EQ(p4.recv(got, &ttl), 3);
  EXPECT_EQ(ttl, 9);
  // 64 differs from the 3 the socket remembers, so the option is set again and replaces the 9.
  EXPECT_EQ(s->sendto(d, 3, p4.local, 64), 3);
  ASSERT_EQ(p4.recv(got, &ttl), 3);
  EXPECT_EQ(ttl, 64);
  // IPv6 keeps its own hop limit.
  EXPECT_EQ(s->sendto(d, 3, p6.local, 4), 3);
  ASSERT_EQ(p6.recv(got, &ttl), 3);
  EXPECT_EQ(ttl, 4);
  EXPECT_EQ(s->sendto(d, 3, p4.local, 64), 3);
  ASSERT_EQ(p4.recv(got, &ttl), 3);
  // The IPv6 send with 4 in between has left the remembered IPv4 value alone.
  EXPECT_EQ(ttl, 64);
  s->decref();
}

TEST_F(Udp, DestinationMappingAndRefusals) {
  NetLog log;
  UdpSocket* v4sock = open(v4("0.0.0.0", 0));
  Peer p4(AF_INET);
  std::vector<u8> got;
  int ttl = 0;
  u8 d[] = {7, 7};
  Address toLoop6 = v6("::1", ntohs(p4.local.port()));
  EXPECT_EQ(v4sock->sendto(d, 2, toLoop6, 64), 2);
  ASSERT_EQ(p4.recv(got, &ttl), 2);
  Address mapped = v6("::ffff:127.0.0.1", ntohs(p4.local.port()));
  EXPECT_EQ(v4sock->sendto(d, 2, mapped, 64), 2);
  ASSERT_EQ(p4.recv(got, &ttl), 2);
  // Returns 0 rather than -1: an address with no IPv4 equivalent is logged and the packet dropped,
  // without counting as a failed send.
  EXPECT_EQ(v4sock->sendto(d, 2, v6("2001:db8::1", 80), 64), 0);
  EXPECT_EQ(NetLog::count("Unable to send packets to IPv6 address with IPv4 socket"), 1u);

  EXPECT_EQ(v4sock->sendto(d, 0, p4.local, 64), -1);
  EXPECT_EQ(v4sock->sendto(d, 2, v4("127.0.0.1", 0), 64), -1);
  evbuffer* empty = evbuffer_new();
  EXPECT_EQ(v4sock->sendto(empty, p4.local, 64), -1);
  evbuffer_add(empty, d, 2);
  EXPECT_EQ(v4sock->sendto(empty, p4.local, 64), 2);
  // The evbuffer form leaves its input in place, so the caller still owns both bytes.
  EXPECT_EQ(evbuffer_get_length(empty), 2u);
  evbuffer_free(empty);
  ASSERT_EQ(p4.recv(got, &ttl), 2);
  // One entry is from the zero length and one from the empty evbuffer; the zero port has its own
  // message.
  EXPECT_EQ(NetLog::count("invalid data"), 2u);
  EXPECT_EQ(NetLog::count("invalid address 127.0.0.1:0"), 1u);

  // Dual-stack socket to an IPv4 destination (via ::ffff:127.0.0.2).
  UdpSocket* dual = open(Address());
  Address from;
  EXPECT_EQ(dual->sendto(d, 2, p4.local, 64), 2);
  ASSERT_EQ(p4.recv(got, &ttl, &from), 2);
  EXPECT_EQ(from.hostPort(), dual->port());
  dual->decref();
  v4sock->decref();
}

TEST_F(Udp, ShortTruncatedAndStoppedDatagrams) {
  UdpSocket* s = open(v4("127.0.0.1", 0));
  Address self = v4("127.0.0.1", s->port());
  Peer p(AF_INET);
  {
    FeatureBus bus(s, kEmptyAddr, {0x42});
    p.sendTo(self, {0x42});                     // one byte: ignored
    p.sendTo(self, std::vector<u8>(2000, 0x42));  // longer than the buffer: dropped whole
    p.sendTo(self, std::vector<u8>(1500, 0x42));  // exactly fits
    p.sendTo(self, {0x42, 0x05});
    pass();
    // Of the four datagrams only the last two are delivered, and the refused ones do not stop the
    // run.
    ASSERT_EQ(bus.got.size(), 2u);
    EXPECT_EQ(bus.got[0].size(), 1500u);
    EXPECT_EQ(bus.got[1], (std::vector<u8>{0x42, 0x05}));

    // A bus answering -1 ends the run; the next datagram waits for the next event.
    bus.result = -1;
    p.sendTo(self, {0x42, 0x06});
    p.sendTo(self, {0x42, 0x07});
    pass();
    // The datagram ending in 06 is delivered and answered with -1, so the one ending in 07 stays
    // in the kernel's queue until the next pass.
    EXPECT_EQ(bus.got.size(), 3u);
    bus.result = 0;
    pass();
    EXPECT_EQ(bus.got.size(), 4u);
    EXPECT_EQ(bus.got[3], (std::vector<u8>{0x42, 0x07}));
  }
  s->decref();
}

TEST_F(Udp, OneReadinessEventIsBounded) {
  UdpSocket* s = open(v4("127.0.0.1", 0));
  Address self = v4("127.0.0.1", s->port());
  Peer p(AF_INET);
  {
    FeatureBus bus(s, kEmptyAddr, {0x42});
    // Thirty more than one event may take: the first pass stops at the limit and the second
    // delivers the remaining 30.
    const size_t total = UdpSocket::kMaxDatagramsPerEvent + 30;
    for (size_t i = 0; i < total; ++i) p.sendTo(self, {0x42, static_cast<u8>(i)});
    pass();
    EXPECT_EQ(bus.got.size(), static_cast<size_t>(UdpSocket::kMaxDatagramsPerEvent));
    pass();
    EXPECT_EQ(bus.got.size(), total);
  }
  s->decref();
}

TEST_F(Udp, ReleaseInsideReceiveIsSafe) {
  UdpSocket* s = open(v4("127.0.0.1", 0));
  Address self = v4("127.0.0.1", s->port());
  // Kept in a local because s is gone by the time the descriptor is checked.
  const int fd = s->fd();
  Peer p(AF_INET);
  bool deleted = false;
  int received = 0;
  FeatureBus* bus = new FeatureBus(s, kEmptyAddr, {0x42}, &deleted);
  // The bus and the test's reference go while the socket is reading.
  bus->onReceive([&](Bus* b, const u8*, size_t) {
    ++received;
    delete static_cast<FeatureBus*>(b);
    s->decref();
    return 0;
  });
  p.sendTo(self, {0x42, 1});
  p.sendTo(self, {0x42, 2});
  pass();
  // The second datagram reached no bus, and the socket went once its read
  // was over: its descriptor is closed.
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(deleted);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Udp, KeepAliveRestartsOnSend) {
  UdpSocket* s = open(v4("127.0.0.1", 0));
  Peer p(AF_INET);
  int fired = 0;
  // Sends for longer than one period, each restarting it; wide margins for
  // a loaded machine.
  s->keepalive(p.local, timeval{0, 300000}, [&] { ++fired; });
  u8 d[] = {1, 2};
  for (int i = 0; i < 10; ++i) {
    timeval t{0, 50000};
    event_base_loopexit(base_, &t);
    event_base_dispatch(base_);
    s->sendto(d, 2, p.local, 64);
  }
  EXPECT_EQ(fired, 0);
  timeval t{1, 0};
  event_base_loopexit(base_, &t);
  event_base_dispatch(base_);
  EXPECT_GE(fired, 1);
  s->decref();
}
