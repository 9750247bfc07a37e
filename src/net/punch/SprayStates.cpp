// Spraying, waiting for a spray turn, and the wait group's turns.

#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>

#include "framework/Looper.h"
#include "framework/Platform.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/AttackState.h"
#include "net/punch/BetState.h"
#include "net/punch/BetWaitState.h"
#include "net/punch/CollisionState.h"
#include "net/punch/ProbeState.h"
#include "net/punch/Buses.h"
#include "net/punch/WaitGroup.h"
#include "net/punch/WaitState.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

Bus* SprayBuses::open(Worker* w, const Address& local) {
  UdpSocket* s = UdpSocket::create();
  Address bindTo = local;
  // Port 0 lets the system pick, so each spray socket gets a local port of its own.
  bindTo.setPort(0);
  s->bind(bindTo);
  if (s->prepare() != 0) {
    delete s;
    return nullptr;
  }
  Bus* bus = new DirectBus(s, w->myself(), w->target());
  w->guard(bus);
  bus->onReceive([this, w](Bus* b, const u8* data, size_t len) {
    // Set before deliver, because a HIT handled in there calls adopt, which reads hit_.
    hit_ = b;
    return w->deliver(Worker::kDirectPath, data, len);
  });
  buses_.insert(bus);
  return bus;
}

void SprayBuses::adopt(Worker* w) {
  Bus* keep = hit_;
  // Out of the set first, or closeAll would delete the bus the worker is about to take. A hit on
  // the worker's present direct bus is not in the set, and setDirectBus leaves it as it is.
  if (keep) buses_.erase(keep);
  closeAll();
  if (keep) w->setDirectBus(keep);
}

void SprayBuses::closeAll() {
  std::set<Bus*> all;
  all.swap(buses_);
  // Each bus holds the last reference of its socket.
  for (Bus* b : all) delete b;
}

namespace {
u8 ownDepth() { return kMyself ? kMyself->depth() : 255; }
void unlockGroup(Worker* w) {
  if (kWaitGroup) kWaitGroup->release(w);
}
// A spray that cannot send fails the worker, which gives the turn back.
int sprayFailed(IState* state, Worker* w, Bus* bus, int r) {
  // Read before stop(), which closes the spray and may delete this very bus.
  int code = bus && bus->socket() ? bus->socket()->errcode() : 0;
  state->stop();
  w->error(code ? code : EIO, "send packet error");
  return r;
}
}  // namespace

// Attack

int AttackState::init() {
  type_ = ATTACK;
  return 0;
}

int AttackState::destroy() {
  if (!done_) AttackState::stop();
  return 0;
}

int AttackState::prepare() {
  IState::prepare();
  u32 ttl = knockTtl(ownDepth());
  evbuffer* hit = Codec::bare(HIT);
  int r = worker_->send(hit, ttl);
  if (r < 0) {
    evbuffer_free(hit);
    return sprayFailed(this, worker_, worker_->directBus(), r);
  }
  spray_.setHit(worker_->directBus());
  P2P_INFO("[NET]AttackState prepare with limit %d", kLimit);
  for (int i = 0; i < kLimit && worker_->affords(hit); ++i) {
    Bus* bus = spray_.open(worker_, worker_->myself()->inner);
    if (!bus) break;
    ssize_t sent = bus->send(hit, ttl);
    if (sent < 0) {
      evbuffer_free(hit);
      return sprayFailed(this, worker_, bus, static_cast<int>(sent));
    }
  }
  evbuffer_free(hit);
  return 0;
}

bool AttackState::onResult(u16 type) {
  if (type == HIT) {
    spray_.adopt(worker_);
    worker_->enter(kSyn);
    return true;
  }
  // A repeated ATTACK moves a peer still in Probe on to Collision.
  if (type == PROBE) forward(ATTACK);
  return false;
}

void AttackState::stop() {
  if (!done_) {
    P2P_LOG_IF("net", debug, "[NET]AttackState close all");
    // After adopt the hit bus has left the set and survives this. done_ lets the turn go back just
    // once, though stop can run again from error or destroy.
    spray_.closeAll();
    done_ = true;
    unlockGroup(worker_);
  }
  IState::stop();
}

// Collision

int CollisionState::destroy() {
  tried_.clear();
  return 0;
}

int CollisionState::doAction() {
  evbuffer* hit = Codec::bare(HIT);
  int r = worker_->send(hit, kDefaultTTL);
  Bus* direct = worker_->directBus();
  if (r < 0 || !direct) {
    evbuffer_free(hit);
    return r;
  }
  P2P_LOG_IF("net", debug, "[NET]worker %p collision fd %d", static_cast<void*>(worker_),
             direct->socket() ? direct->socket()->fd() : -1);
  Address before = direct->addr();
  Address to = worker_->target()->aim;
  for (int i = 0; i < kLimit; ++i) {
    u16 port = portOf(platform::random());
    if (!tried_.insert(port).second) continue;
    if (!worker_->affords(hit)) break;
    to.setPort(htons(port));
    direct->aimAt(to);
    r = static_cast<int>(direct->send(hit, kDefaultTTL));
    if (r < 0) break;
  }
  // Back to the aim the action began with: left on the last sprayed port,
  // the next action's first HIT would hit that port twice.
  direct->aimAt(before);
  evbuffer_free(hit);
  return r;
}

bool CollisionState::onResult(u16 type) {
  if (type != SYN) return false;
  worker_->enter(kEcho);
  return true;
}

// Bet

int BetState::destroy() {
  if (!done_) BetState::stop();
  return 0;
}

int BetState::prepare() {
  worker_->clearBus();
  return IState::prepare();
}

int BetState::doAction() {
  spray_.closeAll();
  const Prediction& his = worker_->hisPrediction();
  Address at = worker_->target()->aim;
  at.setPort(htons(betPort(his.start, his.step)));
  if (!at.isValid()) return 0;
  evbuffer* hit = Codec::bare(HIT);
  Address any;
  if (at.isIPv6()) {
    any = Address::ipv6(in6addr_any.s6_addr, 0);
  } else {
    any = Address::ipv4(htonl(INADDR_ANY), 0);
  }
  int r = 0;
  for (int i = 0; i < kLimit && worker_->affords(hit); ++i) {
    Bus* bus = spray_.open(worker_, any);
    if (!bus) break;
    bus->aimAt(at);
    r = static_cast<int>(bus->send(hit, kDefaultTTL));
    if (r < 0) break;
  }
  evbuffer_free(hit);
  return r;
}

bool BetState::onResult(u16 type) {
  if (type != HIT) return false;
  spray_.adopt(worker_);
  worker_->enter(kEcho);
  return true;
}

void BetState::stop() {
  if (!done_) {
    P2P_LOG_IF("net", debug, "[NET]BetState close all");
    spray_.closeAll();
    done_ = true;
    unlockGroup(worker_);
  }
  IState::stop();
}

// Wait

int WaitState::init() {
  type_ = WAIT;
  return 0;
}

int WaitState::prepare() {
  IState::prepare();
  // The buses go before queueing: waitAttack may grant the turn at once and enter Attack inside
  // the call, and clearing afterwards would delete that state's direct bus.
  worker_->clearBus();
  if (!kWaitGroup || !kWaitGroup->waitAttack(worker_)) {
    stop();
    worker_->error(4, "waiting queue is full");
    return -1;
  }
  return 0;
}

bool WaitState::onResult(u16 type) {
  if (type != PROBE) return false;
  return forward(WAIT) != 0;
}

// BetWait

int BetWaitState::init() {
  type_ = WAIT;
  return 0;
}

int BetWaitState::prepare() {
  IState::prepare();
  if (!kWaitGroup || !kWaitGroup->waitBet(worker_)) {
    stop();
    worker_->error(4, "waiting queue is full");
    return -1;
  }
  return 0;
}

bool BetWaitState::onResult(u16 type) {
  switch (type) {
    case PROBE: return forward(WAIT) != 0;
    case WAIT: return true;
    case INFORM:
    case ATTACK:
      // While the turn is not free the message is left unhandled, and the worker stays queued.
      if (!kWaitGroup || kWaitGroup->state() != WaitGroup::kFree) return false;
      // The turn is taken before entering Predict, which Worker::enter lets keep it, as it does
      // the Bet that may follow; moving to a state other than these or Attack gives it back.
      kWaitGroup->lock(worker_);
      kWaitGroup->erase(worker_);
      worker_->stateDepth() = 1;
      worker_->enter(kPredict);
      return true;
    default: return false;
  }
}

// Probe

int ProbeState::init() {
  type_ = PROBE;
  return 0;
}

int ProbeState::destroy() {
  if (probe_) {
    event_free(probe_);
    probe_ = nullptr;
  }
  return 0;
}

int ProbeState::prepare() {
  IState::prepare();
  // Without an engine there is no probe timer, yet the state is still entered normally.
  if (!kEngine) return 0;
  probe_ = event_new(kEngine, -1, EV_PERSIST, &ProbeState::onProbe, this);
  static const timeval kPeriod{60, 0};
  if (probe_) event_add(probe_, &kPeriod);
  return 0;
}

void ProbeState::onProbe(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<ProbeState*>(arg);
  self->doAction();
  self->listen();
}

bool ProbeState::onResult(u16 type) {
  if (type == WAIT) return true;
  if (type != ATTACK) return false;
  worker_->enter(kCollision);
  return true;
}

void ProbeState::stop() {
  // The timer holds a raw pointer to this state, so it is freed first and cannot fire into a
  // stopped one.
  ProbeState::destroy();
  IState::stop();
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
