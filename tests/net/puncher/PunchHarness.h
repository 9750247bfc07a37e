#pragma once
// Two punch workers on one thread, wired by in-memory buses: every send is
// recorded and, unless muted, delivered to the peer's bus on a later turn
// of the loop, as a network would.

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "framework/defer.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/WaitGroup.h"
#include "net/punch/Worker.h"
#include "support/RunLoop.h"

namespace p2p {
namespace net {
namespace test {

inline Address v4(const char* ip, uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return Address::ipv4(a.s_addr, htons(port));
}

inline std::vector<u8> hex(const std::string& s) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline u16 typeOf(const std::vector<u8>& b) { return b.size() < 2 ? 0 : static_cast<u16>(b[0] << 8 | b[1]); }

class MemBus : public Bus {
 public:
  struct Sent {
    std::vector<u8> bytes;
    u32 ttl;
    Address aim;
    double at;
  };
  MemBus(Socket* s, std::string tag) : Bus(s), tag_(std::move(tag)) { live().insert(this); }
  ~MemBus() override { live().erase(this); }

  ssize_t send(evbuffer* packet) override { return send(packet, kDefaultTTL); }
  ssize_t send(evbuffer* packet, u32 ttl) override {
    if (fail) return -1;
    std::vector<u8> b(evbuffer_get_length(packet));
    evbuffer_copyout(packet, b.data(), b.size());
    sent.push_back({b, ttl, aim_, time::currentSecond()});
    // A knock's small TTL ends in the sender's own NAT.
    if (peer && !mute && ttl >= kDefaultTTL) post(peer, b);
    return static_cast<ssize_t>(b.size());
  }
  void aimAt(const Address& a) override { aim_ = a; }

  // Number of sent messages of a type.
  size_t count(u16 type) const {
    size_t n = 0;
    for (auto& s : sent) n += typeOf(s.bytes) == type;
    return n;
  }
  std::vector<u16> types() const {
    std::vector<u16> t;
    for (auto& s : sent) t.push_back(typeOf(s.bytes));
    return t;
  }
  static bool alive(MemBus* b) { return live().count(b) != 0; }

  // The bytes sent, message bytes only (MemBus adds no prefix).
  size_t bytes() const {
    size_t n = 0;
    for (auto& s : sent) n += s.bytes.size();
    return n;
  }

  MemBus* peer = nullptr;
  bool mute = false;
  bool fail = false;  // every send fails
  std::vector<Sent> sent;

 private:
  struct Delivery {
    MemBus* to;
    std::vector<u8> bytes;
  };
  static void deliver(evutil_socket_t, short, void* arg) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(arg));
    if (alive(d->to)) d->to->receive(d->bytes.data(), d->bytes.size());
  }
  static void post(MemBus* to, const std::vector<u8>& b) {
    static const timeval kNow{0, 0};
    event_base_once(kEngine, -1, EV_TIMEOUT, &MemBus::deliver, new Delivery{to, b}, &kNow);
  }
  static std::set<MemBus*>& live() {
    static std::set<MemBus*> s;
    return s;
  }
  std::string tag_;
};

// What a puncher told its connection.
struct Reports {
  std::vector<std::pair<int, std::string>> errors;
  std::vector<Bus*> recvs, acks;
  std::vector<u8> ackLevels;
};

// One endpoint: its peer (as the other side knows it), its puncher and a
// worker with in-memory direct, forward and outcome buses.
struct Side {
  Peer* remote = nullptr;  // the other side, as this side knows it
  Puncher* puncher = nullptr;
  punch::Worker* worker = nullptr;
  MemBus* direct = nullptr;
  MemBus* forward = nullptr;
  MemBus* outcome = nullptr;
  Reports reports;
  Character me, him;
};

inline void wire(Side& a, Side& b) {
  a.direct->peer = b.direct;
  b.direct->peer = a.direct;
  a.forward->peer = b.forward;
  b.forward->peer = a.forward;
}

class PunchTest : public p2p::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    initState();
    punch::kWaitGroup = punch::WaitGroup::create();
    kMyself = Peer::create();
    kMyself->getInfo().netType = 0x00;  // full cone, detected
    socket_ = UdpSocket::create();
    socket_->incref();
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      delete s->worker;
      delete s->puncher;
      delete s->remote;
    }
    // Deliveries still queued find their buses gone.
    event_base_loop(kEngine, EVLOOP_NONBLOCK);
    defer::process();
    delete punch::kWaitGroup;
    punch::kWaitGroup = nullptr;
    delete kMyself;
    kMyself = nullptr;
    socket_->decref();
    destroyState();
    AppTest::TearDown();
  }

  static Character character(const Address& aim, const Address& agent, u8 netType, i8 level = kLevelOuter) {
    Character c;
    c.aim = aim;
    c.agent = agent;
    c.outer = aim;
    c.netType = netType;
    c.level = level;
    c.depth = 255;
    return c;
  }

  // A side whose remote peer is named after `remoteAgent`/`remoteOuter`;
  // me and him are its own and the target Character.
  void build(Side& s, const Character& me, const Character& him, const Address& remoteAgent,
             const Address& remoteOuter) {
    s.me = me;
    s.him = him;
    s.remote = Peer::create();
    s.remote->getInfo().agent = remoteAgent;
    s.remote->getInfo().outer = remoteOuter;
    s.puncher = Puncher::create();
    s.puncher->setLocal(kMyself)->setRemote(s.remote);
    Reports* r = &s.reports;
    Puncher::Hooks h;
    h.synRecv = [r](Bus* b, u8) { r->recvs.push_back(b); };
    h.synAck = [r](Bus* b, u8 level) {
      r->acks.push_back(b);
      r->ackLevels.push_back(level);
    };
    h.error = [r](int code, const std::string& m) { r->errors.emplace_back(code, m); };
    s.puncher->setHooks(h);
    s.worker = punch::Worker::create();
    s.worker->setPuncher(s.puncher)->setBase(kEngine)->as(&s.me)->tunnelTo(&s.him);
    s.worker->setSocket(socket_);
    s.direct = new MemBus(socket_, "direct");
    s.forward = new MemBus(socket_, "forward");
    s.outcome = new MemBus(socket_, "outcome");
    s.worker->setDirectBus(s.direct);
    s.worker->setForwardBus(s.forward);
    s.worker->setOutcome(s.outcome);
  }

  // A fresh idle worker for the side, with fresh in-memory buses wired to
  // the other side's.
  void renew(Side& s, Side& other) {
    delete s.worker;
    s.worker = punch::Worker::create();
    s.worker->setPuncher(s.puncher)->setBase(kEngine)->as(&s.me)->tunnelTo(&s.him);
    s.worker->setSocket(socket_);
    s.direct = new MemBus(socket_, "direct");
    s.forward = new MemBus(socket_, "forward");
    s.outcome = new MemBus(socket_, "outcome");
    s.worker->setDirectBus(s.direct);
    s.worker->setForwardBus(s.forward);
    s.worker->setOutcome(s.outcome);
    s.direct->peer = other.direct;
    s.forward->peer = other.forward;
  }

  // A at 127.0.0.1:4001 (agent 127.0.0.9:7001), B at 127.0.0.2:4002 (agent
  // 127.0.0.9:7002), each with the given NAT-type byte.
  void pair(u8 natA, u8 natB, i8 level = kLevelOuter) {
    Address aimA = v4("127.0.0.1", 4001), agA = v4("127.0.0.9", 7001);
    Address aimB = v4("127.0.0.2", 4002), agB = v4("127.0.0.9", 7002);
    Address hisA = level == kLevelAgent ? agB : aimB;
    Address hisB = level == kLevelAgent ? agA : aimA;
    build(a_, character(level == kLevelAgent ? agA : aimA, agA, natA, level),
          character(hisA, agB, natB, level), agB, aimB);
    // B's target starts blank: it learns A from A's messages, as a passive side.
    build(b_, character(level == kLevelAgent ? agB : aimB, agB, natB, level), Character(), agA, aimA);
    (void)hisB;
    wire(a_, b_);
    // Both sides share the thread's own peer: it holds B's detected type.
    kMyself->getInfo().netType = natB;
  }

  // Hands a message to a worker outside its buses, as a listen bus does.
  static int inject(punch::Worker* w, const std::vector<u8>& bytes) { return w->recvfrom(bytes.data(), bytes.size()); }
  // A message that the side's direct or forward bus received.
  static int viaDirect(Side& s, const std::vector<u8>& bytes) { return s.direct->receive(bytes.data(), bytes.size()); }
  static int viaRelay(Side& s, const std::vector<u8>& bytes) { return s.forward->receive(bytes.data(), bytes.size()); }

  Socket* socket_ = nullptr;
  Side a_, b_;
};

}  // namespace test
}  // namespace net
}  // namespace p2p
