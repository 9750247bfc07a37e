// Address detection over TCP (the framing of the TCP socket), against the
// test STUN server on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "DetectorFixture.h"
#include "net/TcpSocket.h"
#include "net/module.h"
#include "support/StunServer.h"

using namespace stuntest;
using testpeer::StunServer;

namespace {

class StunTcp : public ::testing::Test {
 protected:
  void TearDown() override {
    run_.reset();
    if (p2p::net::kMaster) p2p::net::kMaster->decref();
    p2p::net::kMaster = nullptr;
  }
  bool startServer(StunServer& s, const std::string& mode) {
    StunServer::Options o;
    o.mode = mode;
    return s.start(o);
  }
  // The thread's master socket, connected to `server`.
  p2p::net::TcpSocket* connectMaster(const std::string& server) {
    auto* sock = p2p::net::TcpSocket::create();
    sock->incref();
    EXPECT_EQ(0, sock->prepare());
    EXPECT_EQ(0, sock->connect(addr(server)));
    p2p::net::kMaster = sock;
    return sock;
  }
  DetectorRun& detector(p2p::net::Socket* sock, const std::vector<Address>& servers) {
    run_.reset(new DetectorRun(sock));
    run_->det->setMode(Detector::kMappedOnly);
    run_->det->setProtocol(p2p::net::TCP);
    run_->det->setRetryTimes(3);
    run_->det->setServers(servers);
    return *run_;
  }

  Loop loop_;
  std::unique_ptr<DetectorRun> run_;
};

TEST_F(StunTcp, MappedAddressThenKeepAlive) {
  StunServer server;
  ASSERT_TRUE(startServer(server, "normal"));
  p2p::net::TcpSocket* sock = connectMaster(server.primary());
  DetectorRun& r = detector(sock, {addr(server.primary())});
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return server.requests(server.ip1(), server.port1(), "tcp") >= 2; }, 5));
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(sock->local(), r.det->mapAddr());
  EXPECT_EQ(p2p::net::stun::ALIVE_SENSOR, r.det->sensor());
}

// The server going away reaches the detector as the bus's error, once the
// address is known.
TEST_F(StunTcp, ClosedConnectionIsTheDetectorsError) {
  StunServer server;
  ASSERT_TRUE(startServer(server, "normal"));
  p2p::net::TcpSocket* sock = connectMaster(server.primary());
  DetectorRun& r = detector(sock, {addr(server.primary())});
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return server.requests(server.ip1(), server.port1(), "tcp") >= 2; }, 5));
  server.stop();
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("error"); }, 5)) << r.joined();
  EXPECT_EQ("mapped,success,error", r.joined());
  EXPECT_EQ(7, r.errcode);
  EXPECT_EQ("tcp connection close", r.errmsg);
}

// A binding error crosses the stream with an inserted length and is then
// dropped like silence.
TEST_F(StunTcp, ErrorAnswersAreIgnored) {
  StunServer server;
  ASSERT_TRUE(startServer(server, "error"));
  p2p::net::TcpSocket* sock = connectMaster(server.primary());
  DetectorRun& r = detector(sock, {addr(server.primary())});
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 10)) << r.joined();
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(0x40, r.det->netType());
  EXPECT_EQ(3, server.requests(server.ip1(), server.port1(), "tcp"));
}

// A silent first server: the master socket is replaced by a connection to
// the next server, which the detector then uses.
TEST_F(StunTcp, SilentServerMovesTheMasterToTheNext) {
  StunServer dead, live;
  ASSERT_TRUE(startServer(dead, "silent"));
  ASSERT_TRUE(startServer(live, "normal"));
  p2p::net::TcpSocket* first = connectMaster(dead.primary());
  DetectorRun& r = detector(first, {addr(dead.primary()), addr(live.primary())});
  ASSERT_GE(r.det->start(), 0);
  ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 10)) << r.joined();
  EXPECT_EQ("mapped,success", r.joined());
  EXPECT_EQ(3, dead.requests(dead.ip1(), dead.port1(), "tcp"));
  p2p::net::Socket* master = p2p::net::kMaster;
  EXPECT_NE(static_cast<p2p::net::Socket*>(first), master);
  EXPECT_EQ(master, r.det->socket());
  EXPECT_EQ(addr(live.primary()), r.det->stunAddr());
  auto* now = dynamic_cast<p2p::net::TcpSocket*>(master);
  ASSERT_NE(nullptr, now);
  EXPECT_EQ(now->local(), r.det->mapAddr());
}

}  // namespace
