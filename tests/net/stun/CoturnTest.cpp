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

#include "DetectorFixture.h"

using namespace stuntest;

namespace {

const char* kTurnserver = "/usr/bin/turnserver";

// True when UDP and TCP port `port` are free on 127.0.0.1 and 127.0.0.2.
bool portFree(int port) {
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = socket(AF_INET, type, 0);
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, ip, &sa.sin_addr);
      const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

// Answers a classic binding request within 200 ms.
bool answers(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const uint8_t req[20] = {0, 1, 0, 0, 0x12, 0x21, 0x34, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  timeval tv = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[1500];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  return n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
}

class Coturn {
 public:
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  bool start() {
    char tmpl[] = "/tmp/stun-coturn-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    const std::string conf = dir_ + "/empty.conf";
    std::ofstream(conf.c_str()).close();
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int p = 20000 + 2 * (std::rand() % 15000);
      if (portFree(p) && portFree(p + 1)) port_ = p;
    }
    if (port_ == 0) return false;
    const std::string portText = std::to_string(port_);
    const std::string pidfile = dir_ + "/turnserver.pid";
    const std::string log = dir_ + "/turnserver.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(kTurnserver, kTurnserver, "-c", conf.c_str(), "--listening-ip", "127.0.0.1", "--listening-ip",
            "127.0.0.2", "--listening-port", portText.c_str(), "--no-tls", "--no-dtls", "--no-cli", "--pidfile",
            pidfile.c_str(), "--log-file", log.c_str(), "--db", (dir_ + "/turndb").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 50; ++i) {
      if (answers(port_)) return true;
      usleep(100000);
    }
    return false;
  }

  std::string primary() const { return "127.0.0.1:" + std::to_string(port_); }
  // coturn's alternate address: the other listening IP, the next port.
  std::string alternate() const { return "127.0.0.2:" + std::to_string(port_ + 1); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

class StunCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTurnserver, X_OK) != 0) GTEST_SKIP() << "coturn's turnserver is not installed";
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
