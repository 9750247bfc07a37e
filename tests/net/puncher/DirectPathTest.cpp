// Who may speak on the direct path: a worker in Syn on a real master socket
// on loopback, its peer and a stranger on plain sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/puncher/PunchHarness.h"
#include "net/punch/Buses.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace test {

using punch::Worker;

namespace {

// A plain UDP socket on a loopback address.
struct Plain {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  explicit Plain(const char* ip) {
    at.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t l = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &l);
  }
  ~Plain() { ::close(fd); }
  Address address() const { return Address::ipv4(at.sin_addr.s_addr, at.sin_port); }
  void sendTo(const Address& to, const std::vector<u8>& b) const {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = to.port();
    d.sin_addr.s_addr = to.v4();
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }
  // Datagrams waiting now.
  size_t drain() const {
    size_t n = 0;
    u8 buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
};

// Port then IPv4 bytes, both as they travel.
std::vector<u8> wire(const char* ip, uint16_t port) {
  std::vector<u8> b(6);
  uint16_t p = htons(port);
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  std::memcpy(b.data(), &p, 2);
  std::memcpy(b.data() + 2, &a, 4);
  return b;
}

}  // namespace

class DirectPath : public PunchTest {
 protected:
  void SetUp() override {
    PunchTest::SetUp();
    master_ = UdpSocket::create();
    master_->bind(v4("127.0.0.1", 0));
    ASSERT_EQ(master_->prepare(), 0);
    master_->incref();
    kMaster = master_;
  }
  void TearDown() override {
    delete worker_;
    worker_ = nullptr;
    kMaster = nullptr;
    master_->decref();
    PunchTest::TearDown();
  }

  // A worker in Syn towards the peer's socket, whose NAT-type byte is nat.
  void synTowards(const Plain& peer, u8 nat) {
    me_ = character(v4("127.0.0.1", master_->port()), v4("127.0.0.9", 7001), 0x00);
    him_ = character(peer.address(), v4("127.0.0.9", 7002), nat);
    delete worker_;
    worker_ = Worker::create();
    worker_->setPuncher(a_.puncher)->setBase(kEngine)->as(&me_)->tunnelTo(&him_);
    worker_->setSocket(master_);
    worker_->setStage(Worker::kRunning);
    worker_->enter(punch::kSyn);
  }

  // The prefix the worker's direct bus listens for: kind, FC, own aim, the
  // peer's protocol, IPv6 flag, agent and outer; then a bare ECHO.
  std::vector<u8> echo(const Plain& peer) const {
    std::vector<u8> b{0x06, 0xFC};
    auto add = [&b](const std::vector<u8>& v) { b.insert(b.end(), v.begin(), v.end()); };
    add(wire("127.0.0.1", master_->port()));
    b.push_back(0x00);
    b.push_back(0x00);
    add(wire("127.0.0.9", 7002));
    add(wire("127.0.0.2", ntohs(peer.at.sin_port)));
    add({0x04, 0x02, 0x00, 0x00});
    return b;
  }

  UdpSocket* master_ = nullptr;
  Worker* worker_ = nullptr;
  Character me_, him_;
};

TEST_F(DirectPath, OnlyThePeersAddressCanAnswerTheSyn) {
  struct Case {
    const char* name;
    u8 nat;            // the peer's NAT-type byte
    const char* from;  // "aim", "port" (the peer's IP, another port) or "stranger"
    bool adopted;
  } cases[] = {
      {"a stranger, cone peer", 0x00, "stranger", false},
      {"another port of a cone peer", 0x00, "port", false},
      {"a stranger, symmetric peer", 0x10, "stranger", false},
      {"another port of a symmetric peer", 0x10, "port", true},
      {"the cone peer's aim", 0x00, "aim", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plain peer("127.0.0.2"), otherPort("127.0.0.2"), stranger("127.0.0.99");
    synTowards(peer, c.nat);
    ASSERT_TRUE(p2p::test::runUntil([&] { return peer.drain() > 0; }, 1_s)) << "no SYN at the peer";
    const Plain& sender = std::strcmp(c.from, "aim") == 0 ? peer : std::strcmp(c.from, "port") == 0 ? otherPort : stranger;
    sender.sendTo(v4("127.0.0.1", master_->port()), echo(peer));
    p2p::test::runUntil([&] { return worker_->state() != punch::kSyn; }, 300_ms);
    if (c.adopted) {
      EXPECT_EQ(worker_->state(), punch::kConfirm);
      ASSERT_NE(worker_->outcome(), nullptr);
      EXPECT_EQ(worker_->outcome()->addr(), sender.address());
    } else {
      EXPECT_EQ(worker_->state(), punch::kSyn);
      EXPECT_EQ(worker_->outcome(), nullptr);
      // The direct bus still aims at the peer: the next SYN goes there.
      EXPECT_EQ(worker_->directBus()->addr(), peer.address());
    }
  }
}

}  // namespace test
}  // namespace net
}  // namespace p2p
