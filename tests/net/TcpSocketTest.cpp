/*
 * Drives a TcpSocket against a plain listening socket on loopback, with both ends in one thread.
 * Tests write raw bytes on the accepted descriptor, run the event loop for a few milliseconds and
 * look at what the FeatureBus objects recorded, or send through the socket and compare the bytes
 * that reach the server side. Nothing arrives at a bus until the loop runs, so each serverWrite is
 * followed by spin. The later tests cover closing, deletion inside handlers and the replacement of
 * kMaster.
 */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "framework/Looper.h"
#include "net/NetLog.h"
#include "net/TcpSocket.h"
#include "net/TestBus.h"
#include "net/module.h"

using namespace p2p::net;

namespace {

// Takes two digits per byte, so "0401" gives 04 01; a last odd digit would be dropped.
std::vector<u8> hex(const std::string& h) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

class Tcp : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    p2p::kEngine = base_;
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getLocalPort reads it back after the bind so that
    // clients can connect to server_.
    server_ = Address::ipv4(htonl(INADDR_LOOPBACK), 0);
    ASSERT_EQ(::bind(lfd_, server_.sa(), server_.length()), 0);
    ASSERT_EQ(listen(lfd_, 4), 0);
    server_.setPort(getLocalPort(lfd_));
  }
  void TearDown() override {
    if (cfd_ >= 0) ::close(cfd_);
    ::close(lfd_);
    // The global pointer is cleared before the loop is freed, so it does not dangle between tests.
    p2p::kEngine = nullptr;
    event_base_free(base_);
  }
  // The kernel completes a loopback connection through the listen backlog, so accept can return
  // before the client's loop has run; spin then lets the client notice that it is connected. The
  // caller owns one reference and gives it back with decref.
  TcpSocket* connectClient() {
    TcpSocket* s = TcpSocket::create();
    s->incref();
    EXPECT_EQ(s->prepare(), 0);
    EXPECT_EQ(s->connect(server_), 0);
    cfd_ = accept(lfd_, nullptr, nullptr);
    EXPECT_GE(cfd_, 0);
    spin();
    return s;
  }
  void spin(int ms = 30) {
    // The time goes into the microseconds field alone, so ms has to stay below 1000.
    timeval t{0, ms * 1000};
    event_base_loopexit(base_, &t);
    event_base_dispatch(base_);
  }
  void serverWrite(const std::vector<u8>& b) {
    ASSERT_EQ(write(cfd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Alternates between running the client's loop and reading, since the client may need the loop
  // to flush its output. It gives up after 100 turns of 10 ms, about one second, or at end of
  // stream, and then returns fewer than n bytes.
  std::vector<u8> serverRead(size_t n) {
    std::vector<u8> out(n);
    size_t got = 0;
    for (int i = 0; i < 100 && got < n; ++i) {
      spin(10);
      pollfd p{cfd_, POLLIN, 0};
      // Polling with no timeout keeps the blocking read from stalling the thread that also has to
      // run the client.
      if (poll(&p, 1, 0) <= 0) continue;
      ssize_t r = read(cfd_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  event_base* base_ = nullptr;
  int lfd_ = -1;
  // Stays -1 while no connection is accepted; a test that closes it early sets it back to -1 so
  // that TearDown does not close the number twice.
  int cfd_ = -1;
  Address server_;
};

const char* kStunAnswer =
    "0101000c2112a442000102030405060708090a0b"
    "000100080001138d7f000001";  // 32 bytes: header, cookie, id, 12 attribute bytes

}  // namespace

TEST_F(Tcp, PunchPacketGetsLengthOnTheStreamAndLosesItOnArrival) {
  TcpSocket* s = connectClient();
  EXPECT_EQ(s->remote(), server_);
  EXPECT_EQ(s->port(), s->local().hostPort());
  {
    // The inner scope ends the bus before the test drops its reference, because the bus destructor
    // still unregisters on the socket.
    FeatureBus bus(s, kEmptyAddr, {0x04, 0x01});
    // These 12 bytes carry their own length field, 0008. On the stream a further two-byte length
    // goes in after the first two bytes and counts the ten that followed them, 000a, which makes
    // 14 bytes.
    auto pkt = hex("04010008" "0102030405060708");
    EXPECT_EQ(s->sendto(pkt.data(), pkt.size(), server_, 3), 0);
    auto wire = serverRead(14);
    EXPECT_EQ(wire, hex("0401000a0008" "0102030405060708"));
    serverWrite(wire);
    spin();
    ASSERT_EQ(bus.got.size(), 1u);
    EXPECT_EQ(bus.got[0], pkt);
    EXPECT_EQ(bus.hopsSeen[0], 64);
    EXPECT_EQ(bus.srcSeen[0], server_);
    EXPECT_EQ(bus.dstSeen[0], s->local());

    // The evbuffer form copies, never drains.
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, pkt.data(), pkt.size());
    EXPECT_EQ(s->sendto(b, server_, 64), 0);
    EXPECT_EQ(evbuffer_get_length(b), pkt.size());
    evbuffer_free(b);
    EXPECT_EQ(serverRead(14), wire);
  }
  s->decref();
}

TEST_F(Tcp, ConnectedSocketGetsTheLargerReceiveBuffer) {
  TcpSocket* s = connectClient();
  long rmemMax = 0;
  if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
    // An unreadable limit leaves 0, which stops the test below rather than making the size check
    // trivially true.
    if (fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    fclose(f);
  }
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  // Linux doubles what it is given and caps it at rmem_max first.
  ASSERT_GT(rmemMax, 0);
  EXPECT_GE(size, 2 * std::min<long>(so_recvbuf, rmemMax));
  s->decref();
}

TEST_F(Tcp, StunAnswerReassembledFromPieces) {
  TcpSocket* s = connectClient();
  {
    FeatureBus bus(s, kEmptyAddr, {0x01, 0x01});
    auto stun = hex(kStunAnswer);
    ASSERT_EQ(stun.size(), 32u);
    EXPECT_EQ(s->sendto(stun.data(), stun.size(), server_, 64), 0);
    EXPECT_EQ(serverRead(32), stun);  // unchanged on the stream

    // The pieces end after 4, 14 and 32 bytes: first just the type and length, then part of the
    // id, then the whole message. Nothing may be dispatched before the last piece.
    size_t cut[] = {4, 10, 18};
    size_t at = 0;
    for (size_t n : cut) {
      EXPECT_EQ(bus.got.size(), 0u);
      serverWrite(std::vector<u8>(stun.begin() + at, stun.begin() + at + n));
      at += n;
      spin();
    }
    ASSERT_EQ(bus.got.size(), 1u);
    EXPECT_EQ(bus.got[0], stun);
  }
  s->decref();
}

TEST_F(Tcp, EveryWholeFrameOfOneReadIsDispatched) {
  TcpSocket* s = connectClient();
  {
    FeatureBus stunBus(s, kEmptyAddr, {0x01, 0x01});
    // A one-byte feature matches every frame that begins with 04, whatever its second byte.
    FeatureBus punchBus(s, kEmptyAddr, {0x04});
    auto stun = hex(kStunAnswer);
    std::vector<u8> all = hex("04010001aa" "04020000");  // two punch frames: 04 01 aa and 04 02
    all.insert(all.end(), stun.begin(), stun.end());
    auto tail = hex("04030002");  // header of a frame whose body is still to come
    all.insert(all.end(), tail.begin(), tail.end());
    serverWrite(all);
    spin();
    ASSERT_EQ(punchBus.got.size(), 2u);
    EXPECT_EQ(punchBus.got[0], hex("0401aa"));
    EXPECT_EQ(punchBus.got[1], hex("0402"));
    EXPECT_EQ(stunBus.got.size(), 1u);
    serverWrite(hex("bbcc"));
    spin();
    ASSERT_EQ(punchBus.got.size(), 3u);
    // The two body bytes complete the header kept from the earlier read, and the length 0002 is
    // taken out again.
    EXPECT_EQ(punchBus.got[2], hex("0403bbcc"));

    // A stop leaves the rest for the loop's next pass, not for new bytes.
    punchBus.result = -1;
    serverWrite(hex("04040000" "04050000"));
    spin();
    EXPECT_EQ(punchBus.got.size(), 5u);  // one per pass: both arrive without new bytes
  }
  s->decref();
}

TEST_F(Tcp, OversizeAndMalformedPacketsAreRefused) {
  NetLog log;
  TcpSocket* s = connectClient();
  std::vector<u8> big(TcpSocket::kMaxPacket + 1, 0x04);
  EXPECT_EQ(s->sendto(big.data(), big.size(), server_, 64), -1);
  big.resize(TcpSocket::kMaxPacket);
  EXPECT_EQ(s->sendto(big.data(), big.size(), server_, 64), 0);
  auto wire = serverRead(TcpSocket::kMaxPacket + 2);
  ASSERT_EQ(wire.size(), TcpSocket::kMaxPacket + 2);
  // The length field counts all but the first two packet bytes, so its ceiling of 65535 is reached
  // by a packet of 65537 bytes.
  EXPECT_EQ(wire[2], 0xFF);
  EXPECT_EQ(wire[3], 0xFF);
  auto stun = hex(kStunAnswer);
  EXPECT_EQ(s->sendto(stun.data(), 31, server_, 64), -1);  // its length says 32
  u8 one = 4;
  // One byte is too short for the two leading bytes that the stream length has to follow.
  EXPECT_EQ(s->sendto(&one, 1, server_, 64), -1);
  s->decref();
}

TEST_F(Tcp, ServerCloseIsErrorSevenForEveryBus) {
  TcpSocket* s = connectClient();
  std::set<FeatureBus*> live;
  for (u8 f : {0x04, 0x05, 0x06}) live.insert(new FeatureBus(s, kEmptyAddr, {f}));
  std::vector<FeatureBus*> called;
  FeatureBus* victim = nullptr;
  for (FeatureBus* x : live)
    x->onError([&, x](Bus*, int code, const std::string& msg) {
      EXPECT_EQ(code, 7);
      EXPECT_EQ(msg, "tcp connection close");
      EXPECT_NE(x, victim) << "a deleted bus was called";
      called.push_back(x);
      if (!victim) {
        // The first bus to hear it deletes another one.
        for (FeatureBus* o : live)
          if (o != x) victim = o;
        live.erase(victim);
        delete victim;
      }
    });
  ::close(cfd_);
  cfd_ = -1;
  spin();
  // Three buses were registered and one was deleted before its turn, which leaves two calls.
  EXPECT_EQ(called.size(), 2u);
  // Sends are refused from now on, with the same error.
  called.clear();
  u8 d[] = {4, 1, 0, 0};
  EXPECT_EQ(s->sendto(d, 4, server_, 64), -1);
  // victim is already set, so this round deletes nothing and both survivors hear the error.
  EXPECT_EQ(called.size(), 2u);
  for (FeatureBus* x : live) delete x;
  s->decref();
}

TEST_F(Tcp, LastReleaseInsideErrorHandlerIsSafe) {
  TcpSocket* s = connectClient();
  auto* a = new FeatureBus(s, kEmptyAddr, {0x04});
  auto* b = new FeatureBus(s, kEmptyAddr, {0x05});
  int calls = 0;
  auto handler = [&](Bus* self, int, const std::string&) {
    ++calls;
    delete static_cast<FeatureBus*>(self);
    if (calls == 1) s->decref();  // the test's own reference goes too
  };
  a->onError(handler);
  b->onError(handler);
  ::close(cfd_);
  cfd_ = -1;
  spin();
  // The first call gave back the test's reference while the other bus was still registered, and
  // the second deleted that bus. No decref follows, as s must not be touched any more.
  EXPECT_EQ(calls, 2);
}

TEST_F(Tcp, ChangeMasterDstReplacesTheMaster) {
  initState();
  changeMasterDst(server_);
  ASSERT_NE(kMaster, nullptr);
  Socket* first = kMaster;
  EXPECT_EQ(first->refs(), 1u);
  cfd_ = accept(lfd_, nullptr, nullptr);
  spin();
  auto* t = dynamic_cast<TcpSocket*>(first);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->remote(), server_);
  first->incref();  // a bus-like holder keeps the old one alive
  changeMasterDst(server_);
  EXPECT_NE(kMaster, first);
  // The holder's incref made two references and the replacement gave up the one that belonged to
  // kMaster.
  EXPECT_EQ(first->refs(), 1u);
  first->decref();
  int second = accept(lfd_, nullptr, nullptr);
  EXPECT_GE(second, 0);
  ::close(second);
  kMaster->decref();
  // Cleared by hand because the reference was just given back and the global would still point at
  // the old socket.
  kMaster = nullptr;
  destroyState();
}
