// Hostile datagrams into the whole network module, on a virtual clock: the
// master socket's tries route each to the listen buses, to the direct,
// forward and relay buses of the workers and to the transport paths, so the
// workers' receive path (token and path checks, every state's answer, the
// restarts) and the connection's handling of the paths it is handed all see
// them. Two peers may reach us, and the app may connect to them; the socket
// records what goes out instead of sending it, and the real sockets a spray
// opens send nothing either. No crash, no leak, and the module ends whole.
//
// Input: byte 0 picks the own NAT type (bits 0-2); then records:
//   [op & 7 <= 2] [route] [n] [n bytes]   a datagram arrives (cut by the end)
//       route bits 0-2: its source (0, 6 the peer's outer address, 1 that
//       IP at the next port, 2, 7 the own agent: relayed, 3 the peer's
//       agent, 4 a stranger, 5 a LAN host); 3-5: the prefix the harness
//       puts in front (1-3 the listen key of the own outer, agent or inner
//       address with the peer's id, 4-6 the feature of a direct bus, forward
//       bus or relay path of the peer's workers, else none); 6: which of
//       the two peers it speaks for
//   [3]        the clock runs to the next due timer, which fires
//   [4] [k]    the loop stalls (k + 1) * 20 ms; what came due fires
//   [5 | p<<3] the app connects to peer p
//   [6 | t<<3] the own NAT type becomes known (type t), every connection digs
//   [7 | p<<3] the app resets its connection to peer p

#include <dlfcn.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/Platform.h"
#include "framework/defer.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/Detector.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/punch/Layout.h"
#include "net/punch/ListenBus.h"
#include "net/punch/Worker.h"
#include "virtual_clock.h"

using namespace p2p;
using namespace p2p::net;

namespace {

Address addr(const char* text) {
  Address a;
  a.parseFrom(text);
  return a;
}

// The master socket without a descriptor: what goes out is counted.
class MemSocket : public Socket {
 public:
  int prepare() override { return 0; }
  ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) override {
    size_t n = packet ? evbuffer_get_length(packet) : 0;
    if (n == 0) return -1;
    return sendto(evbuffer_pullup(packet, -1), n, dest, ttl);
  }
  ssize_t sendto(const u8* data, size_t len, const Address& dest, u32) override {
    if (!data || len == 0 || !dest.isValid()) return -1;
    ++datagrams;
    bytes += len;
    touch(dest);
    return static_cast<ssize_t>(len);
  }
  size_t datagrams = 0;
  size_t bytes = 0;
};

// What the run received and what it sent on real sockets (sprays).
size_t gReceived = 0;
size_t gSprayed = 0;
// Set once the app connects or a peer shows itself: sends are free then.
bool gFree = false;

// A peer nobody asked for gets answers paid from what it sent: while no
// connection is the app's own or confirmed, the module sends at most
// Puncher::kCreditPerByte bytes per byte received, sprays included.
void checkCredit() {
  if (gFree) return;
  for (auto& kv : *kConnections) gFree = gFree || kv.second->confirmed() || !kv.second->accepted();
  if (gFree) return;
  const size_t sent = static_cast<MemSocket*>(kMaster)->bytes + gSprayed;
  if (sent > Puncher::kCreditPerByte * gReceived) abort();
}

// NAT-type bytes: full cone, restricted, port restricted, dynamic, symmetric,
// not detected yet.
const u8 kNatTypes[8] = {0x00, 0x04, 0x06, 0x05, 0x10, 0x80, 0x00, 0x06};

struct Remote {
  const char* agent;
  const char* outer;
  std::string name;
  u8 id[kNameBytesV4];
};

// Loopback addresses, so that the sockets a spray opens can bind.
Remote gPeers[2] = {{"127.0.0.9:7002", "127.0.0.2:4002", {}, {}}, {"127.0.0.9:7003", "127.0.0.3:4003", {}, {}}};

const char kOwnAgent[] = "127.0.0.9:7001";
const char kOwnOuter[] = "127.0.0.1:4001";
const char kOwnInner[] = "127.0.0.1:4101";

void names() {
  for (Remote& r : gPeers) {
    if (!r.name.empty()) continue;
    Peer* p = Peer::create();
    Peer::Information& info = p->getInfo();
    info.agent = addr(r.agent);
    info.outer = addr(r.outer);
    r.name = p->name();
    delete p;
    if (base62::decode(r.name, r.id, sizeof r.id) != 0) abort();
  }
}

u32 gTokenSeed = 0;

ssize_t tokens(void* buf, size_t len, unsigned) {
  u8* out = static_cast<u8*>(buf);
  for (size_t i = 0; i < len; ++i) {
    gTokenSeed = gTokenSeed * 1103515245u + 12345u;
    out[i] = static_cast<u8>(gTokenSeed >> 16);
  }
  return static_cast<ssize_t>(len);
}

TraceRoute* noTraceRoute() { return nullptr; }

void setUp(u8 natType) {
  gTokenSeed = 1;
  // The sprays draw their ports from it.
  platform::seedRandom(1);
  gReceived = gSprayed = 0;
  gFree = false;
  defer::init();
  net::init();
  kMaster->decref();
  kMaster = new MemSocket();
  kMaster->incref();
  Peer::Information& info = kMyself->infos()[UDP][kIPv4];
  info.protocol = UDP;
  info.ipver = kIPv4;
  info.agent = addr(kOwnAgent);
  info.outer = addr(kOwnOuter);
  info.inner = addr(kOwnInner);
  info.netType = natType;
  kMyself->addCharacter(info.agent, kLevelAgent, UDP);
  kMyself->addCharacter(info.outer, kLevelOuter, UDP);
  kMyself->addCharacter(info.inner, kLevelInner, UDP);
  listenOwn(UDP);
}

void tearDown() {
  net::destroy();
  defer::destroy();
}

Connection* connectionOf(const Remote& p) {
  auto it = kConnections->find(p.name);
  return it == kConnections->end() ? nullptr : it->second;
}

// The feature of a bus of one of p's workers: a direct or a forward bus, or
// a relay path.
bool workerFeature(const Remote& p, int which, std::vector<u8>& out) {
  Connection* c = connectionOf(p);
  if (!c || !c->puncher()) return false;
  for (auto& kv : c->puncher()->workers()) {
    punch::Worker* w = kv.second;
    if (which == 0) {
      if (auto* d = dynamic_cast<DirectBus*>(w->directBus())) {
        out.assign(d->feature(), d->feature() + d->featlen());
        return true;
      }
    } else if (auto* r = dynamic_cast<RelayedBus*>(which == 1 ? w->forwardBus() : w->outcome())) {
      out.assign(r->feature(), r->feature() + r->featlen());
      return true;
    }
  }
  return false;
}

void deliver(u8 route, const u8* bytes, size_t n) {
  const Remote& p = gPeers[(route >> 6) & 1];
  Address outer = addr(p.outer);
  Address movedPort = outer;
  movedPort.setPort(htons(static_cast<uint16_t>(outer.port() == 0 ? 1 : ntohs(outer.port()) + 1)));
  const Address sources[8] = {outer, movedPort, addr(kOwnAgent), addr(p.agent),
                              addr("127.0.0.66:5555"), addr("127.0.0.4:4102"), outer, addr(kOwnAgent)};
  const Address src = sources[route & 7];
  // Listen keys: kind, FC, an own address; then the sender's peer id.
  std::vector<u8> d;
  auto key = [&](const char* own) {
    u8 k[2 + 18];
    k[0] = 6;
    k[1] = busfmt::kFC;
    size_t kn = 2 + layout::fillAddrInfo(k + 2, addr(own));
    d.assign(k, k + kn);
    d.insert(d.end(), p.id, p.id + sizeof p.id);
  };
  switch ((route >> 3) & 7) {
    case 1: key(kOwnOuter); break;
    case 2: key(kOwnAgent); break;
    case 3: key(kOwnInner); break;
    case 4: workerFeature(p, 0, d); break;
    case 5: workerFeature(p, 1, d); break;
    case 6: workerFeature(p, 2, d); break;
    default: break;
  }
  d.insert(d.end(), bytes, bytes + n);
  if (d.empty()) return;
  gReceived += d.size();
  // The master socket is bound to the inner address.
  kMaster->dispatch(d.data(), static_cast<ssize_t>(d.size()), src, addr(kOwnInner), 64);
}

void act(u8 op, u8 arg) {
  const Remote& p = gPeers[(op >> 3) & 1];
  switch (op & 7) {
    case 3: vclock::tick(kEngine); break;
    case 4: vclock::stall(kEngine, (arg + 1u) * 20000u); break;
    case 5:
      gFree = true;
      net::connect(p.name);
      break;
    case 6:
      if (kMyself->netType() == 0x80) {
        kMyself->getInfo().netType = kNatTypes[(op >> 3) & 7] == 0x80 ? 0x00 : kNatTypes[(op >> 3) & 7];
        kMyself->trigger("punch");
      }
      break;
    case 7:
      if (Connection* c = connectionOf(p)) c->reset();
      break;
    default: break;
  }
}

// FUZZ_TRACE=1 prints each connection's workers after every record, to
// check what a seed reaches.
void trace(size_t at) {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  if (!on) return;
  MemSocket* m = static_cast<MemSocket*>(kMaster);
  fprintf(stderr, "@%zu t=%.3f received %zu B, sent %zu (%zu B), sprayed %zu B", at,
          (vclock::nowUs - vclock::kEpochUs) / 1e6, gReceived, m->datagrams, m->bytes, gSprayed);
  for (auto& kv : *kConnections) {
    Connection* c = kv.second;
    fprintf(stderr, " | %.6s state %d level %d:", kv.first.c_str(), c->state(), c->level());
    if (!c->puncher()) continue;
    fprintf(stderr, " credit %zu%s", c->puncher()->credit(), c->puncher()->limited() ? "" : " (not limited)");
    for (auto& w : c->puncher()->workers())
      fprintf(stderr, " %s/%d/%d", w.first.toString().c_str(), w.second->state(), w.second->stage());
  }
  fprintf(stderr, "\n");
}

}  // namespace

// The sockets of sprays are real ones, and messages name any address: while
// a run is on, nothing they send leaves the process. What goes to the own
// STUN server (a prediction's port probes) reaches no address a stranger
// named, and is not counted against the credit.
extern "C" __attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                                                                  const struct sockaddr* to, socklen_t tolen) {
  if (vclock::on) {
    Address dest;
    if (to) transCompatibleAddress(dest, Address(to, tolen));  // dual-stack sockets name it v4-mapped
    if (!to || !(dest == Detector::kServer)) gSprayed += len;
    return static_cast<ssize_t>(len);
  }
  using Fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
  return real(fd, buf, len, flags, to, tolen);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vclock::start();
  static bool once = [] {
    kEngine = GlobalLibevent::newBase();
    net::setTraceRouteFactory(noTraceRoute);
    Connection::setRandomSource(tokens);
    // A STUN server for the port prediction of a dynamic NAT (its answers
    // never come: the prediction runs to its time-out).
    Detector::kServer = addr("127.0.0.1:3478");
    names();
    return true;
  }();
  (void)once;
  if (size < 1) {
    vclock::stop();
    return 0;
  }
  setUp(kNatTypes[data[0] & 7]);
  size_t off = 1;
  while (off < size) {
    const u8 op = data[off++];
    if ((op & 7) <= 2) {
      if (off + 2 > size) break;
      const u8 route = data[off];
      size_t n = data[off + 1];
      off += 2;
      if (n > size - off) n = size - off;
      deliver(route, data + off, n);
      off += n;
    } else {
      const u8 arg = (op & 7) == 4 && off < size ? data[off++] : 0;
      act(op, arg);
    }
    checkCredit();
    trace(off);
  }
  tearDown();
  vclock::stop();
  return 0;
}
