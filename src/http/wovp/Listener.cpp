/*
 * Turns each "fresh" event of a connection into a server stream: listen() subscribes, fresh()
 * equips the stream and passes it to newRequest(), and close() unsubscribes.
 */
#include "http/wovp/Listener.h"

#include "framework/Util.h"

#include "framework/logger.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Stream.h"
#include "net/Peer.h"
#include "net/module.h"

namespace p2p {
namespace http {
namespace wovp {

Listener::Listener() { P2P_OBJECT_INIT(Listener); }

Listener::~Listener() { Listener::destroy(); }

int Listener::init() { return 0; }

int Listener::destroy() {
  close();
  return 0;
}

// The port plays no part; setConn() has to come first, or this fails with 1.
int Listener::listen(uint16_t) {
  if (!conn_) {
    P2P_ERROR("wovp listener without a connection");
    return 1;
  }
  conn_->on("fresh", [this](Connection* c) { fresh(c); }, this);
  return 0;
}

int Listener::close() {
  if (conn_) conn_->off("fresh", this);
  return 0;
}

void Listener::fresh(Connection* c) {
  Stream* s = Stream::create();
  // Channel number and connection are set before enter(), so the connection takes in a stream that
  // already carries both.
  s->setSid(c->lastsid());
  s->setConnection(c);
  c->enter(s);
  c->setCurrent(s);
  s->setLocal(net::kMyself ? net::kMyself->name() : std::string());
  s->setRemote(c->peerName());
  s->setOpenedAt(time::currentSecond());
  newRequest(s);
}

}  // namespace wovp
}  // namespace http
}  // namespace p2p
