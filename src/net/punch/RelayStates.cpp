// The relay handshake TECHO / TCONFIRM that hands the connection a relay path.

#include "framework/logger.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/punch/TAckedState.h"
#include "net/punch/TConfirmState.h"
#include "net/punch/TEchoState.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

namespace {
// A TCP connection of the worker's own to the peer's agent; its buses hold
// the references.
Socket* openRelayStream(const Address& agent) {
  TcpSocket* s = TcpSocket::create();
  if (s->prepare() != 0 || s->connect(agent) != 0) {
    std::string a = agent.toString();
    P2P_WARN("relay stream to %s failed", a.c_str());
    // Closed, so the buses on it report error 7 on their first send.
    s->close();
  }
  return s;
}

// The socket that carries the relay messages and the relay path. A TCP own
// Character relays on a stream with a forward bus of its own: the master
// connection with the cross option on, else a new connection to the peer's
// agent.
Socket* relaySocket(Worker* w) {
  if (w->myself()->protocol != TCP) return w->socket();
  Socket* s = option::isCrossStunTurnEnabled() ? kMaster : openRelayStream(w->target()->agent);
  if (!s) return w->socket();
  w->setForwardBus(new ForwardBus(s, w->myself(), w->target()));
  return s;
}

void makeRelayOutcome(Worker* w, Socket* s) {
  if (w->outcome() || !s) return;
  w->setOutcome(new TURNBus(s, w->myself(), w->target()));
}
}  // namespace

int TEchoState::init() {
  type_ = TECHO;
  retries_ = 30;
  return 0;
}

int TEchoState::prepare() {
  IState::prepare();
  worker_->stateDepth() = 1;
  makeRelayOutcome(worker_, relaySocket(worker_));
  if (worker_->puncher()) worker_->puncher()->synRecv(worker_);
  return 0;
}

bool TEchoState::onResult(u16 type) {
  if (type != TCONFIRM) return false;
  worker_->enter(kTAcked);
  return true;
}

int TConfirmState::init() {
  type_ = TCONFIRM;
  interval_ = {0, 0};
  return 0;
}

int TConfirmState::prepare() {
  IState::prepare();
  Socket* s = relaySocket(worker_);
  worker_->stateDepth() = 1;
  makeRelayOutcome(worker_, s);
  if (worker_->puncher()) worker_->puncher()->synAck(worker_);
  return 0;
}

bool TConfirmState::onResult(u16) {
  doAction();
  return false;
}

int TAckedState::init() {
  interval_ = {0, 0};
  return 0;
}

int TAckedState::prepare() {
  IState::prepare();
  if (worker_->puncher()) worker_->puncher()->synAck(worker_);
  return 0;
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
