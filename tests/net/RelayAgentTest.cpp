// The test STUN server as relay agent: what each relay prefix turns into at
// the receiver, where it comes from, and that our own buses speak it.
// Expected bytes were computed with python3 (struct/socket), not by this code.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "support/StunServer.h"

using namespace p2p::net;
using testpeer::StunServer;

namespace {

// Reads two digits per byte and ignores an odd last digit. A pair that begins with a non-hex
// character, such as a placeholder that fill() left in place, makes std::stoi throw.
std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexOf(const uint8_t* p, size_t n) { return p2p::conv::toHex(p, n); }

// An address as the relay prefixes carry it: port, then the IPv4 bytes.
std::string wire(const std::string& ip, int port) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", port);
  return buf + hexOf(reinterpret_cast<const uint8_t*>(&a.s_addr), 4);
}

// Replaces every {NAME} of tmpl by the value given for NAME.
std::string fill(std::string tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
  // The braces belong to the search text, so S does not match inside {S22}; they are also the 2
  // added to the replaced length. A value must not contain its own placeholder, or the inner loop
  // would not end.
  for (auto& v : values)
    for (size_t at; (at = tmpl.find("{" + v.first + "}")) != std::string::npos;)
      tmpl.replace(at, v.first.size() + 2, v.second);
  return tmpl;
}

// A plain OS UDP socket: a peer or another agent as the relay sees it.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  // sin_port stays 0, so the kernel picks a free port on bind; getsockname then tells which one,
  // for use in the relay prefixes.
  explicit Udp(const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd); }
  // Takes the port in host order. A failed ASSERT leaves just this helper, and the calling test
  // runs on.
  void send(const std::string& hex, const std::string& ip, int to) {
    auto b = bytesOf(hex);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(to));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(b.size()));
  }
  // The next datagram in hex and its source "ip:port"; "" after waitMs.
  std::string next(std::string* from, int waitMs = 2000) {
    // Waiting in poll() first keeps the blocking recvfrom from hanging the test when nothing
    // arrives. On a timeout or error *from keeps its old value.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "";
    uint8_t buf[2048];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n < 0) return "";
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    *from = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    return hexOf(buf, size_t(n));
  }
};

// Each test gets its own server process with relaying switched on, so the relay counters start
// from zero. A failed start is fatal in SetUp, which keeps the test body from running.
class RelayAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    StunServer::Options o;
    o.relay = true;
    ASSERT_TRUE(server_.start(o)) << "python3 " << StunServer::scriptPath() << " did not start";
    s1_ = server_.primary();
  }
  // Index 0 selects the first address or port and any other value the second, so an ip and port
  // pair reaches one of four server sockets.
  int portOf(int index) const { return index ? server_.port2() : server_.port1(); }
  const std::string& ipOf(int index) const { return index ? server_.ip2() : server_.ip1(); }

  StunServer server_;
  std::string s1_;  // where receivers expect relayed datagrams from
};

TEST_F(RelayAgent, EachPrefixArrivesStrippedFromTheFirstAddress) {
  Udp sender, receiver, otherAgent;
  // The ports are known only once the sockets are bound, so the table below uses placeholders that
  // are filled in just before sending.
  const std::vector<std::pair<std::string, std::string>> at = {
      {"R", wire("127.0.0.1", receiver.port)},
      {"S", wire(server_.ip1(), server_.port1())},
      {"S22", wire(server_.ip2(), server_.port2())},
      {"A", wire("127.0.0.1", otherAgent.port)}};
  // In each row the server removes the address it sends to and passes on the rest. The forward row
  // comes in with 32 bytes and leaves with 26, the 6 bytes of {R} being gone. With 26fb a second
  // address names the agent: if it is one of this server's own, both addresses go and the receiver
  // gets the datagram; otherwise just the agent address goes, and that agent gets 06fb with the
  // receiver still in front.
  struct Case {
    const char* what;
    int ip, port;  // server socket it is sent to
    const char* in;
    bool toOtherAgent;
    const char* out;
  } cases[] = {
      {"forward", 1, 1, "06fc{R}1388c000021400001b59cb0071091388c633641404010000", false,
       "06fc1388c000021400001b59cb0071091388c633641404010000"},
      {"forward, prefix only", 0, 0, "06fc{R}1388c000021400001b59cb0071091388c6336414", false,
       "06fc1388c000021400001b59cb0071091388c6336414"},
      {"relay", 0, 1, "06fb{R}1b58cb0071050fa0c633640705aabb", false, "06fb1b58cb0071050fa0c633640705aabb"},
      {"relay via this agent", 1, 0, "26fb{R}{S}1b58cb0071050fa0c633640705cc", false,
       "06fb1b58cb0071050fa0c633640705cc"},
      {"relay via this agent's other address", 0, 0, "26fb{R}{S22}1b58cb0071050fa0c633640705dd", false,
       "06fb1b58cb0071050fa0c633640705dd"},
      {"relay via another agent", 0, 0, "26fb1388c6336414{A}1b58cb0071050fa0c633640705ee", true,
       "06fb1388c63364141b58cb0071050fa0c633640705ee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender.send(fill(c.in, at), ipOf(c.ip), portOf(c.port));
    std::string from;
    EXPECT_EQ((c.toOtherAgent ? otherAgent : receiver).next(&from), c.out);
    // The rows use all four server sockets for input, yet the source must be the first address
    // each time.
    EXPECT_EQ(from, s1_);
  }
  auto n = server_.relayCounters();
  EXPECT_EQ(n.datagrams, 6);
  // Lengths as sent out, in row order, without the removed addresses; the 28 bytes of the fourth
  // row count as 16.
  EXPECT_EQ(n.bytes, 26 + 22 + 17 + 16 + 16 + 22);
  EXPECT_EQ(n.dropped, 0);
}

TEST_F(RelayAgent, MalformedOrUndeliverableDatagramsAreDropped) {
  Udp sender, receiver;
  const std::vector<std::pair<std::string, std::string>> at = {{"R", wire("127.0.0.1", receiver.port)},
                                                                {"S", wire(server_.ip1(), server_.port1())}};
  // The shortest complete prefixes are 28 bytes for 06fc, 20 for 06fb and 26 for 26fb, so the
  // three "one byte short" rows have 27, 19 and 25. The other rows are long enough but name a
  // destination that cannot be served.
  const char* bad[] = {
      "06fc",
      "06fc7f00",                                                 // inside the destination
      "06fc{R}1388c000021400001b59cb0071091388c63364",           // one byte short of the prefix
      "06fb{R}1b58cb0071050fa0c63364",                           // likewise
      "26fb{R}{S}1b58cb0071050fa0c63364",                        // likewise
      "06fc00007f0000011388c000021400001b59cb0071091388c6336414",  // port 0
      "06fb{S}1b58cb0071050fa0c633640705",                       // back to the agent itself
      "26fb{R}00007f0000011b58cb0071050fa0c633640705",           // agent port 0
      "07fc{R}1388c000021400001b59cb0071091388c633641404010000",   // TCP receiver, no connection
  };
  for (const char* b : bad) sender.send(fill(b, at), server_.ip1(), server_.port1());
  // Still serving: the next good datagram is the first thing that arrives.
  sender.send(fill("06fb{R}1b58cb0071050fa0c633640705ff", at), server_.ip1(), server_.port1());
  std::string from;
  EXPECT_EQ(receiver.next(&from), "06fb1b58cb0071050fa0c633640705ff");
  EXPECT_EQ(from, s1_);
  auto n = server_.relayCounters();
  EXPECT_EQ(n.datagrams, 1);
  EXPECT_EQ(n.bytes, 16);
  // Follows the table, so a new row needs no change here. The count can be read now because the
  // good datagram was sent last from the same socket and has already come through.
  EXPECT_EQ(n.dropped, long(sizeof bad / sizeof *bad));
  EXPECT_EQ(server_.command("reset"), "OK");
  n = server_.relayCounters();
  EXPECT_EQ(n.datagrams + n.bytes + n.dropped, 0);
}

// A TCP client of the agent: its outer address is its end of the connection.
struct TcpClient {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // The local port is read after connect(), since the kernel chooses it there; the relay prefix
  // needs it to name this client.
  bool connectTo(const std::string& ip, int to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(to));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return true;
  }
  ~TcpClient() { ::close(fd); }
  void send(const std::string& hex) {
    auto b = bytesOf(hex);
    ASSERT_EQ(::send(fd, b.data(), b.size(), 0), ssize_t(b.size()));
  }
  // Exactly n bytes in hex, or what came before 2 s passed.
  std::string read(size_t n) {
    std::vector<uint8_t> got;
    // An overall deadline, with poll() in slices of 100 ms, so that a stream that stalls halfway
    // ends the read as well. A closed connection ends it early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[256];
      // Never asks for more than is still missing, so the bytes of the next frame stay in the
      // socket for the next read.
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return hexOf(got.data(), got.size());
  }
};

TEST_F(RelayAgent, RelayFramesCrossBetweenTcpAndUdp) {
  TcpClient tcp;
  ASSERT_TRUE(tcp.connectTo(server_.ip1(), server_.port1()));
  // A binding answer proves the server has taken the connection.
  tcp.send("000100002112a442" "0102030405060708090a0b0c");
  const std::string head = tcp.read(4);
  ASSERT_EQ(head.substr(0, 4), "0101");
  // The STUN length field does not count the 20-byte header. After the 4 bytes already read, 16
  // more of the header and the body remain; taking them all makes the next read begin at the relay
  // frame.
  tcp.read(16 + size_t(std::stoi(head.substr(4), nullptr, 16)));

  Udp peer;
  const std::vector<std::pair<std::string, std::string>> at = {{"T", wire("127.0.0.1", tcp.port)},
                                                                {"R", wire("127.0.0.1", peer.port)}};
  // 07: the receiver is the TCP client; the stream carries type, length, rest.
  peer.send(fill("07fc{T}1388c000021400001b59cb0071091388c633641404010000", at), server_.ip2(), server_.port2());
  // The frame is 2 bytes of type, 2 of length and 24 of payload, which is why the length reads
  // 0x0018.
  EXPECT_EQ(tcp.read(28), "07fc00181388c000021400001b59cb0071091388c633641404010000");
  // Framed on the way in, a plain datagram from the first address on the way out.
  tcp.send(fill("06fb0014{R}1b58cb0071050fa0c633640705aa", at));
  std::string from;
  EXPECT_EQ(peer.next(&from), "06fb1b58cb0071050fa0c633640705aa");
  EXPECT_EQ(from, s1_);
  auto n = server_.relayCounters();
  EXPECT_EQ(n.datagrams, 2);
  // The TCP length field is not counted: the first frame is 28 bytes on the stream but adds 26.
  EXPECT_EQ(n.bytes, 26 + 16);
  EXPECT_EQ(n.dropped, 0);
}

// Two peers on their own library sockets, both behind this agent, with the
// Characters of the relay handshake (level 63: aim = agent).
class RelayAgentBuses : public RelayAgent {
 protected:
  // What one peer needs: self is handed to its own buses as the near end and to the other side's
  // buses as the far end. got keeps the arrivals of both bus kinds in order.
  struct Side {
    UdpSocket* socket = nullptr;
    Peer* peer = nullptr;
    Character self{};
    std::vector<std::string> got;
  };

  void SetUp() override {
    RelayAgent::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before the server address is used.
    if (HasFatalFailure()) return;
    base_ = event_base_new();
    // The engine pointer is published before the state and the sockets are created; TearDown goes
    // the opposite way and frees the event base last.
    p2p::kEngine = base_;
    initState();
    option::setCrossStunTurn(false);
    Address agent;
    ASSERT_EQ(agent.parseFrom(s1_), 0);
    for (Side* s : {&a_, &b_}) {
      s->socket = UdpSocket::create();
      Address local;
      local.parseFrom("127.0.0.1:0");
      s->socket->bind(local);
      // The socket is bound to port 0, so port() gives the real one only after prepare(); the
      // outer address below depends on it.
      ASSERT_EQ(s->socket->prepare(), 0);
      // The test's own reference keeps the socket alive while buses are created and destroyed on
      // it; TearDown gives it back.
      s->socket->incref();
      Address outer;
      outer.parseFrom("127.0.0.1:" + std::to_string(s->socket->port()));
      s->peer = Peer::create();
      s->peer->addCharacter(agent, 63, UDP);
      s->peer->addCharacter(outer, 62, UDP);
      s->self.peer = s->peer;
      s->self.aim = agent;
      s->self.agent = agent;
      s->self.outer = outer;
      s->self.level = 63;
      s->self.protocol = UDP;
    }
  }
  void TearDown() override {
    option::setCrossStunTurn(false);
    for (Side* s : {&a_, &b_}) {
      // SetUp may have stopped early, so the socket can still be null, and deleting a null peer
      // does nothing.
      if (s->socket) s->socket->decref();
      delete s->peer;
    }
    if (base_) {
      destroyState();
      p2p::kEngine = nullptr;
      event_base_free(base_);
    }
  }

  // Runs the loop until want datagrams reached the side, at most 5 s.
  bool pump(const Side& s, size_t want) {
    // Both sides share base_, so one loop pass serves both sockets. want is the total in got since
    // it was last cleared, not the number of new arrivals, and a total already reached returns at
    // once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.got.size() < want && std::chrono::steady_clock::now() < end) {
      event_base_loop(base_, EVLOOP_NONBLOCK);
      usleep(1000);
    }
    return s.got.size() >= want;
  }
  static Bus::ReceiveCb keep(Side& s, const char* bus) {
    // The callback holds a reference to the side, which must outlive the bus. The bus name in
    // front of the bytes shows which of the two buses took the datagram.
    return [&s, bus](Bus*, const uint8_t* d, size_t n) {
      s.got.push_back(std::string(bus) + ":" + hexOf(d, n));
      return 0;
    };
  }
  // Sending does not hand over the buffer, so it is released here whatever the result was.
  static ssize_t send(Bus& bus, const std::string& hex) {
    evbuffer* packet = evbuffer_new();
    auto b = bytesOf(hex);
    evbuffer_add(packet, b.data(), b.size());
    ssize_t r = bus.send(packet);
    evbuffer_free(packet);
    return r;
  }

  event_base* base_ = nullptr;
  Side a_, b_;
};

TEST_F(RelayAgentBuses, ForwardAndTurnBusesReachThePeerThroughTheAgent) {
  long relayed = 0;
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "cross STUN/TURN on" : "cross STUN/TURN off");
    // The flag is set before the buses are built, and the header check below confirms its effect:
    // 0x26 carries the agent address, 0x06 does not.
    option::setCrossStunTurn(cross);
    a_.got.clear();
    b_.got.clear();
    {
      ForwardBus fa(a_.socket, &a_.self, &b_.self), fb(b_.socket, &b_.self, &a_.self);
      TURNBus ta(a_.socket, &a_.self, &b_.self), tb(b_.socket, &b_.self, &a_.self);
      EXPECT_EQ(ta.header()[0], cross ? 0x26 : 0x06);
      fa.onReceive(keep(a_, "forward"));
      ta.onReceive(keep(a_, "turn"));
      fb.onReceive(keep(b_, "forward"));
      tb.onReceive(keep(b_, "turn"));

      EXPECT_GT(send(fa, "04ff0004deadbeef"), 0);
      // Waiting for each datagram before sending the next fixes the order in got, which the
      // comparisons below rely on.
      ASSERT_TRUE(pump(b_, 1));
      EXPECT_GT(send(ta, "05a1"), 0);
      ASSERT_TRUE(pump(b_, 2));
      EXPECT_GT(send(fb, "04320000"), 0);
      ASSERT_TRUE(pump(a_, 1));
      EXPECT_GT(send(tb, "05b2"), 0);
      ASSERT_TRUE(pump(a_, 2));
    }
    // The expected bytes equal what was sent, so the relay prefix has been taken off before the
    // callback runs.
    EXPECT_EQ(b_.got, (std::vector<std::string>{"forward:04ff0004deadbeef", "turn:05a1"}));
    EXPECT_EQ(a_.got, (std::vector<std::string>{"forward:04320000", "turn:05b2"}));
    // The server's counters are not reset between the passes, so the expected totals are 4 and
    // then 8.
    relayed += 4;
    EXPECT_EQ(server_.relayCounters().datagrams, relayed);
  }
  EXPECT_EQ(server_.relayCounters().dropped, 0);
}

}  // namespace
