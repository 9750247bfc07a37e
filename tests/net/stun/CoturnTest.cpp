// An outside check: coturn (started here with an empty configuration, two
// loopback addresses, no TLS/DTLS/CLI) answers our requests and is classified.
// Only over UDP: coturn leaves classic requests on TCP unanswered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Coturn.h"
#include "DetectorFixture.h"

using namespace stuntest;

namespace {

class StunCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTurnserver()) GTEST_SKIP() << "coturn's turnserver is not installed";
    ASSERT_TRUE(coturn_.start()) << "turnserver did not answer";
  }
  Coturn coturn_;
  Loop loop_;
};

TEST_F(StunCoturn, MappedAddressOverUdp) {
  p2p::net::UdpSocket* sock = openUdp("127.0.0.1:0");
  const Address local = addr("127.0.0.1:" + std::to_string(sock->port()));
  {
    DetectorRun r(sock);
    r.det->setMode(Detector::kMappedOnly);
    r.det->setServers({addr(coturn_.primary())});
    ASSERT_GE(r.det->start(), 0);
    ASSERT_TRUE(loop_.runUntil([&] { return r.saw("success"); }, 5)) << r.joined();
    EXPECT_EQ("mapped,success", r.joined());
    EXPECT_EQ(local, r.det->mapAddr());
    EXPECT_EQ(addr(coturn_.alternate()), r.det->chgAddr());
  }
  sock->decref();
}

TEST_F(StunCoturn, ClassifiesLoopbackAsOpen) {
  p2p::net::UdpSocket* sock = openUdp("127.0.0.1:0");
  {
    DetectorRun r(sock);
    r.det->setMode(Detector::kFullTest);
    r.det->setServers({addr(coturn_.primary())});
    ASSERT_GE(r.det->start(), 0);
    // Open is answered from coturn's alternate address and port.
    ASSERT_TRUE(loop_.runUntil([&] { return r.det->sensor() == p2p::net::stun::ALIVE_SENSOR; }, 10)) << r.joined();
    EXPECT_EQ("mapped,success", r.joined());
    EXPECT_EQ(0, r.det->netType());
    EXPECT_EQ(p2p::net::FullCone, p2p::net::toNatType(r.det->netType()));
  }
  sock->decref();
}

}  // namespace
