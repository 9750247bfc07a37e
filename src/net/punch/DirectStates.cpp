// The start, the NAT-type exchange and the SYN / ECHO / CONFIRM handshake of
// a direct path.

#include <event2/buffer.h>

#include "framework/logger.h"
#include "net/LogLimit.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/punch/AckedState.h"
#include "net/punch/AwakeState.h"
#include "net/punch/ConfirmState.h"
#include "net/punch/EchoState.h"
#include "net/punch/InformState.h"
#include "net/punch/InitState.h"
#include "net/punch/Pairing.h"
#include "net/punch/Buses.h"
#include "net/punch/ReflectState.h"
#include "net/punch/SynState.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

// Gives the row and column used by the tables in initNext and informNext, so renumbering a class
// means reordering both. The default keeps an unlisted value inside the 5x5 bounds.
int natClass(NatType_ type) {
  switch (type) {
    case FullCone: return 0;
    case PortRestrictedCone: return 2;
    case Dynamic: return 3;
    case Symmetric: return 4;
    default: return 1;  // Unknown, Blocked, RestrictedCone
  }
}

// Chooses the active side's state after INFORM: rows are our class, columns the peer's. With us
// PortRestrictedCone (2) and the peer Symmetric (4) it gives kProbe; with us Symmetric and the
// peer Dynamic (3) it gives kWait.
State initNext(NatType_ me, NatType_ him) {
  static const State kTable[5][5] = {
      {kSyn, kSyn, kSyn, kReflect, kReflect},      {kSyn, kSyn, kSyn, kReflect, kReflect},
      {kSyn, kSyn, kSyn, kReflect, kProbe},        {kSyn, kSyn, kPredict, kPredict, kPredict},
      {kSyn, kSyn, kWait, kWait, kBetWait},
  };
  return kTable[natClass(me)][natClass(him)];
}

// The passive counterpart of initNext: each cell pairs the next state with the one message type
// that must arrive first. A next of -1 accepts nothing; it fills just the three pairs for which
// awakePredicts is true, since Awake sends those to kPredict instead of kInform. Change the two
// together.
InformStep informNext(NatType_ me, NatType_ him) {
  static const InformStep kEchoSyn{kEcho, SYN};
  static const InformStep kSynReflect{kSyn, REFLECT};
  static const InformStep kNone{-1, 0};
  // Both symmetric is relayOnly: that cell is not consulted.
  static const InformStep kTable[5][5] = {
      {kEchoSyn, kEchoSyn, kEchoSyn, kEchoSyn, kEchoSyn},
      {kEchoSyn, kEchoSyn, kEchoSyn, kEchoSyn, kEchoSyn},
      {kEchoSyn, kEchoSyn, kEchoSyn, {kReflect, INFORM}, {kProbe, WAIT}},
      {kSynReflect, kSynReflect, kNone, kNone, kNone},
      {kSynReflect, kSynReflect, {kWait, PROBE}, {kWait, INFORM}, {kBetWait, ATTACK}},
  };
  return kTable[natClass(me)][natClass(him)];
}

bool awakePredicts(NatType_ me, NatType_ him) {
  return me == Dynamic && (him == PortRestrictedCone || him == Dynamic || him == Symmetric);
}

bool relayOnly(NatType_ me, NatType_ him) { return me == Symmetric && him == Symmetric; }

namespace {
NatType_ mine(Worker* w) { return toNatType(w->myself()->netType); }
NatType_ his(Worker* w) { return toNatType(w->target()->netType); }

// Two symmetric NATs leave no port to aim at on either side: the direct
// attempt ends at once and the relay path serves.
void giveUpDirect(Worker* w) {
  P2P_LOG_IF("net", info, "[NET]worker %p both sides symmetric, relay only", static_cast<void*>(w));
  w->error(12, "direct connect failure");
}

// The transport path of a direct handshake: the address the peer's SYN or
// HIT came from, on the direct bus's socket.
void makeOutcome(Worker* w) {
  Bus* direct = w->directBus();
  // The first outcome stays: a later handshake state that calls this again does not replace it.
  // Without a direct bus or a valid sender address, none is set.
  if (w->outcome() || !direct) return;
  Address from = direct->rspaddr();
  if (!from.isValid()) return;
  w->setOutcome(new WOVPBus(direct->socket(), from));
}
}  // namespace

// Init

int InitState::init() {
  // With the base interval of 500 ms, doubled once to the 1 s cap, 30 resends go out and an
  // unanswered start fails at the 31st timeout, after about 30.5 s.
  retries_ = 30;
  return 0;
}

int InitState::prepare() {
  IState::prepare();
  // Done here and not in doAction, so resends of INIT don't knock again; Inform and Reflect do
  // knock on each resend.
  knock();
  return 0;
}

int InitState::doAction() {
  P2P_LOG_IF("net", debug, "[NET]doAction");
  Character* me = worker_->myself();
  Character* him = worker_->target();
  // An agent-level target, or TCP on either end, skips the NAT-type exchange: the worker moves to
  // kTEcho before an INIT is sent.
  if (him->level == kLevelAgent || him->protocol == TCP || me->protocol == TCP) return worker_->enter(kTEcho);
  return forward(INIT);
}

bool InitState::onResult(u16 type) {
  if (type != INFORM) return false;
  // Tested before the table, whose cell for two symmetric sides would otherwise start kBetWait.
  // Returning true makes receive() delete the resend timer.
  if (relayOnly(mine(worker_), his(worker_))) {
    giveUpDirect(worker_);
    return true;
  }
  State next = initNext(mine(worker_), his(worker_));
  P2P_LOG_IF("net", debug, "[NET]me %s him %s enter:%d", strNatType(mine(worker_)), strNatType(his(worker_)),
             static_cast<int>(next));
  worker_->enter(next);
  return true;
}

// Awake

bool AwakeState::onResult(u16 type) {
  P2P_LOG_LIMITED_IF("net", debug, "[NET]%p onResult type:%x", static_cast<void*>(worker_), type);
  Worker* w = worker_;
  // The start message's token became the connection's when it was received.
  if (type == TECHO) return w->enter(kTConfirm) != 0;
  if (!kMyself || kMyself->netType() == 0x80) return false;
  if (w->myself()->level == kLevelOuter) w->myself()->netType = kMyself->netType();
  State next = awakePredicts(mine(w), his(w)) ? kPredict : kInform;
  P2P_LOG_IF("net", debug, "[NET]me %s him %s enter:%d level %d", strNatType(mine(w)), strNatType(his(w)),
             static_cast<int>(next), w->target()->level);
  w->enter(next);
  return true;
}

// Inform

int InfromState::init() {
  type_ = INFORM;
  retries_ = 30;
  return 0;
}

int InfromState::doAction() {
  // Must be set before forward(): the packet is built on the first send and then cached, and it
  // carries attributes only if the depth is 1 at that moment. The tie-break in receive() tests the
  // same depth.
  worker_->stateDepth() = 1;
  knock();
  int r = forward(INFORM);
  // Told once, so the active side gives up too.
  if (relayOnly(mine(worker_), his(worker_))) giveUpDirect(worker_);
  return r;
}

bool InfromState::onResult(u16 type) {
  if (type == INIT) return false;
  InformStep step = informNext(mine(worker_), his(worker_));
  if (step.next == kProbe && type == ATTACK) step = {kCollision, ATTACK};
  if (step.next < 0 || type != step.expect) {
    P2P_LOG_LIMITED_IF("net", debug, "[NET]%p inform State recv unexpected mgs type %x", static_cast<void*>(worker_),
                       type);
    return false;
  }
  P2P_LOG_IF("net", debug, "[NET]me %s him %s enter:%d level %d", strNatType(mine(worker_)),
             strNatType(his(worker_)), step.next, worker_->target()->level);
  return worker_->enter(static_cast<State>(step.next)) != 0;
}

// Reflect

int ReflectState::init() {
  type_ = REFLECT;
  retries_ = 30;
  return 0;
}

int ReflectState::prepare() {
  // Rebuilt on the next send from the Characters as now known.
  worker_->clearBus();
  return IState::prepare();
}

int ReflectState::doAction() {
  knock();
  return forward(REFLECT);
}

bool ReflectState::onResult(u16 type) {
  if (type != SYN) return false;
  worker_->enter(kEcho);
  return true;
}

// Syn

int SynState::prepare() {
  // A Dynamic peer may have moved to a new mapping, announced in its AIM.
  if (his(worker_) == Dynamic) {
    // The old direct bus supplies the socket, so the socket is read and the new bus built before
    // clearBus(). With no socket at all the old buses stay.
    Socket* s = worker_->directBus() ? worker_->directBus()->socket() : worker_->socket();
    if (s) {
      Bus* fresh = new DirectBus(s, worker_->myself(), worker_->target());
      worker_->clearBus();
      worker_->setDirectBus(fresh);
    }
  }
  return IState::prepare();
}

int SynState::doAction() { return send(SYN); }

bool SynState::onResult(u16 type) {
  if (type != ECHO) return false;
  worker_->enter(kConfirm);
  return true;
}

// Echo

int EchoState::prepare() {
  IState::prepare();
  // Comes before synRecv so that the outcome, if an address is known, is already set when the
  // puncher is told.
  makeOutcome(worker_);
  if (worker_->puncher()) worker_->puncher()->synRecv(worker_);
  return 0;
}

// Sent once on entry and again on each resend. The base budget of 3 retries applies, so four ECHOs
// go out and the state fails about 3.5 s after entry if no CONFIRM comes.
int EchoState::doAction() { return send(ECHO); }

bool EchoState::onResult(u16 type) {
  if (type != CONFIRM) return false;
  worker_->enter(kAcked);
  return true;
}

// Confirm

int ConfirmState::init() {
  type_ = CONFIRM;
  // A zero interval means listen() arms no timer, so this state neither resends by itself nor
  // times out. A lost CONFIRM is repaired by onResult, when the peer's resent ECHO arrives.
  interval_ = {0, 0};
  return 0;
}

int ConfirmState::prepare() {
  IState::prepare();
  makeOutcome(worker_);
  if (worker_->puncher()) worker_->puncher()->synAck(worker_);
  return 0;
}

int ConfirmState::doAction() { return forward(CONFIRM); }

bool ConfirmState::onResult(u16) {
  // Re-sends the cached packet whatever the type. The false result says the state is not finished;
  // the worker stays here.
  doAction();
  return false;
}

// Acked

int AckedState::init() {
  // No timer here either: the state waits without a retry budget.
  interval_ = {0, 0};
  return 0;
}

int AckedState::prepare() {
  IState::prepare();
  // No makeOutcome here: Echo, which enters this state on CONFIRM, has already run it in its own
  // prepare.
  if (worker_->puncher()) worker_->puncher()->synAck(worker_);
  return 0;
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
