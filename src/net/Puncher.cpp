#include "net/Puncher.h"

#include <algorithm>

#include "framework/Looper.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {

using punch::Worker;

Puncher::Puncher() { P2P_OBJECT_INIT(Puncher); }

Puncher::~Puncher() { Puncher::destroy(); }

int Puncher::init() {
  base_ = kEngine;
  return 0;
}

// The map is swapped into a local before the workers are deleted, so a look at workers_ during a
// delete finds it empty. socket_ is likewise cleared before decref, which may delete the socket.
// The repeated call from the destructor then has no worker or socket left to release.
int Puncher::destroy() {
  if (remote_) remote_->off("new_character", this);
  std::map<Address, Worker*> all;
  all.swap(workers_);
  waiter_ = nullptr;
  for (auto& kv : all) delete kv.second;
  base_ = nullptr;
  if (socket_) {
    Socket* s = socket_;
    socket_ = nullptr;
    s->decref();
  }
  return 0;
}

// The new reference is taken before the old one is dropped, so setting the same socket again
// cannot delete it.
Puncher* Puncher::setSocket(Socket* s) {
  if (s) s->incref();
  if (socket_) socket_->decref();
  socket_ = s;
  return this;
}

void Puncher::adoptToken(u32 t) {
  token_ = t;
  settled_ = true;
  std::string name = remote_ ? remote_->name() : std::string();
  // Remembered per peer name as well; a peer without a name leaves no entry.
  if (kTokens && !name.empty()) (*kTokens)[name] = t;
}

void Puncher::earn(size_t received) {
  static constexpr size_t kMaxCredit = 1 << 20;
  if (!limited()) return;
  // 100 bytes received add 400 of credit, up to a ceiling of 1048576 bytes.
  credit_ = std::min(kMaxCredit, credit_ + kCreditPerByte * received);
}

bool Puncher::spend(size_t bytes) {
  if (!limited()) return true;
  if (credit_ < bytes) {
    if (!starved_) {
      starved_ = true;
      P2P_WARN("[NET]%p unconfirmed peer %s: sends held back", static_cast<void*>(this),
               logger::masked(remote_ ? remote_->name() : std::string()).c_str());
    }
    return false;
  }
  credit_ -= bytes;
  return true;
}

void Puncher::prepare() {
  if (!remote_) return;
  // Registered with this as the tag, which destroy uses to take the handler off again.
  remote_->on(
      "new_character",
      [this](Peer* p) {
        const Character* c = p->newchar();
        if (c) punchWith(c->aim);
      },
      this);
}

int Puncher::relay() { return remote_ ? punchWith(remote_->agent()) : 0; }

int Puncher::dig() { return remote_ ? punchWith(remote_->outer()) : 0; }

namespace {
u8 ownProtocol() { return kMyself ? kMyself->getInfo().protocol : UDP; }
}  // namespace

Worker* Puncher::newWorker(const Address& key) {
  Worker* w = Worker::create();
  // Replaces whatever the key held without deleting it, so callers must first check that the
  // address has no worker.
  workers_[key] = w;
  w->setPuncher(this)->setBase(base_);
  return w;
}

int Puncher::punchWith(Address aim) {
  if (!remote_ || !kMyself) return 0;
  u8 mineProto = ownProtocol();
  const Character* his = remote_->characterOf(aim, protocol_);
  // With TCP on either side just the agent level passes. An address the peer does not hold yields
  // the null character of level 0, so under TCP it also ends here.
  if ((protocol_ == TCP || mineProto == TCP) && his->level != kLevelAgent) {
    P2P_WARN("puncher %p only supports relay", static_cast<void*>(this));
    return 0;
  }
  // The null character stands for a peer without that endpoint.
  if (his == Peer::nullCharacter() || !his->aim.isValid()) return 0;
  // Our side must have a character of the same level and IP version as his, otherwise there is no
  // pair to punch with.
  const Character* mine = kMyself->characterOf(his->level, his->ipver, mineProto);
  if (!mine || workers_.count(his->aim)) return 0;
  Worker* w = newWorker(his->aim);
  w->tunnelTo(his)->as(mine);
  w->setSocket(socket_);
  i8 level = his->level;
  bool v6 = his->ipver == kIPv6;
  if (logger::canLog("net")) {
    std::string a = his->aim.toString(), b = mine->aim.toString();
    P2P_DEBUG("[NET]%p worker %p, try punch to:%s from:%s level %d", static_cast<void*>(this), static_cast<void*>(w),
              a.c_str(), b.c_str(), level);
  }
  // Relay paths are left out of the punch counters.
  if (level != kLevelAgent) {
    if (v6 && kStat) ++kStat->Punch.v6Started;
    punchInc("actively");
  }
  int r = w->dig();
  // Only failures are passed on; a positive result becomes 0, the same value as when nothing was
  // started.
  return r < 0 ? r : 0;
}

// Here aim is looked up among our own characters, while punchWith looks among the peer's. The
// result is 0 when no answer was attempted.
int Puncher::reply(const Address& aim) {
  if (!kMyself || !remote_) return 0;
  u8 mineProto = ownProtocol();
  u8 ipver = aim.isIPv6() ? kIPv6 : kIPv4;
  if (aim == kMyself->agent()) {
    auto it = workers_.find(aim);
    // The relay worker may already exist, so it answers instead of a new one.
    if (it != workers_.end()) return it->second->reply();
    const Character* mine = kMyself->characterOf(kLevelAgent, ipver, mineProto);
    const Character* his = remote_->characterOf(kLevelAgent, ipver, protocol_);
    if (!mine) return 0;
    Worker* w = newWorker(aim);
    w->as(mine);
    // The peer may have no agent character for this IP version; the worker then starts without a
    // target from here.
    if (his) w->tunnelTo(his);
    w->setSocket(socket_);
    return w->reply();
  }
  if (workers_.count(aim)) return 0;
  const Character* mine = kMyself->characterOf(aim, mineProto);
  // This lookup gives the null character for an address we do not hold, which the check of its aim
  // catches.
  if (!mine || !mine->aim.isValid()) return 0;
  Worker* w = newWorker(aim);
  w->as(mine);
  w->setSocket(socket_);
  if (logger::canLog("net")) {
    std::string a = aim.toString();
    P2P_DEBUG("[NET]%p, aim addr %s", static_cast<void*>(this), a.c_str());
  }
  punchInc("passive");
  return w->reply();
}

void Puncher::punchInc(const char* text) {
  // Several workers of one puncher count as one started punch.
  if (counted_) return;
  counted_ = true;
  if (kStat) ++kStat->Punch.started;
  if (logger::canLog("net")) {
    std::string o = remote_ ? remote_->outer().toString() : std::string();
    P2P_DEBUG("[NET]punchinc total %p by %s to %s", static_cast<void*>(this), text, o.c_str());
  }
}

void Puncher::punchSuccInc(const char* text) {
  if (established_) return;
  established_ = true;
  if (kStat) ++kStat->Punch.direct;
  if (logger::canLog("net")) {
    std::string o = remote_ ? remote_->outer().toString() : std::string();
    P2P_DEBUG("[NET]punchinc success %p by %s to %s", static_cast<void*>(this), text, o.c_str());
  }
}

void Puncher::synRecv(Worker* w) {
  // A worker without an outcome bus has nothing to hand over, so the hook is skipped.
  if (hooks_.synRecv && w->outcome()) hooks_.synRecv(w->outcome(), static_cast<u8>(w->myself()->level));
}

void Puncher::synAck(Worker* w) {
  // The stage is set before the hooks run, because onPathLoss and allowAttack decide by it.
  w->setStage(Worker::kEstablished);
  Character* me = w->myself();
  if (me->ipver == kIPv6 && kStat) ++kStat->Punch.v6Established;
  if (me->level != kLevelAgent) punchSuccInc("");
  Bus* bus = w->outcome();
  if (!bus) return;
  // From now on an error on this bus leads to onPathLoss, which can fall back to the relay.
  bus->onError([this](Bus* b, int, const std::string&) { onPathLoss(b); });
  if (hooks_.synAck) hooks_.synAck(bus, static_cast<u8>(me->level));
}

void Puncher::onPathLoss(Bus* bus) {
  // Losing a bus that is not the current one changes nothing, so no fallback is sought.
  if (!hooks_.loseCurrent || !hooks_.loseCurrent(bus)) return;
  for (auto& kv : workers_) {
    Worker* w = kv.second;
    if (w->stage() == Worker::kEstablished && w->myself() && w->myself()->level == kLevelAgent && w->outcome()) {
      // Offers the first established relay path, then leaves the loop at once, since the hook may
      // change the map.
      if (hooks_.compare) hooks_.compare(w->outcome(), static_cast<u8>(kLevelAgent));
      return;
    }
  }
}

// False while a worker with an IPv6 target is still undecided. Workers without a target or with an
// IPv4 one do not count, so an empty map gives true.
bool Puncher::allowAttack() const {
  for (const auto& kv : workers_) {
    const Worker* w = kv.second;
    if (!w->target() || w->target()->ipver != kIPv6) continue;
    if (w->stage() != Worker::kEstablished && w->stage() != Worker::kStopped) return false;
  }
  return true;
}

void Puncher::error(Worker* worker, int code, const std::string& message) {
  (void)code;
  (void)message;
  // A failed worker never takes its spray turn (it also left the waiter
  // slot when it failed).
  if (waiter_ == worker) waiter_ = nullptr;
  // This failure may have been the last undecided IPv6 attempt, which frees the waiting worker to
  // go.
  if (waiter_ && allowAttack()) waiter_->attack();
  int direct = 0, directFailed = 0, relayFailed = 0;
  for (auto& kv : workers_) {
    Worker* w = kv.second;
    bool relay = w->myself() && w->myself()->level == kLevelAgent;
    bool failed = w->stage() == Worker::kStopped;
    if (!relay) {
      ++direct;
      if (failed) ++directFailed;
    } else if (failed) {
      ++relayFailed;
    }
  }
  // The connection's handlers may end this puncher: keep nothing of it after.
  function<void(int, const std::string&)> report = hooks_.error;
  void* conn = connection_;
  // With two direct workers and one relay, both direct ones stopped give 2 == 2 and code 12, while
  // 2 + 0 against 3 holds back code 13. Once the relay stops too, 3 == 3 and both codes go out, 12
  // first.
  bool allDirectFailed = directFailed == direct;
  bool allFailed = directFailed + relayFailed == static_cast<int>(workers_.size());
  if (allDirectFailed) {
    P2P_INFO("[NET]%p, direct error, worker:%p", static_cast<void*>(this), static_cast<void*>(worker));
    if (report) report(12, "direct connect failure");
  }
  if (allFailed) {
    P2P_LOG_IF("net", debug, "[NET]connection %p connect error", conn);
    if (report) report(13, "connect failure");
  }
}

}  // namespace net
}  // namespace p2p
