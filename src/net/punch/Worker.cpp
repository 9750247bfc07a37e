#include "net/punch/Worker.h"

#include <errno.h>
#include <event2/buffer.h>

#include <vector>

#include "framework/defer.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/LogLimit.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/punch/Codec.h"
#include "net/punch/WaitGroup.h"

namespace p2p {
namespace net {
namespace punch {

namespace {
// Messages carry the connection's token: log lines show it masked.
std::string hexOf(evbuffer* packet) {
  size_t n = evbuffer_get_length(packet);
  return Codec::hexForLog(evbuffer_pullup(packet, static_cast<ssize_t>(n)), n);
}
}  // namespace

Worker::Worker() { P2P_OBJECT_INIT(Worker); }

Worker::~Worker() { Worker::destroy(); }

int Worker::init() {
  P2P_LOG_IF("net", debug, "init worker:%p", static_cast<void*>(this));
  myPrediction_ = Prediction();
  hisPrediction_ = Prediction();
  return 0;
}

int Worker::destroy() {
  P2P_LOG_IF("net", debug, "destroy worker:%p", static_cast<void*>(this));
  stop();
  return 0;
}

Worker* Worker::tunnelTo(const Character* c) {
  if (stage_ != kIdle || !c) return this;
  delete target_;
  target_ = Character::clone(c);
  return this;
}

Worker* Worker::as(const Character* c) {
  if (stage_ != kIdle || !c) return this;
  delete myself_;
  myself_ = Character::clone(c);
  return this;
}

void Worker::setSocket(Socket* s) {
  if (socket_) {
    P2P_ERROR("worker %p already has a socket", static_cast<void*>(this));
    return;
  }
  socket_ = s;
  if (socket_) socket_->incref();
}

int Worker::dig() {
  if (stage_ != kIdle) return 0;
  stage_ = kRunning;
  mode_ = kActive;
  state_ = kInit;
  // The start carries the connection's token: from now on it is the one
  // the peer knows us by.
  if (puncher_) puncher_->settleToken();
  return enter(kInit);
}

int Worker::reply() {
  if (stage_ != kIdle) return 0;
  stage_ = kRunning;
  mode_ = kPassive;
  if (!target_) target_ = new Character();
  target_->peer = puncher_ ? puncher_->remote() : nullptr;
  state_ = kAwake;
  return enter(kAwake);
}

int Worker::enter(State state) {
  if (current_) {
    P2P_LOG_IF("net", debug, "[NET]Worker %p: convert from %s", static_cast<void*>(this), current_->typeName());
    IState* old = current_;
    current_ = nullptr;
    old->stop();
    defer::del(old);
  }
  // Only a spray, or the prediction a bet turn leads to, keeps the turn.
  if (kWaitGroup && state != kAttack && state != kBet && state != kPredict) kWaitGroup->release(this);
  ++stateDepth_;
  state_ = state;
  current_ = IState::create(state);
  if (!current_) return 0;
  if (logger::canLog("net")) {
    P2P_DEBUG("[NET]Worker enter %p: to %s my %s him %s level %d", static_cast<void*>(this), current_->typeName(),
              myself_ ? strNetType(myself_->netType) : "-", target_ ? strNetType(target_->netType) : "-",
              target_ ? target_->level : 0);
  }
  IState* entered = current_;
  entered->setWorker(this);
  entered->setBase(base_);
  int r = entered->prepare();
  if (r < 0) return r;
  // prepare may itself have moved on (a wait-group turn): that newer state
  // was handled by its own enter, and handling it twice would send twice.
  return current_ == entered ? entered->handle() : r;
}

void Worker::install(Bus*& slot, Bus* bus, bool always) {
  Path path = &slot == &directBus_ ? kDirectPath : kRelayPath;
  if (path == kDirectPath) guard(bus);
  bus->onReceive([this, path](Bus*, const u8* data, size_t len) { return deliver(path, data, len); });
  bus->onError([this, always](Bus*, int code, const std::string& msg) {
    if (!always && stage_ == kEstablished) return;
    error(code, msg);
  });
  slot = bus;
}

void Worker::deleteBus(Bus*& bus) {
  Bus* b = bus;
  bus = nullptr;
  delete b;
}

void Worker::link(Slot slot) {
  Bus*& bus = slot == kDirectSlot ? directBus_ : forwardBus_;
  if (bus || !socket_ || !myself_ || !target_) return;
  Bus* made = slot == kDirectSlot ? static_cast<Bus*>(new DirectBus(socket_, myself_, target_))
                                  : static_cast<Bus*>(new ForwardBus(socket_, myself_, target_));
  install(bus, made, false);
}

void Worker::setDirectBus(Bus* bus) {
  if (bus == directBus_) return;
  deleteBus(directBus_);
  if (bus) install(directBus_, bus, true);
}

void Worker::setForwardBus(Bus* bus) {
  if (bus == forwardBus_) return;
  deleteBus(forwardBus_);
  if (bus) install(forwardBus_, bus, true);
}

void Worker::clearBus() {
  deleteBus(directBus_);
  deleteBus(forwardBus_);
  // Once the connection adopted the outcome it sends through it: the bus
  // goes with the worker, not with a later attempt of it.
  if (stage_ != kEstablished) deleteBus(outcome_);
}

bool Worker::affords(evbuffer* packet) {
  if (!puncher_ || !puncher_->limited()) return true;
  // What a stranger's start announces is not punched at on its word: the
  // credit pays for the answers to what it sent, nothing more.
  if (mode_ == kActive) return false;
  return puncher_->spend(evbuffer_get_length(packet) + Puncher::kPrefixCost);
}

bool Worker::acceptsDirect(const Address& src) const {
  if (!target_ || !src.isValid() || !target_->aim.isValid()) return false;
  if (src == target_->aim) return true;
  NatType_ his = toNatType(target_->netType);
  return (his == Symmetric || his == Dynamic) && src.areSameIP(target_->aim);
}

void Worker::guard(Bus* bus) {
  auto* direct = dynamic_cast<DirectBus*>(bus);
  if (direct) direct->setSourceFilter([this](const Address& src) { return acceptsDirect(src); });
}

int Worker::deliver(Path path, const u8* data, size_t len) {
  Path outer = via_;
  via_ = path;
  int r = recvfrom(data, len);
  via_ = outer;
  return r;
}

int Worker::send(evbuffer* packet, u32 ttl) {
  link(kDirectSlot);
  link(kForwardSlot);
  if (!directBus_) return -1;
  if (!affords(packet)) return 0;
  // Answers go out for what anybody sent: the line is limited.
  P2P_LOG_LIMITED_IF("net", debug, "[NET]worker %p send %s to %s target %s", static_cast<void*>(this),
                     hexOf(packet).c_str(), directBus_->addr().toString().c_str(),
                     target_ ? target_->aim.toString().c_str() : "");
  return static_cast<int>(directBus_->send(packet, ttl));
}

int Worker::forward(evbuffer* packet) {
  link(kForwardSlot);
  if (!forwardBus_) return -1;
  if (!affords(packet)) return 0;
  P2P_LOG_LIMITED_IF("net", debug, "[NET]worker %p forward %s to %s", static_cast<void*>(this), hexOf(packet).c_str(),
                     forwardBus_->addr().toString().c_str());
  return static_cast<int>(forwardBus_->send(packet));
}

int Worker::recvfrom(const u8* data, size_t len) {
  // Before anything is checked, so for whatever anybody sends: limited.
  P2P_LOG_LIMITED_IF("net", debug, "[NET]Worker %p: receive Packet size:%zu type %s to %p", static_cast<void*>(this),
                     len, data ? Codec::hexForLog(data, len).c_str() : "", static_cast<void*>(current_));
  if (!current_ || stage_ == kStopped || !data) return 0;
  return current_->receive(data, len);
}

void Worker::error(int code, const std::string& message) {
  // A failed worker reports once: later bus errors of the same attempt
  // would count it twice in the puncher.
  if (stage_ == kStopped) return;
  P2P_LOG_IF("net", debug, "worker:%p error, code:%d, msg:%s", static_cast<void*>(this), code, message.c_str());
  stage_ = kStopped;
  if (current_) current_->stop();
  leaveTurn();
  if (puncher_) puncher_->error(this, code, message);
}

void Worker::leaveTurn() {
  if (kWaitGroup) {
    kWaitGroup->erase(this);
    kWaitGroup->release(this);
  }
  if (puncher_ && puncher_->waiter() == this) puncher_->setWaiter(nullptr);
}

void Worker::stop() {
  P2P_LOG_IF("net", debug, "stop worker:%p,stop", static_cast<void*>(this));
  stage_ = kStopped;
  if (current_) {
    IState* old = current_;
    current_ = nullptr;
    old->stop();
    defer::del(old);
  }
  leaveTurn();
  deleteBus(forwardBus_);
  deleteBus(directBus_);
  deleteBus(outcome_);
  delete myself_;
  myself_ = nullptr;
  delete target_;
  target_ = nullptr;
  if (socket_) {
    Socket* s = socket_;
    socket_ = nullptr;
    s->decref();
  }
}

void Worker::attack() {
  if (!kWaitGroup) return;
  // Only a worker still queued in Wait sprays: a failed one would open 300
  // sockets whose answers nobody reads and hold the group for a cool-down.
  if (stage_ != kRunning || state_ != kWait || !puncher_) {
    leaveTurn();
    if (kWaitGroup->state() == WaitGroup::kFree) kWaitGroup->notifyAll();
    return;
  }
  if (kWaitGroup->state() != WaitGroup::kFree) {
    // The puncher's retry found another spray going on: queue again.
    if (puncher_->waiter() == this) {
      puncher_->setWaiter(nullptr);
      if (!kWaitGroup->waitAttack(this)) error(4, "waiting queue is full");
    }
    return;
  }
  kWaitGroup->erase(this);
  puncher_->setWaiter(nullptr);
  if (puncher_->isEstablished()) {
    kWaitGroup->notifyAll();
    return;
  }
  if (!puncher_->allowAttack()) {
    // The turn stays free: the next worker in the queue may take it.
    puncher_->setWaiter(this);
    kWaitGroup->notifyAll();
    return;
  }
  kWaitGroup->lock(this);
  stateDepth_ = 1;
  // Attack reports its own failures; whatever else kept it from starting
  // must not keep the turn either.
  if (enter(kAttack) < 0 && stage_ != kStopped) error(EIO, "send packet error");
}

void Worker::bet() {
  if (stage_ != kRunning || state_ != kBetWait) {
    leaveTurn();
    return;
  }
  if (puncher_ && puncher_->isEstablished()) {
    if (kWaitGroup) kWaitGroup->erase(this);
    return;
  }
  if (current_) current_->forward(ATTACK);
}

std::string Worker::remoteName() const {
  Peer* remote = puncher_ ? puncher_->remote() : nullptr;
  return remote ? remote->name() : std::string();
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
