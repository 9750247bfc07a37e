// HTTP over UDP on loopback: one datagram out, answers parsed one by one,
// unicast answers only from the destination, broadcast answers for 2 s.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/Looper.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/udp/Stream.h"
#include "net/UdpSocket.h"

using namespace p2p::http;

namespace {

// A plain UDP socket in the role of the remote device. It binds to port 0 and reads the chosen
// port back, so tests can put it in a URL.
struct Peer {
  explicit Peer(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Bounds recv() to 2 s, so a request that never arrives fails the test instead of hanging it.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Peer() { close(fd); }
  // Fills `from` with the sender's address, which the tests then use to answer. A timeout, an
  // error and an empty datagram all give an empty string.
  std::string recv(sockaddr_in* from) {
    char buf[2048];
    socklen_t n = sizeof(*from);
    ssize_t r = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &n);
    return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
  }
  // Sent from the bound socket, so the receiver sees this peer's own address and port as the
  // source.
  void send(const std::string& s, const sockaddr_in& to) {
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  int fd;
  uint16_t port;
};

struct Udp : ::testing::Test {
  void SetUp() override {
    base = event_base_new();
    // Requests run on this global loop, so it is set before one starts and cleared before the base
    // is freed.
    p2p::kEngine = base;
  }
  void TearDown() override {
    p2p::kEngine = nullptr;
    event_base_free(base);
  }
  void run(int ms) {
    // Splits milliseconds for timeval: 1500 becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    event_base_loopexit(base, &tv);
    event_base_dispatch(base);
  }
  // Loops until `enough` events were seen or `ms` passed.
  void runUntil(size_t enough, int ms) {
    // Runs in 10 ms slices and checks between them, so more than `enough` events may have been
    // recorded on return.
    for (int t = 0; t < ms && seen.size() < enough; t += 10) run(10);
  }
  // Records events in order: seen gets the name, and bodies gets "status:errcode" at the same
  // index, not a response body. Handlers are attached before execute(), because an error can be
  // raised inside that call.
  Request* start(const std::string& url) {
    Request* req = Request::with("udp");
    req->setUrl(url)->setMethod(METHOD_MSEARCH)->setHeader("ST", "ssdp:all");
    for (const char* n : {"success", "complete", "error", "failure"})
      req->response()->on(n, [this, n](Response* r) {
        seen.push_back(n);
        bodies.push_back(std::to_string(r->status()) + ":" + std::to_string(r->errcode()));
      });
    EXPECT_EQ(req->execute(), 0);
    return req;
  }
  event_base* base = nullptr;
  std::vector<std::string> seen, bodies;
};

TEST_F(Udp, UnicastAnswerFromTheDestinationOnly) {
  Peer server, stranger;
  start("http://127.0.0.1:" + std::to_string(server.port) + "/desc");
  sockaddr_in client{};
  // The loop has not run yet, so the datagram must already have left during execute().
  std::string got = server.recv(&client);
  // The request line is 19 characters, CR LF makes 21, and the 22nd is the first letter of the
  // next header. The target is * although the URL has a path.
  EXPECT_EQ(got.substr(0, 22), "M-SEARCH * HTTP/1.1\r\nA");
  EXPECT_NE(got.find("ST: ssdp:all\r\n"), std::string::npos);
  // another host cannot answer in the destination's name
  stranger.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", client);
  // Gives the loop time to receive and drop the datagram; checking at once would pass without
  // testing anything.
  run(50);
  EXPECT_TRUE(seen.empty());
  // a datagram that begins with none of the letters is not claimed
  server.send("XTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", client);
  run(50);
  EXPECT_TRUE(seen.empty());
  // the destination itself is heard
  server.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", client);
  runUntil(2, 2000);
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));
  EXPECT_EQ(bodies.back(), "200:0");
}

TEST_F(Udp, TruncatedAnswerEndsWithItsDatagram) {
  Peer server;
  start("http://127.0.0.1:" + std::to_string(server.port) + "/");
  sockaddr_in client{};
  server.recv(&client);
  // The blank line that ends the headers is missing. Later datagrams do not continue this one, so
  // the answer must end in an error and not wait for more.
  server.send("HTTP/1.1 200 OK\r\nX-Cut: yes", client);
  runUntil(2, 2000);
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "complete"}));
}

TEST_F(Udp, HostNameHasNoDestination) {
  // Built by hand because start() expects execute() to succeed.
  Request* req = Request::with("udp");
  req->setUrl("http://not-an-ip.example/")->setMethod(METHOD_MSEARCH);
  int errors = 0;
  // Counts only errors with code 13, so the final 1 checks both the code and that it was raised
  // once.
  req->response()->on("error", [&errors](Response* r) { errors += r->errcode() == 13; });
  EXPECT_EQ(req->execute(), 1);
  EXPECT_EQ(errors, 1);
}

TEST_F(Udp, BroadcastWithoutAnswerConcludesAfterTheWindow) {
  start("http://239.255.255.250:1900/");
  // 1.5 s is still inside the 2 s window, so nothing may be reported yet.
  run(1500);
  EXPECT_TRUE(seen.empty()) << "still collecting";
  runUntil(2, 3000);
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "complete"}));
  // Status 0 because no answer was parsed, with error code 9.
  EXPECT_EQ(bodies.back(), "0:9");
}

TEST_F(Udp, BroadcastChainsOneResponsePerAnswer) {
  Request* req = start("http://239.255.255.250:1900/");
  // The stream's local port lets the peers answer it directly over loopback, without depending on
  // multicast delivery.
  auto* stream = static_cast<udp::Stream*>(req->carrier());
  ASSERT_NE(stream, nullptr);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(stream->socket()->port());
  inet_pton(AF_INET, "127.0.0.1", &client.sin_addr);
  Peer a, b;
  a.send("HTTP/1.1 200 OK\r\nLocation: a\r\nContent-Length: 0\r\n\r\n", client);
  runUntil(2, 1500);
  b.send("HTTP/1.1 200 OK\r\nLocation: b\r\nContent-Length: 0\r\n\r\n", client);
  // The first answer brought success and complete; the second adds only a complete, making three.
  runUntil(3, 1500);
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete", "complete"}));
  // response() now gives the newest answer, and pre() leads back to the one before it.
  Response* second = req->response();
  ASSERT_NE(second->pre(), nullptr);
  EXPECT_EQ(second->pre()->header("Location"), "a");
  // 2100 ms outlasts the 2 s window, so its closing falls within this run.
  run(2100);
  EXPECT_EQ(seen.size(), 3u) << "the empty answer at the end of the window stays quiet";
}

}  // namespace
