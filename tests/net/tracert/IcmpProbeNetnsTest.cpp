// The echo socket against a router made in network namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "net/tracert/IcmpProbe.h"
#include "net/tracert/NetnsChain.h"

using namespace p2p::net::icmp;
using tracert_test::Hop;
using tracert_test::NetnsChain;

namespace {

// Sends one echo and returns what the first fruitful drain hands over. An empty result stands for
// a failed setup, a failed send or silence, so callers check the size before they index.
std::vector<Answer> sendAndCollect(Probe& probe, int ttl, const std::string& target, uint16_t id) {
  std::vector<Answer> got;
  if (probe.setTtl(ttl) != 0) return got;
  uint8_t buf[kProbeSize] = {};
  packEcho(buf, sizeof(buf), id, 0);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  inet_pton(AF_INET, target.c_str(), &dest.sin_addr);
  if (probe.sendTo(buf, sizeof(buf), dest) != static_cast<ssize_t>(sizeof(buf))) return got;
  pollfd p{probe.fd(), POLLIN, 0};
  // At most 20 waits of 100 ms, about two seconds. revents is not looked at: poll reports POLLERR
  // without being asked, and that is how a filled error queue shows itself.
  for (int waited = 0; got.empty() && waited < 20; ++waited) {
    if (::poll(&p, 1, 100) <= 0) continue;
    probe.drain([&](const Answer& a) {
      got.push_back(a);
      return true;
    });
  }
  return got;
}

std::string text(const sockaddr_in& a) {
  char s[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, s, sizeof(s));
  return s;
}

TEST(IcmpProbeNetns, TimeExceededFromErrorQueueAndEchoReply) {
  if (!NetnsChain::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  // One router between client and target: a TTL of 1 expires at the router, while 64 reaches the
  // target.
  NetnsChain chain({Hop{false, false}});
  ASSERT_TRUE(chain.ok()) << "could not build the namespaces";
  bool ran = chain.runInClient([&] {
    // Created inside the lambda so that its socket belongs to the client's namespace.
    Probe probe;
    uint16_t id = 4321;
    // A failed ASSERT leaves only this lambda. runInClient still returns true, and the failure is
    // recorded by gtest.
    ASSERT_GE(probe.open(id), 0);
    EXPECT_EQ(id, 4321);  // the bound port is the identifier on the wire

    auto te = sendAndCollect(probe, 1, chain.targetAddr(), id);
    ASSERT_EQ(te.size(), 1u);
    EXPECT_EQ(te[0].type, kTimeExceeded);
    EXPECT_EQ(te[0].id, id);
    EXPECT_EQ(text(te[0].from), chain.routerAddr(1));

    // The error queue is empty again: nothing is left to read.
    pollfd p{probe.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    auto reply = sendAndCollect(probe, 64, chain.targetAddr(), id);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, kEchoReply);
    EXPECT_EQ(reply[0].id, id);
    EXPECT_EQ(text(reply[0].from), chain.targetAddr());
  });
  EXPECT_TRUE(ran) << "could not enter the client namespace";
}

TEST(IcmpProbeNetns, OneDrainEmptiesTheErrorQueue) {
  if (!NetnsChain::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  NetnsChain chain({Hop{false, false}});
  ASSERT_TRUE(chain.ok());
  const bool ran = chain.runInClient([&] {
    Probe probe;
    uint16_t id = 0;
    ASSERT_GE(probe.open(id), 0);
    ASSERT_EQ(probe.setTtl(1), 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    inet_pton(AF_INET, chain.targetAddr().c_str(), &dest.sin_addr);
    uint8_t buf[kProbeSize] = {};
    packEcho(buf, sizeof(buf), id, 0);
    // Four probes expire at the router and must give four errors. This relies on NetnsChain
    // turning off the router's ICMP rate limit; the pause below lets them all arrive before the
    // single drain.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(probe.sendTo(buf, sizeof(buf), dest), static_cast<ssize_t>(sizeof(buf)));
    ::usleep(300 * 1000);
    pollfd p{probe.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    int seen = 0;
    // The return value counts the answers handed to the handler, so it has to agree with seen.
    EXPECT_EQ(probe.drain([&](const Answer& a) {
      EXPECT_EQ(a.type, kTimeExceeded);
      ++seen;
      return true;
    }),
              4);
    EXPECT_EQ(seen, 4);
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing left to make the loop spin
    // A handler that stops the drain leaves the rest for the next readiness.
    for (int i = 0; i < 2; ++i) probe.sendTo(buf, sizeof(buf), dest);
    ::usleep(300 * 1000);
    // The answer on which the handler stops is still consumed and counted. Two probes therefore
    // give 1 here and 1 in the next drain.
    EXPECT_EQ(probe.drain([](const Answer&) { return false; }), 1);
    EXPECT_EQ(probe.drain([](const Answer&) { return true; }), 1);
  });
  EXPECT_TRUE(ran) << "could not enter the client namespace";
}

TEST(IcmpProbeNetns, ForbiddenGroupCannotOpen) {
  if (!NetnsChain::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  // The range "1 0" has its low end above its high end and so contains no group: the kernel then
  // refuses ping sockets even to root. With no routers, client and target are linked directly.
  NetnsChain chain({}, "1 0");
  ASSERT_TRUE(chain.ok());
  const bool ran = chain.runInClient([] {
    Probe probe;
    uint16_t id = 1;
    EXPECT_EQ(probe.open(id), -1);
    EXPECT_EQ(probe.fd(), -1);
  });
  EXPECT_TRUE(ran) << "could not enter the client namespace";
}

}  // namespace
