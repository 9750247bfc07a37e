// The network layer of one application thread: its state, the own peer, the
// master socket, the trace-route, the listen buses and the peer connections.
#include <cassert>

#include "framework/Looper.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/ListenBus.h"
#include "net/tracert/TraceRoute.h"

namespace p2p {
namespace net {

namespace {

TraceRoute* (*traceFactory)() = nullptr;

TraceRoute* newTraceRoute() {
  if (traceFactory) return traceFactory();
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
    kMyself->setDepth(t->depth());
    kMyself->trigger("gateways_detected");
  });
  // A failing start is only logged by the trace-route: the depth stays unknown.
  kTracert->start();
}

}  // namespace

void setTraceRouteFactory(TraceRoute* (*factory)()) { traceFactory = factory; }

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
  startTraceRoute();
  kMyself->on(
      "punch",
      [](Peer* me) {
        P2P_LOG_IF("net", debug, "[NET]kMyself punch name %s, nat type %s", me->name().c_str(),
                   strNetType(me->netType()));
        (void)me;
      },
      kMyself);
  return 0;
}

void onConnect(ConnectionListener fn, void* arg) {
  kListener = fn;
  kListenerArg = arg;
}

int acceptHandshake(const std::string& peerName, const Address& aim, const u8* packet, size_t len) {
  (void)peerName;
  (void)aim;
  (void)packet;
  (void)len;
  return 0;
}

void listenOwn(u8 protocol) {
  // Agent, outer, inner: a handshake relayed through the agent and one sent
  // straight to us each find their bus.
  AcceptFn fn(acceptHandshake);
  listen(kLevelAgent, kIPv4, protocol, fn);
  listen(kLevelOuter, kIPv4, protocol, fn);
  listen(kLevelInner, kIPv4, protocol, fn);
}

void destroy() {
  // Connections released earlier still hold the master socket.
  defer::process();
  if (kMonitors) {
    for (Bus* b : *kMonitors) delete b;
    kMonitors->clear();
  }
  if (kWaitBuses) {
    // A wait bus erases itself from the set when deleted.
    std::set<Bus*> buses;
    buses.swap(*kWaitBuses);
    for (Bus* b : buses) delete b;
  }
  if (kTokens) kTokens->clear();
  delete kTracert;
  kTracert = nullptr;
  delete kMyself;
  kMyself = nullptr;
  if (kMaster) {
    kMaster->decref();
    kMaster = nullptr;
  }
  destroyState();
}

}  // namespace net
}  // namespace p2p
