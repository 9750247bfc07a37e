#include "net/punch/IState.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>

#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "net/LogLimit.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/module.h"
#include "net/punch/AckedState.h"
#include "net/punch/AttackState.h"
#include "net/punch/AwakeState.h"
#include "net/punch/BetState.h"
#include "net/punch/BetWaitState.h"
#include "net/punch/CollisionState.h"
#include "net/punch/ConfirmState.h"
#include "net/punch/EchoState.h"
#include "net/punch/InformState.h"
#include "net/punch/InitState.h"
#include "net/punch/PredictState.h"
#include "net/punch/ProbeState.h"
#include "net/punch/ReflectState.h"
#include "net/punch/SynState.h"
#include "net/punch/TAckedState.h"
#include "net/punch/TConfirmState.h"
#include "net/punch/TEchoState.h"
#include "net/punch/WaitState.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

namespace {
constexpr double kMinRtt = 0.01;
constexpr double kMaxRtt = 4;
const timeval kMaxInterval{1, 0};
}  // namespace

IState::IState() { P2P_OBJECT_INIT(IState); }

IState::~IState() { IState::destroy(); }

int IState::init() {
  P2P_LOG_IF("net", debug, "[NET]init state %p", static_cast<void*>(this));
  base_ = nullptr;
  worker_ = nullptr;
  timer_ = nullptr;
  interval_ = 500_ms;
  retries_ = 3;
  startTime_ = time::currentSecond();
  return 0;
}

int IState::destroy() {
  if (!timer_ && !packet_) return 0;
  P2P_LOG_IF("net", debug, "[NET]destroy state %p", static_cast<void*>(this));
  deleteTimer();
  if (packet_) {
    evbuffer_free(packet_);
    packet_ = nullptr;
  }
  return 0;
}

IState* IState::create(State state) {
  switch (state) {
    case kInit: return InitState::create();
    case kAwake: return AwakeState::create();
    case kInform: return InfromState::create();
    case kReflect: return ReflectState::create();
    case kAttack: return AttackState::create();
    case kCollision: return CollisionState::create();
    case kPredict: return PredictState::create();
    case kBet: return BetState::create();
    case kSyn: return SynState::create();
    case kEcho: return EchoState::create();
    case kTEcho: return TEchoState::create();
    case kConfirm: return ConfirmState::create();
    case kTConfirm: return TConfirmState::create();
    case kAcked: return AckedState::create();
    case kTAcked: return TAckedState::create();
    case kWait: return WaitState::create();
    case kBetWait: return BetWaitState::create();
    case kProbe: return ProbeState::create();
    default: return nullptr;
  }
}

int IState::doAction() { return forward(type_); }

Codec IState::codec() const {
  Codec c;
  c.myself = worker_->myself();
  c.target = worker_->target();
  Puncher* p = worker_->puncher();
  c.local = p ? p->local() : nullptr;
  c.remote = p ? p->remote() : nullptr;
  c.myPrediction = &worker_->myPrediction();
  c.hisPrediction = &worker_->hisPrediction();
  c.token = &worker_->tokenRef();
  c.owner = worker_;
  return c;
}

int IState::forward(u16 type) {
  if (!packet_) {
    u32 token = 0;
    std::string name = worker_->remoteName();
    if (kTokens) {
      auto it = kTokens->find(name);
      if (it != kTokens->end()) token = it->second;
    }
    codec().cached(packet_, type, worker_->stateDepth() == 1, token);
  }
  return worker_->forward(packet_);
}

int IState::send(u16 type) {
  evbuffer* b = Codec::bare(type);
  int r = worker_->send(b, kDefaultTTL);
  evbuffer_free(b);
  return r;
}

int IState::knock() {
  Character* me = worker_->myself();
  u8 depth = me && me->peer ? me->peer->depth() : (kMyself ? kMyself->depth() : 255);
  evbuffer* b = Codec::bare(KNOCK);
  int r = worker_->send(b, knockTtl(depth));
  evbuffer_free(b);
  return r;
}

u16 IState::parsePacket(const u8* data, size_t len) { return codec().parsePacket(data, len); }

int IState::prepare() {
  base_ = worker_->base();
  return 0;
}

int IState::handle() {
  listen();
  return doAction();
}

void IState::stop() {
  P2P_LOG_IF("net", debug, "[NET]%p State %p delete timer %p", static_cast<void*>(worker_),
             static_cast<void*>(this), static_cast<void*>(timer_));
  stopped_ = true;
  deleteTimer();
}

void IState::deleteTimer() {
  if (!timer_) return;
  event_free(timer_);
  timer_ = nullptr;
}

void IState::listen() {
  deleteTimer();
  P2P_LOG_IF("net", debug, "[NET]worker %p State %p listen, timer %p", static_cast<void*>(worker_),
             static_cast<void*>(this), static_cast<void*>(timer_));
  // A stopped state is waiting for its deferred deletion: nothing to resend.
  if (stopped_ || !base_ || (interval_.tv_sec == 0 && interval_.tv_usec == 0)) return;
  timer_ = event_new(base_, -1, 0, &IState::onTimer, this);
  if (timer_) event_add(timer_, &interval_);
}

void IState::onTimer(evutil_socket_t, short, void* arg) { static_cast<IState*>(arg)->timeout(); }

void IState::timeout() {
  P2P_LOG_IF("net", debug, "[NET]worker %p timeout occur state %p timer %p", static_cast<void*>(worker_),
             static_cast<void*>(this), static_cast<void*>(timer_));
  deleteTimer();
  if (retries_-- < 1) {
    P2P_LOG_IF("net", debug, "[NET]worker %p punch timeout", static_cast<void*>(worker_));
    stop();
    worker_->error(1, "punch timeout");
    return;
  }
  P2P_LOG_IF("net", debug, "[NET]worker %p timeout, resend packets", static_cast<void*>(worker_));
  doAction();
  // The action may have moved the worker on: this state is stopped then.
  if (stopped_) return;
  if (timercmp(&interval_, &kMaxInterval, <)) {
    timeval doubled;
    timeradd(&interval_, &interval_, &doubled);
    interval_ = timercmp(&doubled, &kMaxInterval, <) ? doubled : kMaxInterval;
  } else {
    interval_ = kMaxInterval;
  }
  listen();
}

namespace {
// The worker turns passive and handles the same message again from Awake.
int restartPassive(Worker* w, const u8* data, size_t len) {
  w->stateDepth() = 0;
  w->setMode(kPassive);
  w->enter(kAwake);
  return w->recvfrom(data, len);
}

u32 tokenOf(const std::string& name) {
  if (!kTokens) return 0;
  auto it = kTokens->find(name);
  return it == kTokens->end() ? 0 : it->second;
}

// Messages whose arrival proves a direct path.
bool isDirect(u16 type) { return type == SYN || type == ECHO || type == HIT; }

// Whether a start message comes from the very endpoint an active worker
// punches at: the peer starting at the same time announces what we aim at.
bool fromTarget(const Message& m, const Character* his) {
  if (m.holds(Message::kAim) && m.aim != his->aim) return false;
  if (m.holds(Message::kAgent) && m.agent != his->agent) return false;
  return true;
}

// Of two simultaneous starts the side with the smaller address answers.
// At the relay level both aims are the one shared agent: only the outer
// addresses (what the peer names are made of) still tell the sides apart.
bool yields(const Character* mine, const Character* his, const Message& m) {
  Address agent = m.holds(Message::kAgent) ? m.agent : his->agent;
  Address aim = m.holds(Message::kAim) ? m.aim : his->aim;
  Address outer = m.holds(Message::kOuter) ? m.outer : his->outer;
  if (mine->agent != agent) return mine->agent < agent;
  if (mine->aim != aim) return mine->aim < aim;
  return mine->outer < outer;
}

void drop(Worker* w, u16 type, const char* why) {
  P2P_LOG_LIMITED_IF("net", debug, "[NET]worker %p drops message %x: %s", static_cast<void*>(w),
                     static_cast<unsigned>(type), why);
}
}  // namespace

int IState::receive(const u8* data, size_t len) {
  Worker* w = worker_;
  Puncher* puncher = w->puncher();
  double now = time::currentSecond();
  if (puncher && startTime_ > 0 && now > 0) {
    double& rtt = puncher->rtt();
    rtt = std::min(kMaxRtt, std::max(kMinRtt, 0.8 * rtt + 0.2 * (now - startTime_)));
    P2P_LOG_LIMITED_IF("net", debug, "[NET]set now:%f startTime_:%f, rtt:%f", now, startTime_, rtt);
  }
  if (puncher) puncher->earn(len);
  // Read first, apply only what the sender may say: anybody can reach the
  // listen and direct buses, and the relay delivers whatever names us.
  Message m;
  u16 type = codec().read(data, len, m);
  std::string name = w->remoteName();
  const u32 current = tokenOf(name);
  const bool start = type == INIT || type == TECHO;
  const bool hasToken = m.holds(Message::kToken);

  if (m.attributes && !hasToken) {
    drop(w, type, "attributes without a token");
    return static_cast<int>(len);
  }
  // A simultaneous start of the peer we aim at, with its own token.
  bool tieBreak = start && w->stateDepth() == 1 && w->mode() == kActive && w->myself() && w->target() &&
                  fromTarget(m, w->target()) && yields(w->myself(), w->target(), m);
  // The first start message of a passive connection brings the token.
  bool firstStart = start && hasToken && w->state() == kAwake && puncher && !puncher->tokenSettled();
  if (hasToken && m.token != current && !tieBreak && !firstStart) {
    drop(w, type, "not this connection's token");
    return static_cast<int>(len);
  }
  if (isDirect(type)) {
    // A relayed copy proves nothing about the direct path.
    if (w->via() != Worker::kDirectPath) {
      drop(w, type, "direct message off the direct path");
      return static_cast<int>(len);
    }
    // It came from an address the handshake aims at (the bus filtered it).
    if (puncher) puncher->confirm();
  }
  if (tieBreak || firstStart) {
    if (puncher) {
      puncher->adoptToken(m.token);
    } else if (kTokens) {
      (*kTokens)[name] = m.token;
    }
  }
  codec().apply(m);

  if (tieBreak) {
    P2P_LOG_IF("net", debug, "[NET]worker %p to passively", static_cast<void*>(w));
    return restartPassive(w, data, len);
  }
  if (start && w->stateDepth() > 2) {
    P2P_LOG_LIMITED_IF("net", debug, "[NET]worker %p new handshake", static_cast<void*>(w));
    // The connection sends through what an established worker found: a late
    // or replayed start of the same connection must not take that away. The
    // state answers it as any other message.
    if (hasToken && m.token == current && w->stage() != Worker::kEstablished) return restartPassive(w, data, len);
  }
  if (onResult(type)) {
    P2P_LOG_LIMITED_IF("net", debug, "[NET]%p State %p delete timer %p", static_cast<void*>(w),
                       static_cast<void*>(this), static_cast<void*>(timer_));
    deleteTimer();
  }
  return static_cast<int>(len);
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
