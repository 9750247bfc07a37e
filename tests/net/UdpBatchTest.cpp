// Batched sends and coalesced reads of the UDP socket: what a peer receives
// must be what single sends give, datagram for datagram.

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/Looper.h"
#include "net/TestBus.h"
#include "net/UdpSocket.h"

using namespace p2p::net;

namespace {

using Bytes = std::vector<u8>;

Address loop4(uint16_t port) { return Address::ipv4(htonl(INADDR_LOOPBACK), htons(port)); }

// Datagram i of a run: its own bytes throughout, so a swap, a repeat or a
// cut shows. The first byte routes it (0x42).
Bytes datagram(size_t i, size_t size) {
  Bytes b(size);
  for (size_t k = 0; k < size; ++k) b[k] = static_cast<u8>((i * 131 + k * 7 + 3) & 0xFF);
  b[0] = 0x42;
  if (size > 2) b[1] = static_cast<u8>(i);
  return b;
}

// A plain OS socket as the remote peer: no coalescing, one datagram a read.
struct PlainPeer {
  PlainPeer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    addr = loop4(ntohs(a.sin_port));
  }
  ~PlainPeer() { close(fd); }
  // Everything queued, waiting up to 1 s for want datagrams.
  std::vector<Bytes> drain(size_t want, std::vector<int>* ttls = nullptr) {
    std::vector<Bytes> out;
    for (int idle = 0; idle < 100 && out.size() < want;) {
      Bytes b(70000);
      alignas(cmsghdr) char control[64];
      iovec iov{b.data(), b.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
      if (n < 0) {
        ++idle;
        usleep(10000);
        continue;
      }
      b.resize(static_cast<size_t>(n));
      out.push_back(b);
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c && ttls; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          ttls->push_back(v);
        }
      }
    }
    return out;
  }
  int fd = -1;
  Address addr;
};

class UdpBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    p2p::kEngine = base_;
  }
  void TearDown() override {
    UdpSocket::failSegmentedSends(0, 0);
    p2p::kEngine = nullptr;
    event_base_free(base_);
  }
  UdpSocket* open() {
    UdpSocket* s = UdpSocket::create();
    s->bind(loop4(0));
    s->incref();
    EXPECT_EQ(s->prepare(), 0);
    return s;
  }
  // Two sockets that segment and coalesce; false (both released) on a kernel
  // without the offload.
  bool openOffloaded(UdpSocket** rx, UdpSocket** tx) {
    *rx = open();
    *tx = open();
    if ((*rx)->coalescing() && (*tx)->segmenting()) return true;
    (*tx)->decref();
    (*rx)->decref();
    return false;
  }
  void pass() {
    usleep(20000);
    event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  event_base* base_ = nullptr;
};

struct Case {
  const char* name;
  std::vector<size_t> sizes;
};

std::vector<size_t> repeat(size_t size, size_t n) { return std::vector<size_t>(n, size); }

std::vector<size_t> join(std::vector<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"one tick of full datagrams past the batch limit", repeat(1172, UdpSocket::SendBatch::kMax * 2 + 9)},
      {"a short one ends a run, a longer one starts the next",
       join({repeat(1172, 5), {700}, repeat(1172, 3), {1300, 1300}, {2, 2, 2}, repeat(1172, 4), {40}})},
      {"more than 64 KiB of equal datagrams", repeat(1472, 60)},
      {"one too large for a slot between others", join({repeat(1172, 3), {4000}, repeat(1172, 3)})},
      {"single datagram", {1172}},
  };
  return c;
}

std::vector<Bytes> sendAll(UdpSocket* s, const Address& to, const std::vector<size_t>& sizes, bool batched) {
  std::vector<Bytes> sent;
  std::unique_ptr<UdpSocket::SendBatch> batch(batched ? new UdpSocket::SendBatch : nullptr);
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(datagram(i, sizes[i]));
    EXPECT_EQ(s->sendto(sent.back().data(), sent.back().size(), to, 64), static_cast<ssize_t>(sizes[i]));
  }
  return sent;
}

}  // namespace

TEST_F(UdpBatch, PeerReceivesWhatSingleSendsGive) {
  for (int mode = 0; mode < 3; ++mode) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + (mode == 0 ? " (single sends)" : mode == 1 ? " (batched)" : " (batched, no segmentation)"));
      UdpSocket* s = open();
      if (mode == 1 && !s->segmenting()) std::printf("  kernel without segmentation offload: batches use sendmmsg\n");
      // An old kernel's answer to the first segmented send.
      if (mode == 2) UdpSocket::failSegmentedSends(1, ENOPROTOOPT);
      PlainPeer peer;
      std::vector<Bytes> sent = sendAll(s, peer.addr, c.sizes, mode != 0);
      EXPECT_EQ(peer.drain(sent.size()), sent);
      if (mode == 2 && c.sizes.size() > 1) {
        EXPECT_FALSE(s->segmenting());
      }
      EXPECT_EQ(s->errcode(), 0);
      s->decref();
    }
  }
}

TEST_F(UdpBatch, RefusedSegmentationFallsBackWithNothingLost) {
  for (int err : {EINVAL, ENOPROTOOPT, EIO, EOPNOTSUPP, EMSGSIZE}) {
    SCOPED_TRACE(err);
    UdpSocket* s = open();
    if (!s->segmenting()) {
      s->decref();
      GTEST_SKIP() << "kernel without segmentation offload";
    }
    UdpSocket::failSegmentedSends(1, err);
    PlainPeer peer;
    std::vector<Bytes> sent = sendAll(s, peer.addr, repeat(1172, 20), true);
    EXPECT_EQ(peer.drain(sent.size()), sent);
    EXPECT_EQ(s->errcode(), 0);
    // A size the path refused keeps segmentation for the next batch.
    EXPECT_EQ(s->segmenting(), err == EMSGSIZE);
    s->decref();
  }
}

// Any other error is the first datagram's, as its single send would have met
// it; the others still go.
TEST_F(UdpBatch, OtherSegmentedSendErrorLosesOnlyTheFirst) {
  UdpSocket* s = open();
  if (!s->segmenting()) {
    s->decref();
    GTEST_SKIP() << "kernel without segmentation offload";
  }
  UdpSocket::failSegmentedSends(1, ECONNREFUSED);
  PlainPeer peer;
  std::vector<Bytes> sent = sendAll(s, peer.addr, repeat(1172, 10), true);
  EXPECT_EQ(peer.drain(9), std::vector<Bytes>(sent.begin() + 1, sent.end()));
  EXPECT_EQ(s->errcode(), ECONNREFUSED);
  EXPECT_TRUE(s->segmenting());
  s->decref();
}

// What one batch collected leaves before anything that would change how it
// leaves: another socket's send, a TTL change, the socket going away.
TEST_F(UdpBatch, OrderAcrossSocketsTtlsAndRelease) {
  UdpSocket* a = open();
  UdpSocket* b = open();
  PlainPeer peer;
  std::vector<Bytes> sent;
  std::vector<int> ttls;
  {
    UdpSocket::SendBatch batch;
    auto put = [&](UdpSocket* s, u32 ttl) {
      sent.push_back(datagram(sent.size(), 1172));
      ttls.push_back(static_cast<int>(ttl));
      ASSERT_EQ(s->sendto(sent.back().data(), sent.back().size(), peer.addr, ttl), 1172);
    };
    put(a, 64);
    put(a, 64);
    put(b, 64);
    put(a, 64);
    put(a, 9);
    put(a, 9);
    put(a, 64);
    put(b, 64);
    put(b, 64);
    // Released inside the batch: what it collected still goes, and first.
    b->decref();
    put(a, 64);
  }
  std::vector<int> seen;
  EXPECT_EQ(peer.drain(sent.size(), &seen), sent);
  EXPECT_EQ(seen, ttls);
  a->decref();
}

// The kernel hands a coalescing socket a segmented burst in one read: split,
// it is the datagrams as sent, at most a readiness event's budget per pass,
// the rest held and then delivered once each.
TEST_F(UdpBatch, CoalescedReadSplitsIntoTheSentDatagrams) {
  UdpSocket *rx, *tx;
  if (!openOffloaded(&rx, &tx)) GTEST_SKIP() << "kernel without segmentation offload";
  int big = 8 << 20;
  setsockopt(rx->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  const Address to = loop4(rx->port());
  {
    FeatureBus bus(rx, kEmptyAddr, {0x42});
    // Three ticks' bursts, the last one ending short; two bursts more than
    // one event takes.
    std::vector<size_t> sizes = join({repeat(1172, 50), repeat(1172, 50), repeat(1172, 29), {300}});
    std::vector<Bytes> sent = sendAll(tx, to, sizes, true);
    pass();
    EXPECT_EQ(bus.got.size(), static_cast<size_t>(UdpSocket::kMaxDatagramsPerEvent));
    EXPECT_GE(rx->coalescedReads(), 1u);
    for (int i = 0; i < 5 && bus.got.size() < sent.size(); ++i) pass();
    EXPECT_EQ(bus.got, sent);
    for (const Address& src : bus.srcSeen) EXPECT_EQ(src, loop4(tx->port()));
  }
  tx->decref();
  rx->decref();
}

// A bus that asks to stop in the middle of a coalesced read gets the rest of
// it, in order and once, on the next pass.
TEST_F(UdpBatch, StopInsideCoalescedReadHoldsTheRest) {
  UdpSocket *rx, *tx;
  if (!openOffloaded(&rx, &tx)) GTEST_SKIP() << "kernel without segmentation offload";
  const Address to = loop4(rx->port());
  {
    FeatureBus bus(rx, kEmptyAddr, {0x42});
    bus.onReceive([&](Bus*, const u8* d, size_t n) {
      bus.got.emplace_back(d, d + n);
      return bus.got.size() == 7 || bus.got.size() == 30 ? -1 : 0;
    });
    std::vector<Bytes> sent = sendAll(tx, to, repeat(1172, 40), true);
    pass();
    EXPECT_EQ(bus.got.size(), 7u);
    for (int i = 0; i < 5 && bus.got.size() < sent.size(); ++i) pass();
    EXPECT_EQ(bus.got, sent);
  }
  tx->decref();
  rx->decref();
}

// Two ticks at the fastest pacing arrive at once from a batching peer; the
// socket must hold them until its loop comes round (the kernel's default
// receive buffer held about 90 and dropped the rest).
TEST_F(UdpBatch, TwoFullTicksWaitWholeInTheSocket) {
  long cap = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &cap) != 1) cap = 0;
    std::fclose(f);
  }
  if (cap < UdpSocket::kReceiveBuffer)
    GTEST_SKIP() << "the kernel caps receive buffers at " << cap << " bytes (net.core.rmem_max)";
  UdpSocket* rx = open();
  UdpSocket* tx = open();
  const Address to = loop4(rx->port());
  {
    FeatureBus bus(rx, kEmptyAddr, {0x42});
    std::vector<Bytes> sent = sendAll(tx, to, repeat(1172, 2 * 200), true);
    for (int i = 0; i < 20 && bus.got.size() < sent.size(); ++i) pass();
    EXPECT_EQ(bus.got.size(), sent.size());
    EXPECT_TRUE(bus.got == sent);
  }
  tx->decref();
  rx->decref();
}
