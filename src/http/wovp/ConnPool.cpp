/*
 * Keeps one wovp connection per peer name for the current thread. Connections enter through get(),
 * when this side asks for a peer, or accept(), when the network module reports one, and both
 * register them in add(). The handlers set there maintain the second half of each map entry:
 * kInuse while streams run, otherwise the second at which the connection fell idle. A one-second
 * timer reads that value to drop idle connections, while init() hooks each new connection's
 * listener into the hub.
 */
#include "http/wovp/ConnPool.h"

#include <event2/event.h>

#include <vector>

#include "framework/Application.h"
#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "http/Common.h"
#include "http/Hub.h"
#include "http/module.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Listener.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"

namespace p2p {
namespace http {
namespace wovp {

__thread ConnPool* kConnPool = nullptr;

ConnPool::ConnPool() { P2P_OBJECT_INIT(ConnPool); }

ConnPool::~ConnPool() { ConnPool::destroy(); }

int ConnPool::init() {
  base_ = engine();
  net::onConnect(&ConnPool::onAccept, nullptr);
  return 0;
}

// The hook is registered without a context, so the pool is found through the thread's kConnPool,
// which is null until init() has stored it.
void ConnPool::onAccept(net::Connection* netConn, void*) {
  if (kConnPool) kConnPool->accept(netConn);
}

int ConnPool::destroy() {
  if (timer_) event_free(timer_);
  timer_ = nullptr;
  closed_ = true;
  // The module's destroy() clears kConnPool only after the delete, so this test still matches
  // there and the hook is removed.
  if (kConnPool == this) net::onConnect(nullptr, nullptr);
  // The loop erases from connections_, so it walks a copy. Handlers come off before each delete,
  // so no event of a dying connection reaches this pool.
  std::map<std::string, std::pair<Connection*, double>> copy = connections_;
  for (auto& e : copy) {
    Connection* c = e.second.first;
    c->offAll(this);
    connections_.erase(e.first);
    delete c;
  }
  count();
  return 0;
}

int ConnPool::start() {
  if (timer_) {
    P2P_ERROR("must not start start twice");
    return 1;
  }
  if (!base_) base_ = engine();
  if (!base_) return 1;
  timer_ = event_new(base_, -1, EV_PERSIST, &ConnPool::onTimer, this);
  timeval one{1, 0};
  if (timer_) event_add(timer_, &one);
  return timer_ ? 0 : 1;
}

void ConnPool::onTimer(int, short, void* arg) { static_cast<ConnPool*>(arg)->update(); }

Connection* ConnPool::get(const std::string& peerName) {
  if (peerName.empty() || closed_) return nullptr;
  // This runs even when the peer is already pooled: without a network connection the caller gets
  // null, whatever the map holds.
  net::Connection* net = net::connect(peerName);
  if (!net) return nullptr;
  auto it = connections_.find(peerName);
  if (it == connections_.end()) {
    Connection* c = Connection::create();
    P2P_DEBUG("new actively wovp conn:%p, net conn:%p", static_cast<void*>(c), static_cast<void*>(net));
    c->setPeerName(peerName)->setNetConn(net);
    if (c->prepare() != 0) {
      delete c;
      return nullptr;
    }
    add(c);
    it = connections_.find(peerName);
    if (it == connections_.end()) return nullptr;
  }
  count();
  P2P_DEBUG("name:%s return conn:%p", logger::masked(peerName).c_str(), static_cast<void*>(it->second.first));
  return it->second.first;
}

int ConnPool::add(Connection* conn) {
  P2P_INFO("%p, add conn:%p, id:%s, conns:%zu", static_cast<void*>(this), static_cast<void*>(conn),
           logger::masked(conn->peerName()).c_str(), connections_.size());
  if (conn->peerName().empty()) {
    P2P_ERROR("wovp conn %p without a peer name", static_cast<void*>(conn));
    return 1;
  }
  auto it = connections_.find(conn->peerName());
  if (it != connections_.end()) {
    if (it->second.first != conn) P2P_ERROR("a second wovp conn for %s", logger::masked(conn->peerName()).c_str());
    return it->second.first == conn ? 0 : 1;
  }
  // A new entry counts as idle from now, so a connection that never opens a stream still expires.
  connections_[conn->peerName()] = std::make_pair(conn, time::currentSecond());
  conn->on("disconnect", [this](Connection* c) {
    P2P_INFO("%p, conn:%p disconnect, id:%s", static_cast<void*>(this), static_cast<void*>(c),
             logger::masked(c->peerName()).c_str());
    forget(c);
    // The connection is still emitting this event, so its deletion is deferred.
    defer::del(c);
    count();
  }, this);
  conn->on("new_stream", [this](Connection* c) {
    auto e = connections_.find(c->peerName());
    if (e == connections_.end()) return;
    P2P_INFO("%p, conn:%p new_stream, id:%s, time:%f", static_cast<void*>(this), static_cast<void*>(c),
             logger::masked(c->peerName()).c_str(), e->second.second);
    e->second.second = kInuse;
  }, this);
  conn->on("idle", [this](Connection* c) {
    auto e = connections_.find(c->peerName());
    if (e == connections_.end()) return;
    P2P_INFO("%p, conn:%p idle, id:%s, time:%f", static_cast<void*>(this), static_cast<void*>(c),
             logger::masked(c->peerName()).c_str(), e->second.second);
    if (e->second.second != kInuse) P2P_WARN("must inuse before");
    e->second.second = time::currentSecond();
  }, this);
  // Handlers of new_conn read the connection through curConn(), which is set only during the
  // trigger.
  current_ = conn;
  trigger("new_conn");
  current_ = nullptr;
  count();
  return 0;
}

// Removes the pool's handlers and the entry, but leaves deletion to the caller. The pointer check
// spares an entry of the same name that holds another connection.
void ConnPool::forget(Connection* c) {
  c->offAll(this);
  auto it = connections_.find(c->peerName());
  if (it != connections_.end() && it->second.first == c) connections_.erase(it);
}

void ConnPool::accept(net::Connection* netConn) {
  if (!netConn || closed_) return;
  const std::string& name = netConn->peer()->name();
  if (connections_.count(name)) return;  // a second handshake of a known peer
  Connection* c = Connection::create();
  c->setPeerName(name)->setNetConn(netConn);
  if (c->prepare() != 0 || add(c) != 0) {
    // Keep the peer connection: it belongs to the network module.
    netConn->offAll(c);
    c->setNetConn(nullptr);
    delete c;
    return;
  }
  P2P_DEBUG("new passively wovp conn:%p, net conn:%p", static_cast<void*>(c), static_cast<void*>(netConn));
}

void ConnPool::update() {
  double now = time::currentSecond();
  // A head that never comes must not hold its channel for ever.
  std::vector<Connection*> all;
  // Expiring heads may disconnect a connection and so change the map; hence the snapshot, and the
  // fresh lookup before each call.
  for (auto& e : connections_) all.push_back(e.second.first);
  for (Connection* c : all) {
    auto it = connections_.find(c->peerName());
    if (it != connections_.end() && it->second.first == c) c->expireHeads(now);
  }
  std::vector<Connection*> expired;
  for (auto& e : connections_) {
    double since = e.second.second;
    // With a limit of 60, an entry idle since second 100 stays at 159 and goes at 160.
    if (since == kInuse || now - since < idleLimit_) continue;
    expired.push_back(e.second.first);
  }
  for (Connection* c : expired) {
    forget(c);
    P2P_DEBUG("idle timeout:%f delete net conn:%p", idleLimit_, static_cast<void*>(c));
    delete c;
    count();
  }
}

void ConnPool::count() {
  if (kStat) kStat->Wovp = static_cast<uint32_t>(connections_.size());
}

int init() {
  if (kConnPool) return 0;
  net::init();
  kConnPool = ConnPool::create();
  kConnPool->on("new_conn", [](ConnPool* pool) {
    Connection* c = pool->curConn();
    if (!c || !c->listener()) return;
    c->listener()->listen(0);
    if (!kHub) return;
    kHub->add(c->listener());
    // Registered under kHub rather than the pool, so the offAll(this) in forget() leaves this
    // handler in place.
    c->on("disconnect", [](Connection* conn) {
      conn->offAll(kHub);
      if (kHub) kHub->del(conn->listener());
    }, kHub);
  });
  kConnPool->start();
  return 0;
}

int destroy() {
  if (!kConnPool) return 0;
  // The pool goes before the network module, whose connections its own are built on.
  delete kConnPool;
  kConnPool = nullptr;
  net::destroy();
  return 0;
}

}  // namespace wovp
}  // namespace http
}  // namespace p2p
