// The network layer of one application thread: its state, the own peer, the
// master socket, the trace-route, the listen buses and the peer connections.
#include <atomic>
#include <cassert>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include <string>
#include <vector>

#include "net/Bus.h"
#include "net/Connection.h"
#include "net/LogLimit.h"
#include "net/Detector.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/TcpSocket.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/ListenBus.h"
#include "net/punch/WaitGroup.h"
#include "net/punch/Worker.h"
#include "net/tracert/TraceRoute.h"

namespace p2p {
namespace net {

namespace {

// Process-wide and set from any thread (tests set it on each module's own).
std::atomic<TraceRoute* (*)()> traceFactory{nullptr};

// The pointer is loaded once, so another thread that clears it between the test and the call
// cannot make us call null.
TraceRoute* newTraceRoute() {
  if (TraceRoute* (*factory)() = traceFactory.load()) return factory();
  return ICMPTraceRoute::create();
}

void startTraceRoute() {
  if (kTracert) {
    P2P_WARN("Tracert has started!");
    assert(!kTracert && "Tracert has started!");
    return;
  }
  kTracert = newTraceRoute();
  if (!kTracert) return;
  kTracert->setBase(kEngine);
  kTracert->on("gateway", [](TraceRoute* t) {
    if (!kMyself) return;
    kMyself->gateways().push_back(t->gateway());
    P2P_DEBUG("ttl %d, upstreams %s", t->curttl(), t->gateway().toString().c_str());
  });
  kTracert->on("complete", [](TraceRoute* t) {
    kDepth = t->curttl();
    P2P_DEBUG("tracert complete, ttl:%d", kDepth);
    if (!kMyself) return;
    // Not kDepth's low byte: a trace whose probes never left ends at TTL 0,
    // and a knock with TTL 1 would die at our own router. depth() keeps such
    // a depth unknown, so knocks fall back to TTL 5.
    kMyself->setDepth(t->depth());
    kMyself->trigger("gateways_detected");
  });
  // A failing start is only logged by the trace-route: the depth stays unknown.
  kTracert->start();
}

}  // namespace

void setTraceRouteFactory(TraceRoute* (*factory)()) { traceFactory.store(factory); }

int init() {
  if (kMaster) {
    P2P_WARN("net::kMaster has been inited!");
    assert(!kMaster && "net::kMaster has been inited!");
    return -1;
  }
  if (kMyself) {
    P2P_WARN("net::kMyself has been inited!");
    assert(!kMyself && "net::kMyself has been inited!");
    return -1;
  }
  initState();
  UdpSocket* master = UdpSocket::create();
  master->incref();
  kMaster = master;
  kMyself = Peer::create();
  kDetector = Detector::create();
  punch::kWaitGroup = punch::WaitGroup::create();
  startTraceRoute();
  kMyself->on(
      "punch",
      [](Peer* me) {
        P2P_LOG_IF("net", debug, "[NET]kMyself punch name %s, nat type %s", logger::masked(me->name()).c_str(),
                   strNetType(me->netType()));
        digAll();
      },
      kMyself);
  return 0;
}

void onConnect(ConnectionListener fn, void* arg) {
  kListener = fn;
  kListenerArg = arg;
}

int acceptHandshake(const std::string& peerName, const Address& aim, const u8* packet, size_t len) {
  return accept(peerName, aim, packet, len);
}

void listenOwn(u8 protocol) {
  // Agent, outer, inner: a handshake relayed through the agent and one sent
  // straight to us each find their bus.
  AcceptFn fn(acceptHandshake);
  listen(kLevelAgent, kIPv4, protocol, fn);
  listen(kLevelOuter, kIPv4, protocol, fn);
  listen(kLevelInner, kIPv4, protocol, fn);
}

// Tears down in order of use: connections before the buses and the master socket, detectors before
// the peer they report to, and the containers last.
void destroy() {
  // Connections released earlier still hold the master socket.
  defer::process();
  if (kMonitors) {
    for (Bus* b : *kMonitors) delete b;
    kMonitors->clear();
  }
  destroyConnections();
  if (kWaitBuses) {
    // A wait bus erases itself from the set when deleted.
    std::set<Bus*> buses;
    // The loop walks a local copy because each deletion erases from *kWaitBuses, which would
    // invalidate the iterator if we walked that set itself.
    buses.swap(*kWaitBuses);
    for (Bus* b : buses) delete b;
  }
  if (kTokens) kTokens->clear();
  delete punch::kWaitGroup;
  punch::kWaitGroup = nullptr;
  delete kDetector;
  kDetector = nullptr;
  delete kDetectorNat;
  kDetectorNat = nullptr;
  delete kTcpDetector;
  kTcpDetector = nullptr;
  delete kTracert;
  kTracert = nullptr;
  // Deleted after the detectors, whose handlers use kMyself without a null check.
  delete kMyself;
  kMyself = nullptr;
  if (kMaster) {
    kMaster->decref();
    kMaster = nullptr;
  }
  destroyState();
}


namespace {

void onAddressDetected(Detector* d) {
  d->assignAddress(kMyself);
  listenOwn(d->protocol());
  std::string outer = kMyself->outer().toString(), inner = kMyself->inner().toString(),
              agent = kMyself->agent().toString();
  P2P_INFO("set outer address: %s, inner address %s agent %s protocol %d", outer.c_str(), inner.c_str(), agent.c_str(),
           d->protocol());
  P2P_INFO("myself ready %s", logger::masked(kMyself->name()).c_str());
  kMyself->trigger("ready");
}

void startNatDetection(const std::vector<Address>& servers) {
  UdpSocket* s = UdpSocket::create();
  Address local = kMaster->address();
  // Port 0 lets the system choose a free port, so this socket shares the master's local address
  // but not its port.
  local.setPort(0);
  s->bind(local);
  if (s->prepare() != 0) P2P_WARN("nat detect socket failure");
  kDetectorNat = Detector::create();
  kDetectorNat->setSocket(s);
  kDetectorNat->setServers(servers);
  kDetectorNat->setProtocol(UDP);
  kDetectorNat->setMode(Detector::kFullTest);
  kDetectorNat->on("success", [](Detector* d) {
    // The type is stored before "punch" is raised, since the digging which that event starts
    // should already see it.
    d->assignNetType(kMyself);
    P2P_INFO("myself nattype %s", strNetType(kMyself->netType()));
    kMyself->trigger("punch");
    // We are inside the detector's own event, so its deletion is deferred. Clearing the global
    // keeps destroy() from deleting it a second time; after an "error" it stays set and destroy()
    // frees it.
    if (kDetectorNat == d) kDetectorNat = nullptr;
    defer::del(d);
  });
  kDetectorNat->on("error", [](Detector* d) {
    P2P_DEBUG("detector %p error error code %d , msg %s", static_cast<void*>(d), d->errcode(), d->errmsg().c_str());
    if (kStat) ++kStat->detectionErrors;
    kMyself->trigger("error");
  });
  kDetectorNat->start();
}

}  // namespace

// Runs two detections side by side: kDetector learns our addresses through the master socket, and
// kDetectorNat tests the NAT type through a socket of its own. The master must not be open yet,
// because UdpSocket::prepare() asserts on a socket that already has a descriptor.
int detectWith(const std::vector<Address>& servers) {
  if (servers.empty()) {
    P2P_WARN("detect servers empty!");
    assert(!servers.empty() && "detect servers empty!");
    return -1;
  }
  if (!kMaster || !kMyself || !kDetector) return -1;
  kMaster->prepare();
  std::string first = servers[0].toString();
  P2P_LOG_IF("net", debug, "[NET]server %s", first.c_str());
  kDetector->setSocket(kMaster);
  kDetector->setServers(servers);
  kDetector->setProtocol(UDP);
  kDetector->setMode(Detector::kMappedOnly);
  kDetector->on("success", [](Detector* d) { onAddressDetected(d); });
  kDetector->on("error", [](Detector*) {
    P2P_WARN("detect error");
    kMyself->trigger("error");
  });
  kDetector->on("changed", [](Detector*) {
    P2P_WARN("network changed");
    kMyself->trigger("changed");
  });
  kDetector->start();
  startNatDetection(servers);
  return 0;
}

// Usable once until destroy(), which clears kTcpDetector. Unlike detectWith() it starts no NAT
// test, so nothing here raises "punch".
int detectTcpWith(const std::vector<Address>& servers) {
  if (kTcpDetector) {
    P2P_WARN("tcp detect already started");
    assert(!kTcpDetector && "tcp detect already started");
    return -1;
  }
  if (servers.empty()) {
    P2P_WARN("detect servers empty!");
    assert(!servers.empty() && "detect servers empty!");
    return -1;
  }
  if (!kMyself) return -1;
  // Only our reference to the old master is dropped; the socket lives on while others still hold
  // one.
  if (kMaster) {
    kMaster->decref();
    kMaster = nullptr;
  }
  kTcpDetector = Detector::create();
  TcpSocket* s = TcpSocket::create();
  s->incref();
  // A failure is only logged: the socket still becomes the master and the detector still starts on
  // it.
  if (s->prepare() != 0 || s->connect(servers[0]) != 0) {
    std::string a = servers[0].toString();
    P2P_WARN("tcp master connect to %s failed", a.c_str());
  }
  kMaster = s;
  kTcpDetector->setSocket(kMaster);
  kTcpDetector->setServers(servers);
  kTcpDetector->setRetryTimes(3);
  kTcpDetector->setProtocol(TCP);
  kTcpDetector->setMode(Detector::kMappedOnly);
  kTcpDetector->on("success", [](Detector* d) {
    d->assignAddress(kMyself);
    listenOwn(TCP);
    std::string outer = kMyself->outer().toString(), inner = kMyself->inner().toString(),
                agent = kMyself->agent().toString();
    P2P_INFO("set outer address: %s, inner address %s agent %s", outer.c_str(), inner.c_str(), agent.c_str());
    kMyself->trigger("ready");
  });
  kTcpDetector->on("error", [](Detector*) {
    kMyself->trigger("error");
    P2P_ERROR("detect outer addr error");
  });
  kTcpDetector->start();
  return 0;
}

namespace {

// Copies the size of the map rather than counting up and down, so it has to be called after
// connections are added or removed.
void setCount() {
  if (kStat && kConnections) kStat->connections = static_cast<u32>(kConnections->size());
}

// A new connection to name, watched and entered in kConnections; null when
// it could not start (it has ended itself then).
Connection* newConnection(const std::string& name, bool accepted) {
  Connection* c = Connection::create();
  c->peer()->setName(name);
  if (accepted) c->limitUntilConfirmed();
  // The handlers go in before prepare(), so a connection that ends itself there is removed from
  // kConnections and queued for deletion by them. Callers have nothing to clean up when they get
  // null.
  listen(c);
  (*kConnections)[name] = c;
  return c->prepare() < 0 ? nullptr : c;
}

// Counts by walking the whole map, so the result cannot drift when a connection is confirmed or
// ends. Connections we opened ourselves do not count.
size_t unconfirmedAccepted() {
  size_t n = 0;
  for (auto& kv : *kConnections) n += kv.second->accepted() && !kv.second->confirmed();
  return n;
}

// A flood of forged starts must not flood the log as well: one line a
// second, the next telling how many were refused meanwhile.
void warnRefused(const std::string& name, size_t unconfirmed) {
  static thread_local LogLimit limit{1};
  uint64_t left = 0;
  if (!limit.allow(left)) return;
  if (left) P2P_WARN("refused %llu more connections", static_cast<unsigned long long>(left));
  P2P_WARN("refuse connection from %s: %zu unconfirmed", logger::masked(name).c_str(), unconfirmed);
}

}  // namespace

void listen(Connection* c) {
  c->on(
      "disconnect",
      [](Connection* conn) {
        if (!kConnections) return;
        auto it = kConnections->find(conn->peer()->name());
        // The entry is erased only if it still holds this connection, since another one may have
        // been entered under the same name.
        if (it != kConnections->end() && it->second == conn) kConnections->erase(it);
        setCount();
      },
      c);
  c->on(
      "terminate",
      [](Connection* conn) {
        conn->offAll(conn);
        // Inside its own event: deleted at the next sweep.
        defer::del(conn);
      },
      c);
}

Connection* connect(const std::string& peerName) {
  if (!kMyself || !kConnections) return nullptr;
  if (!Peer::isValidName(peerName) || kMyself->name().empty()) {
    P2P_WARN("invalid peer name %s, kMyself name %s", logger::masked(peerName).c_str(),
             logger::masked(kMyself->name()).c_str());
    return nullptr;
  }
  Connection* result = nullptr;
  auto it = kConnections->find(peerName);
  if (it != kConnections->end()) {
    Connection* c = it->second;
    if (c->state() == Connection::kUnusable) {
      P2P_WARN("%s net connection:%p unusable", logger::masked(peerName).c_str(), static_cast<void*>(c));
    } else {
      result = c;
    }
  } else if (Connection* c = newConnection(peerName, false)) {
    int r = c->puncher()->relay();
    if (r >= 0 && kMyself->netType() != 0x80) r = c->puncher()->dig();
    if (r < 0) {
      P2P_WARN("connection %p peername dig error", static_cast<void*>(c));
    } else {
      result = c;
    }
  }
  setCount();
  return result;
}

int accept(const std::string& peerName, const Address& aim, const u8* packet, size_t len) {
  if (!kConnections || !kMyself || !Peer::isValidName(peerName)) return 0;
  Connection* c = nullptr;
  bool created = false;
  auto it = kConnections->find(peerName);
  if (it != kConnections->end()) {
    c = it->second;
  } else {
    size_t unconfirmed = unconfirmedAccepted();
    if (unconfirmed >= Connection::maxUnconfirmed()) {
      warnRefused(peerName, unconfirmed);
      return 0;
    }
    c = newConnection(peerName, true);
    if (!c) {
      setCount();
      return 0;
    }
    created = true;
    if (kListener) kListener(c, kListenerArg);
  }
  setCount();
  // Any datagram with a well-formed id gets here.
  P2P_LOG_LIMITED(debug, "accept name:%s conn:%p", logger::masked(peerName).c_str(), static_cast<void*>(c));
  int r = c->puncher()->reply(aim);
  if (r < 0) return r;
  const auto& workers = c->puncher()->workers();
  if (created && workers.empty()) {
    // Nothing answers the start, so nothing would ever end the connection.
    c->error(13, "connect failure");
    return 0;
  }
  auto w = workers.find(aim);
  if (w == workers.end()) return 0;
  return w->second->recvfrom(packet, len);
}

void digAll() {
  if (!kConnections) return;
  // A dig may end a connection: walk a copy of the names.
  std::vector<std::string> names;
  for (auto& kv : *kConnections) names.push_back(kv.first);
  for (auto& n : names) {
    // Looked up again by name, since an earlier dig in this loop may have removed the connection.
    auto it = kConnections->find(n);
    if (it != kConnections->end()) it->second->puncher()->dig();
  }
}

void destroyConnections() {
  if (!kConnections) return;
  std::map<std::string, Connection*> all;
  all.swap(*kConnections);
  for (auto& kv : all) {
    Connection* c = kv.second;
    // Removes the handlers set by listen() first: a "terminate" raised during reset() would
    // otherwise queue c for deletion on top of the delete below.
    c->offAll(c);
    c->reset();
    delete c;
  }
}

}  // namespace net
}  // namespace p2p
