#include "net/Connection.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <errno.h>
#include <sys/random.h>

#include <cassert>
#include <climits>
#include <cstring>
#include <string>

#include "framework/Looper.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/wovp/Transmission.h"

namespace p2p {
namespace net {

using wovp::Transmission;

namespace {

constexpr u32 kWaitTTL = 64;
const u8 kResetDatagram[] = {0x05, 0x04, 0x00, 0x04};
timeval gWaitExpiry = {5, 0};
// Silence after a relayed RESET before it is obeyed: a live peer answers a
// probe within its RTT, and an idle sender probes every 2 s anyway.
timeval gResetQuiet = {1, 0};

size_t gMaxUnconfirmed = 32;
Connection::RandomSource gRandom = nullptr;

// False when the secure source keeps failing: a guessable token would let
// strangers restart our handshakes.
bool drawToken(u32& token) {
  // A lambda without captures converts to the plain function pointer, so both branches yield the
  // same type.
  Connection::RandomSource source = gRandom ? gRandom : [](void* buf, size_t len, unsigned flags) -> ssize_t {
    return getrandom(buf, len, flags);
  };
  // Only a full four-byte draw counts. A two-byte draw is discarded, because the next attempt
  // writes from the start of token again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = source(&token, sizeof token, 0);
    if (n == static_cast<ssize_t>(sizeof token)) return true;
    // A short or interrupted draw may be tried again; anything else stays.
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return false;
}

}  // namespace

Connection::Connection() { P2P_OBJECT_INIT(Connection); }

// After an explicit destroy the three pointers are null, so this second call returns at once.
Connection::~Connection() { Connection::destroy(); }

int Connection::init() {
  base_ = kEngine;
  peer_ = Peer::create();
  puncher_ = Puncher::create();
  transmission_ = Transmission::create();
  return 0;
}

void Connection::setMaxUnconfirmed(size_t n) { gMaxUnconfirmed = n; }

size_t Connection::maxUnconfirmed() { return gMaxUnconfirmed; }

void Connection::setRandomSource(RandomSource fn) { gRandom = fn; }

// accepted_ stays true for good; it is confirmed() that changes once the puncher has been told the
// peer is real.
void Connection::limitUntilConfirmed() {
  accepted_ = true;
  if (puncher_) puncher_->limitUntilConfirmed();
}

bool Connection::confirmed() const { return puncher_ && puncher_->confirmed(); }

int Connection::destroy() {
  if (!peer_ && !puncher_ && !transmission_) return 0;
  P2P_DEBUG("destroy connection %p", static_cast<void*>(this));
  if (kTokens && peer_ && puncher_) {
    // The token goes with the connection, unless a newer one to the same
    // peer holds another already.
    auto it = kTokens->find(peer_->name());
    if (it != kTokens->end() && it->second == puncher_->token()) kTokens->erase(it);
  }
  // Nobody hears a connection that is being deleted.
  if (transmission_) {
    transmission_->offAll();
    reset();
  }
  if (resetTimer_) event_free(resetTimer_);
  resetTimer_ = nullptr;
  buses_.clear();
  curbus_ = nullptr;
  delete puncher_;
  puncher_ = nullptr;
  delete transmission_;
  transmission_ = nullptr;
  delete peer_;
  peer_ = nullptr;
  setSocket(nullptr);
  level_ = kNoLevel;
  return 0;
}

int Connection::prepare() {
  const std::string& name = peer_->name();
  u32 token = 0;
  if (!drawToken(token)) {
    int err = errno;
    P2P_WARN("%p, no token for %s: %s", static_cast<void*>(this), logger::masked(name).c_str(), strerror(err));
    error(13, "connect failure");
    return -1;
  }
  if (kTokens) (*kTokens)[name] = token;
  puncher_->setToken(token);

  Puncher::Hooks hooks;
  hooks.synRecv = [this](Bus* b, u8 level) { synRecv(b, level); };
  hooks.synAck = [this](Bus* b, u8 level) { synAck(b, level); };
  hooks.compare = [this](Bus* b, u8 level) { compare(b, level); };
  hooks.error = [this](int code, const std::string& msg) { error(code, msg); };
  hooks.loseCurrent = [this](Bus* b) { return loseCurrent(b); };
  puncher_->setProtocol(peer_->getInfo().protocol)
      ->setLocal(kMyself)
      ->setConnection(this)
      ->setRemote(peer_)
      ->setSocket(kMaster)
      ->setHooks(hooks);
  puncher_->prepare();

  transmission_->setBase(base_);
  transmission_->on("readable", [this](Transmission*) { trigger("readable"); });
  transmission_->on("writeable", [this](Transmission*) { trigger("writeable"); });
  transmission_->on("error", [this](Transmission* t) {
    int code = t->errcode();
    P2P_DEBUG("%p, net conn error, code:%d", static_cast<void*>(this), code);
    // Invalid datagrams (2) stay inside the transmission.
    if (code == 6 || code == 7 || code == 10) error(code, t->errmsg());
  });
  transmission_->on("complete", [this](Transmission*) {
    P2P_DEBUG("trans complete connection:%p trgger complete", static_cast<void*>(this));
    trigger("complete");
  });
  transmission_->on("terminate", [this](Transmission* t) {
    P2P_DEBUG("trans terminate connection:%p", static_cast<void*>(this));
    t->offAll();
    trigger("disconnect");
    trigger("terminate");
  });
  transmission_->on("waiting", [this](Transmission*) {
    P2P_DEBUG("trans connection:%p waiting", static_cast<void*>(this));
    waiting();
  });
  transmission_->prepare();
  return 0;
}

// The relay delivers whatever anyone sends it in the peer's name: nothing
// on a relayed path proves the peer. So once a direct path carries the
// transmission the relay is not heard, and a relayed RESET is obeyed only
// if the peer then stays silent (a live peer answers the probe it prompts).
void Connection::feed(Bus* bus, u8 level) {
  const bool relayed = static_cast<i8>(level) == kLevelAgent;
  bus->onReceive([this, bus, relayed](Bus*, const u8* data, size_t len) -> int {
    if (!transmission_) return 0;
    if (relayed) {
      if (curbus_ != bus && level_ < kLevelAgent) return 0;
      if (len >= 2 && data[0] == kResetDatagram[0] && data[1] == kResetDatagram[1]) {
        holdReset();
        return 0;
      }
    }
    int r = transmission_->recv(data, len);
    if (r > 0) {
      // The transmission took the peer's data or feedback: a relayed path
      // carries the peer, not a stranger's start.
      if (puncher_) puncher_->confirm();
      if (resetTimer_) event_del(resetTimer_);
    }
    return r;
  });
}

void Connection::holdReset() {
  if (!base_) return;
  if (!resetTimer_) resetTimer_ = evtimer_new(base_, onHeldReset, this);
  if (!resetTimer_ || evtimer_pending(resetTimer_, nullptr)) return;
  evtimer_add(resetTimer_, &gResetQuiet);
  if (transmission_->sender() && transmission_->sender()->started()) transmission_->sender()->probe();
}

void Connection::onHeldReset(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  // May end the connection: nothing of it is touched afterwards.
  if (self->transmission_) self->transmission_->recv(kResetDatagram, sizeof kResetDatagram);
}

void Connection::setResetQuiet(const timeval& period) { gResetQuiet = period; }

void Connection::synRecv(Bus* bus, u8 level) {
  if (!bus) return;
  if (transmission_->recver()) transmission_->recver()->start();
  feed(bus, level);
}

void Connection::synAck(Bus* bus, u8 level) {
  if (!bus) return;
  if (transmission_->sender()) transmission_->sender()->start();
  buses_.insert(bus);
  feed(bus, level);
  std::string aim = bus->addr().toString();
  P2P_LOG_IF("net", info, "[NET]%p, established with %d %s name %s", static_cast<void*>(this), level, aim.c_str(),
             logger::masked(peer_->name()).c_str());
  setConnectIp(aim);
  compare(bus, level);
  if (state_ == kNew) {
    state_ = kContacted;
    trigger("contacted");
  }
  // A direct path that completes after the first direct attempts failed (the
  // own NAT type came late) still connects: its level must be heard.
  if ((state_ == kContacted || state_ == kDirectFailed) && static_cast<i8>(level) != kLevelAgent) {
    state_ = kConnected;
    trigger("connected");
  }
}

void Connection::compare(Bus* bus, u8 level) {
  if (!bus) return;
  i8 lv = static_cast<i8>(level);
  // A lower level wins; at equal level the newer bus.
  if (curbus_ && level_ < lv) return;
  level_ = lv;
  curbus_ = bus;
  if (lv != kLevelAgent) {
    if (auto* direct = dynamic_cast<WOVPBus*>(bus)) direct->keepAlive();
  }
  setSocket(bus->socket());
  transmission_->setSendFunc([this](evbuffer* datagram) -> int {
    if (!curbus_) return -1;
    // A stranger's start must not buy probes and their resends for free: an
    // unconfirmed passive connection's transport pays like its workers do
    // (a datagram it cannot pay for is lost, as on the wire).
    if (puncher_ && puncher_->limited() && !puncher_->spend(evbuffer_get_length(datagram) + Puncher::kPrefixCost))
      return 0;
    ssize_t r = curbus_->send(datagram);
    if (r < 0) return -1;
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
  });
}

// True only if bus was the one in use. Putting level_ back to kNoLevel lets the next compare take
// whatever path comes, even a relay. socket_ keeps its reference until another path replaces it.
bool Connection::loseCurrent(Bus* bus) {
  if (!bus || bus != curbus_) return false;
  curbus_ = nullptr;
  level_ = kNoLevel;
  transmission_->setSendFunc(nullptr);
  return true;
}

void Connection::setSocket(Socket* s) {
  if (s == socket_) return;
  // The new reference is taken before the old one is dropped, so socket_ never names a socket this
  // object holds no reference to.
  if (s) s->incref();
  Socket* old = socket_;
  socket_ = s;
  if (old) old->decref();
}

void Connection::waiting() {
  for (Bus* b : buses_) {
    // Each retired path answers where it was heard, not on the current one.
    auto* w = new WaitBus(b->socket(), b, peer_->name());
    if (kWaitBuses) {
      // From here the wait bus belongs to its timer, and its destructor takes it out of this set.
      kWaitBuses->insert(w);
    } else {
      delete w;
    }
  }
  // Emptied so that a second waiting call does not create a second answerer for the same path.
  buses_.clear();
}

void Connection::reset() {
  P2P_DEBUG("%p, Connection reset", static_cast<void*>(this));
  if (transmission_) transmission_->reset(kLocalReset);
}

// state_ changes before the base class notifies, so error listeners read the new state. Code 12 is
// not final, as synAck can still reach connected from it; code 13 is, and it fires the same
// closing events a finished transmission would.
void Connection::error(int code, const std::string& msg) {
  if (code == 12) state_ = kDirectFailed;
  if (code == 13) state_ = kUnusable;
  MultiObservable<Connection>::error(code, msg);
  if (code == 13) {
    trigger("complete");
    trigger("disconnect");
    trigger("terminate");
  }
}

void WaitBus::setExpiry(const timeval& period) { gWaitExpiry = period; }

// Copies all it needs from old and keeps no pointer to it, so the old bus may go away while this
// one still answers.
WaitBus::WaitBus(Socket* socket, Bus* old, std::string name) : Bus(socket), name_(std::move(name)) {
  std::string a = old->addr().toString();
  P2P_DEBUG("[NET]create wait bus %s %p", a.c_str(), static_cast<void*>(this));
  aim_ = old->addr();
  remote_ = aim_;
  registry_ = socket_;
  if (kTokens) {
    auto it = kTokens->find(name_);
    if (it != kTokens->end()) token_ = it->second;
  }
  if (dynamic_cast<WOVPBus*>(old)) {
    // A direct path is recognised by one feature byte and has no relay header, so its answer is
    // just the four reset bytes.
    feature_[0] = busfmt::kWovpFeature;
    featlen_ = 1;
  } else if (auto* relay = dynamic_cast<TURNBus*>(old)) {
    // Relayed datagrams come from the own agent, on the socket the relay
    // bus registered on; the answer goes where the relay bus sent.
    remote_ = relay->remote();
    registry_ = relay->registry();
    // Lengths are capped to the arrays: a 120-byte feature would be copied and registered as its
    // first 100 bytes.
    featlen_ = relay->featlen() < kMaxBytes ? relay->featlen() : kMaxBytes;
    std::memcpy(feature_, relay->feature(), featlen_);
    hdrlen_ = relay->hdrlen() < kMaxBytes ? relay->hdrlen() : kMaxBytes;
    std::memcpy(header_, relay->header(), hdrlen_);
  } else {
    P2P_WARN("create wait Bus error");
    assert(false && "create wait Bus error");
  }
  // Held separately from the sending socket, because for a relayed path the two can differ.
  registry_->incref();
  if (featlen_) registry_->regist(remote_, feature_, featlen_, this);
  packet_ = evbuffer_new();
  evbuffer_add(packet_, header_, hdrlen_);
  evbuffer_add(packet_, kResetDatagram, sizeof kResetDatagram);
  // Without an engine there is no timer, and the bus lives until someone deletes it.
  if (kEngine) {
    timer_ = evtimer_new(kEngine, onExpiry, this);
    evtimer_add(timer_, &gWaitExpiry);
  }
}

WaitBus::~WaitBus() {
  std::string a = aim_.toString();
  P2P_DEBUG("[NET]delete wait bus %s %p", a.c_str(), static_cast<void*>(this));
  if (kTokens) {
    // A newer connection to the same peer keeps the token it drew.
    auto it = kTokens->find(name_);
    if (it != kTokens->end() && it->second == token_) kTokens->erase(it);
  }
  // Deleting a wait bus changes kWaitBuses, so a loop that deletes its entries must not keep an
  // iterator to the one being deleted.
  if (kWaitBuses) kWaitBuses->erase(this);
  // Uses the same address, feature and length as the registration, and comes before decref, which
  // may release the last reference.
  if (featlen_) registry_->unregist(remote_, feature_, featlen_, this);
  registry_->decref();
  if (timer_) event_free(timer_);
  if (packet_) evbuffer_free(packet_);
}

// The timer fires once, and libevent allows an event to be freed from its own callback.
void WaitBus::onExpiry(evutil_socket_t, short, void* arg) { delete static_cast<WaitBus*>(arg); }

ssize_t WaitBus::send(evbuffer* packet) {
  std::string a = aim_.toString();
  P2P_DEBUG("[NET]waitBus  set rest to %s ", a.c_str());
  return Bus::send(packet, kWaitTTL);
}

// The content does not matter: each datagram that arrives gets the prepared packet as its answer.
int WaitBus::receive(const u8* data, size_t len) {
  (void)data;
  (void)len;
  ssize_t r = send(packet_);
  if (r < 0) return -1;
  return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

}  // namespace net
}  // namespace p2p
