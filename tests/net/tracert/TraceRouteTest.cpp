// Trace-route logic over a simulated path: probes go to a loopback UDP sink
// that reads each probe's TTL, and the test answers as the routers would.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "net/tracert/TraceRoute.h"

using p2p::net::Address;
using p2p::net::ICMPTraceRoute;
using p2p::net::TraceRoute;

namespace {

// Makes probes leave through a UDP socket so no ICMP rights are needed.
class LoopTrace : public ICMPTraceRoute {
 public:
  P2P_CREATE(LoopTrace)
  bool failSocket = false;
  bool notSocket = false;  // a descriptor that takes no TTL
  // Stays -1 unless createSocket() made a pipe. The read end is handed out as the trace's
  // descriptor, so the destructor closes just the write end.
  int pipeEnds[2] = {-1, -1};
  ~LoopTrace() override {
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  }
  // A pipe is a valid descriptor but not a socket, so creation succeeds and setting the TTL then
  // fails. That separates the two failures the tests want to see.
  int createSocket() override {
    if (failSocket) return -1;
    if (notSocket && ::pipe(pipeEnds) == 0) return pipeEnds[0];
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
};

// parseFrom() returns 0 on success. A bad text is recorded as a test failure, but the address is
// still returned.
Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// Stores x in network byte order, high byte first. The caller must have sized v to hold at + 1.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

// IPv4 header, ICMP {type, code}, and for errors the quoted probe.
std::vector<uint8_t> answer(uint8_t type, uint8_t code, uint16_t id) {
  // 0x45 means IPv4 with a header of five 32-bit words, the 20 bytes allocated here, and byte 9 is
  // the protocol, 1 for ICMP. Checksums stay zero.
  std::vector<uint8_t> v(20, 0);
  v[0] = 0x45;
  v[9] = 1;
  if (type == 0) {
    std::vector<uint8_t> icmp(64, 0);  // the echo comes back whole
    put16(icmp, 4, id);
    v.insert(v.end(), icmp.begin(), icmp.end());
    return v;
  }
  // Eight bytes of ICMP error header, then the quoted IP header and the first eight bytes of the
  // probe. The quoted echo request therefore starts at 28 and its identifier sits at 32, which is
  // byte 52 of the whole answer.
  std::vector<uint8_t> icmp(8 + 20 + 8, 0);
  icmp[0] = type;
  icmp[1] = code;
  icmp[8] = 0x45;
  icmp[8 + 9] = 1;
  icmp[28] = 8;
  put16(icmp, 28 + 4, id);
  v.insert(v.end(), icmp.begin(), icmp.end());
  return v;
}

// One router on the simulated path. Type 11 is time exceeded; 3 is destination unreachable, which
// respond() sends with the port code.
struct Hop {
  std::string router;  // empty: silent
  uint8_t type = 11;
};

// One callback as seen by the test; gateway is empty for a silent TTL and for "complete" and
// "error".
struct Event {
  std::string name;
  std::string gateway;
  int ttl;
};

// Runs one trace over a path: path[t-1] answers the probes with TTL t;
// beyond the path every TTL is answered by the target with an echo reply.
struct Sim {
  event_base* base = event_base_new();
  int sink = -1;
  uint16_t sinkPort = 0;
  event* sinkEvent = nullptr;
  event* guard = nullptr;
  LoopTrace* trace = LoopTrace::create();
  std::vector<Hop> path;
  // TTLs in the order the sink received them, so retries at one TTL show up as repeats.
  std::vector<int> probeTtls;
  std::vector<Event> events;
  std::map<int, int> answered;  // per TTL: answers sent
  int answersPerTtl = 1;
  uint16_t answerId = 0;  // 0: the trace's own

  // Wires the trace to a sink on the same event base, so probes and answers take turns on one
  // thread. The handlers are registered before any test calls start(), since a failing start()
  // reports from within the call.
  Sim() {
    sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(sink, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    // bind() was given port 0, so the kernel chose a free one; it has to be read back before the
    // trace can be aimed at it.
    socklen_t sl = sizeof(local);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&local), &sl);
    sinkPort = ntohs(local.sin_port);
    trace->setBase(base);
    trace->setTarget(addr("127.0.0.1:" + std::to_string(sinkPort)));
    auto note = [this](const char* name) {
      return [this, name](TraceRoute* t) {
        bool router = std::string(name) == "gateway" && t->gateway().isIPv4();
        events.push_back({name, router ? t->gateway().toString() : "", t->curttl()});
        if (std::string(name) == "complete") event_base_loopbreak(base);
      };
    };
    trace->on("gateway", note("gateway"));
    trace->on("complete", note("complete"));
    trace->on("error", note("error"));
    sinkEvent = event_new(base, sink, EV_READ | EV_PERSIST, &Sim::onProbe, this);
    event_add(sinkEvent, nullptr);
    guard = evtimer_new(base, [](evutil_socket_t, short, void* b) { event_base_loopbreak(static_cast<event_base*>(b)); },
                        base);
    timeval limit{5, 0};
    evtimer_add(guard, &limit);
  }
  // The trace and both events go before the base they were attached to.
  ~Sim() {
    delete trace;
    event_free(sinkEvent);
    event_free(guard);
    ::close(sink);
    event_base_free(base);
  }

  // Reads until the non-blocking socket has nothing left, so several probes can be handled in one
  // wakeup. The TTL comes from the ancillary data enabled by IP_RECVTTL, as the payload does not
  // carry it.
  static void onProbe(evutil_socket_t fd, short, void* arg) {
    auto* s = static_cast<Sim*>(arg);
    uint8_t buf[1500];
    // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) uint8_t control[256];
    for (;;) {
      iovec iov{buf, sizeof(buf)};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) return;
      // Remains -1 if no TTL was attached, a value that none of the expected lists contains.
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof(int));
      EXPECT_EQ(n, 64);
      EXPECT_EQ(buf[0], 8);
      s->probeTtls.push_back(ttl);
      s->respond(ttl);
    }
  }

  // Answers as the path would. With a path of one router, TTL 1 gets that router's ICMP error and
  // TTL 2 already gets the target's echo reply.
  void respond(int ttl) {
    if (trace->finished()) return;
    uint16_t id = answerId ? answerId : trace->id();
    if (ttl >= 1 && static_cast<size_t>(ttl) <= path.size()) {
      const Hop& hop = path[ttl - 1];
      // Later probes of a TTL that was answered stay without reply, so a TTL yields at most
      // answersPerTtl answers.
      if (hop.router.empty() || answered[ttl]) return;
      ++answered[ttl];
      for (int i = 0; i < answersPerTtl; ++i) {
        // Code 3 under type 3 is port unreachable; code 0 under type 11 is TTL exceeded in
        // transit.
        auto bytes = answer(hop.type, hop.type == 3 ? 3 : 0, id);
        trace->onRecv(addr(hop.router + ":0"), bytes.data(), bytes.size());
        // The first copy may have ended the trace, and a finished one must not be fed the second.
        if (trace->finished()) return;
      }
      return;
    }
    auto bytes = answer(0, 0, id);
    trace->onRecv(addr("127.0.0.1:0"), bytes.data(), bytes.size());
  }

  // A failed start() has already reported its events, so the loop is entered just for a trace that
  // is under way.
  void run() {
    if (trace->start() == 0) event_base_dispatch(base);
  }

  std::string summary() const {
    std::string s;
    for (const auto& e : events) s += e.name + "(" + e.gateway + "," + std::to_string(e.ttl) + ") ";
    return s;
  }
};

// Compares both the reported events and the probes sent, so a trace that ends correctly but probes
// one TTL too far still fails. The target's own answer, an echo reply or port unreachable, gives
// no "gateway" event but counts in the depth: one router and then the target complete with 2.
TEST(TraceRoute, EndsOnPathShapes) {
  struct Case {
    const char* name;
    std::vector<Hop> path;
    bool targetAnswers;
    const char* events;
    std::vector<int> ttls;  // TTL of every probe sent
  } cases[] = {
      {"private then public", {{"192.168.1.1"}, {"11.0.0.1"}}, false,
       "gateway(192.168.1.1:0,1) gateway(11.0.0.1:0,2) complete(,2) ", {1, 2}},
      {"public first hop", {{"11.0.0.1"}}, false, "gateway(11.0.0.1:0,1) complete(,1) ", {1}},
      {"four private, then public",
       {{"10.0.0.1"}, {"10.1.0.1"}, {"172.16.0.1"}, {"100.64.0.1"}, {"11.0.0.1"}},
       false,
       "gateway(10.0.0.1:0,1) gateway(10.1.0.1:0,2) gateway(172.16.0.1:0,3) gateway(100.64.0.1:0,4) "
       "gateway(11.0.0.1:0,5) complete(,5) ",
       {1, 2, 3, 4, 5}},
      {"echo reply from the target", {{"10.0.0.1"}}, true, "gateway(10.0.0.1:0,1) complete(,2) ", {1, 2}},
      {"port unreachable ends", {{"10.0.0.1"}, {"10.0.0.9", 3}}, false, "gateway(10.0.0.1:0,1) complete(,2) ",
       {1, 2}},
  };
  for (auto& c : cases) {
    Sim sim;
    sim.path = c.path;
    // Without the extra silent hop, respond() would send an echo reply for the first TTL past the
    // routers, which would hide a trace that failed to stop at the public one.
    if (!c.targetAnswers) sim.path.push_back(Hop{});  // keep silent beyond the routers
    sim.run();
    EXPECT_EQ(sim.summary(), c.events) << c.name;
    EXPECT_EQ(sim.probeTtls, c.ttls) << c.name;
    EXPECT_TRUE(sim.trace->finished()) << c.name;
  }
}

// Three silent TTLs cost 3 x 4 = 12 probes, and "complete" then carries 4 although TTL 4 was not
// probed. In the second case TTL 2 is answered after one probe, yet the silence at TTL 3 still
// ends the trace at 4.
TEST(TraceRoute, SilentTtlsGiveFourProbesEachAndStopAfterThree) {
  struct Case {
    const char* name;
    std::vector<Hop> path;
    const char* events;
    std::vector<int> ttls;
  } cases[] = {
      {"no answers", {{}, {}, {}, {}}, "gateway(,1) gateway(,2) gateway(,3) complete(,4) ",
       {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}},
      {"silent, private, silent", {{}, {"10.0.0.2"}, {}, {}}, "gateway(,1) gateway(10.0.0.2:0,2) gateway(,3) complete(,4) ",
       {1, 1, 1, 1, 2, 3, 3, 3, 3}},
  };
  for (auto& c : cases) {
    Sim sim;
    sim.path = c.path;
    sim.run();
    EXPECT_EQ(sim.summary(), c.events) << c.name;
    EXPECT_EQ(sim.probeTtls, c.ttls) << c.name;
    EXPECT_EQ(sim.trace->depth(), 4) << c.name;
  }
}

// A public first hop would normally end the trace at TTL 1. With the identifier off by one the
// answers are ignored and the TTLs count as silent. Identifiers stay below 10000, so adding one
// cannot wrap.
TEST(TraceRoute, ForeignIdentifierKeepsProbing) {
  Sim sim;
  sim.path = {{"11.0.0.1"}};
  sim.answerId = static_cast<uint16_t>(sim.trace->id() + 1);
  sim.run();
  EXPECT_EQ(sim.summary(), "gateway(,1) gateway(,2) gateway(,3) complete(,4) ");
}

TEST(TraceRoute, LateDuplicateAnswerIsNotTheNextRouter) {
  Sim sim;
  sim.path = {{"10.0.0.1"}, {}, {}};
  sim.answersPerTtl = 2;  // the router answers an earlier probe late, after TTL 2 started
  sim.run();
  EXPECT_EQ(sim.summary(), "gateway(10.0.0.1:0,1) gateway(,2) gateway(,3) complete(,4) ");
}

// The TTL in the events shows how far start() got: 0 when no socket could be made, 1 when the
// first probe was being prepared or sent. Each block needs a fresh Sim, as a trace keeps its error
// and events pile up.
TEST(TraceRoute, FailuresReportErrorThenCompleteAndKeepDepthUnknown) {
  {
    Sim sim;
    sim.trace->failSocket = true;
    EXPECT_EQ(sim.trace->start(), 1);
    EXPECT_EQ(sim.summary(), "error(,0) complete(,0) ");
    EXPECT_EQ(sim.trace->errcode(), 2);
    EXPECT_EQ(sim.trace->errmsg(), "create fd failure");
    EXPECT_EQ(sim.trace->depth(), TraceRoute::kUnknownDepth);
  }
  {
    Sim sim;
    // Replaces the loopback target set by the Sim constructor.
    sim.trace->setTarget(Address());  // nowhere to send
    EXPECT_EQ(sim.trace->start(), 1);
    EXPECT_EQ(sim.trace->errcode(), 3);
    EXPECT_EQ(sim.trace->errmsg(), "send message failure");
    EXPECT_EQ(sim.summary(), "error(,1) complete(,1) ");
    EXPECT_EQ(sim.trace->depth(), TraceRoute::kUnknownDepth);
  }
  {
    Sim sim;
    sim.trace->notSocket = true;
    EXPECT_EQ(sim.trace->start(), 1);
    EXPECT_EQ(sim.trace->errcode(), 4);
    EXPECT_EQ(sim.trace->errmsg(), "set ttl failure");
    EXPECT_EQ(sim.summary(), "error(,1) complete(,1) ");
  }
}

// Bytes 4 and 5 hold the identifier high byte first, the same place answer() puts it for the reply
// to be matched. The type name follows the concrete class, so the base factory yields
// "ICMPTraceRoute".
TEST(TraceRoute, ProbePacketAndIdentifierRange) {
  LoopTrace* t = LoopTrace::create();
  EXPECT_LT(t->id(), 10000);
  uint8_t buf[64] = {};
  t->packData(buf, sizeof(buf));
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[4] << 8 | buf[5], t->id());
  EXPECT_EQ(std::string(t->typeName()), "LoopTrace");
  delete t;
  TraceRoute* r = TraceRoute::create();
  EXPECT_EQ(std::string(r->typeName()), "ICMPTraceRoute");
  delete r;
}

}  // namespace
