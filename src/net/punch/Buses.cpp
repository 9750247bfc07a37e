#include "net/punch/Buses.h"

#include <event2/buffer.h>

#include <cassert>

#include "framework/Util.h"
#include "framework/logger.h"
#include "net/ExternalOption.h"
#include "net/LogLimit.h"
#include "net/module.h"
#include "net/punch/Codec.h"
#include "net/punch/Layout.h"

namespace p2p {
namespace net {

namespace {

using layout::fillAddrInfo;

// Received bytes per kind of bus.
enum Counter { kTransport = 0, kRelay = 1, kPunch = 2 };

void count(Counter which, size_t len) {
  if (!kStat) return;
  (which == kTransport ? kStat->Bytes.direct : which == kRelay ? kStat->Bytes.relay : kStat->Bytes.punch) += len;
}

timeval gKeepAlivePeriod = 30_s;

std::string hexOf(const uint8_t* p, size_t n) { return conv::toHex(p, static_cast<unsigned long>(n)); }

// protocol, IPv6 flag of the peer's agent, the peer's agent and outer: the
// byte form of the peer's name.
size_t fillPeerId(uint8_t* out, const Character* c) {
  // The peer's addresses win over the Character's own, so all Characters of one peer and protocol
  // yield the same id.
  Address agent = c->peer ? c->peer->agent() : c->agent;
  Address outer = c->peer ? c->peer->outer() : c->outer;
  size_t n = 0;
  out[n++] = c->protocol;
  out[n++] = agent.isIPv6() ? 1 : 0;
  n += fillAddrInfo(out + n, agent);
  n += fillAddrInfo(out + n, outer);
  return n;
}

// The listen key of own aim followed by the remote peer's id.
size_t fillPunchFeature(uint8_t* out, const Character* src, const Character* dest) {
  // With IPv6 addresses of 18 bytes this comes to 2 + 18 + 2 + 18 + 18 = 58, exactly kMaxFeature.
  size_t n = 0;
  out[n++] = busfmt::kindOf(src);
  out[n++] = busfmt::kFC;
  n += fillAddrInfo(out + n, src->aim);
  n += fillPeerId(out + n, dest);
  return n;
}

Socket* masterOr(Socket* socket) {
  Socket* s = kMaster ? kMaster : socket;
  s->incref();
  return s;
}

}  // namespace

// ---- DirectBus

DirectBus::DirectBus(Socket* socket, Character* src, Character* dest) : Bus(socket), src_(src), dest_(dest) {
  if (!src->agent.isValid()) {
    P2P_WARN("Direct Bus can not recv from empty recver");
    assert(false && "own character without agent");
  }
  // The mirror image of the peer's feature: over there src and dest trade places, so these are the
  // bytes its router looks for. Both ends must therefore hold the same aim, agent and outer for
  // each other.
  size_t n = 0;
  header_[n++] = busfmt::kindOf(dest);
  header_[n++] = busfmt::kFC;
  n += fillAddrInfo(header_ + n, dest->aim);
  n += fillPeerId(header_ + n, src);
  hdrlen_ = n;
  aim_ = dest->aim;
  featlen_ = fillPunchFeature(feature_, src, dest);
  P2P_LOG_IF("net", debug, "[NET]directBus creat dest aim %s src aim %s ", dest->aim.toString().c_str(),
             src->aim.toString().c_str());
  // Comes last, since it needs the finished feature. remote_ is not set to dest->aim here; which
  // sources count is left to filter_ in receive().
  socket_->regist(remote_, feature_, featlen_, this);
}

DirectBus::~DirectBus() { socket_->unregist(remote_, feature_, featlen_, this); }

// Only the destination moves; the header keeps the aim known at construction.
void DirectBus::aimAt(const Address& addr) { aim_ = addr; }

ssize_t DirectBus::send(evbuffer* packet, uint32_t ttl) {
  evbuffer* out = evbuffer_new();
  if (!out) return -1;
  evbuffer_add(out, header_, hdrlen_);
  // Adds the packet's bytes by reference and leaves packet itself undrained, so a cached message
  // can be sent again.
  evbuffer_add_buffer_reference(out, packet);
  ssize_t r = socket_->sendto(out, aim_, ttl);
  evbuffer_free(out);
  return r;
}

int DirectBus::receive(const uint8_t* data, size_t len) {
  if (!data || len < featlen_) {
    P2P_LOG_LIMITED(warn, "invalid direct bus packet");
    return 0;
  }
  if (filter_ && !filter_(rspaddr_)) {
    P2P_LOG_LIMITED_IF("net", debug, "[NET]directBus %p refuses %s", static_cast<void*>(this),
                       rspaddr_.toString().c_str());
    // The outcome of a handshake is built towards the last source heard.
    rspaddr_ = heard_;
    return 0;
  }
  heard_ = rspaddr_;
  count(kPunch, len);
  aimAt(rspaddr());
  return Bus::receive(data + featlen_, len - featlen_);
}

// ---- RelayedBus

RelayedBus::RelayedBus(Socket* socket, Character* src, Character* dest) : Bus(socket), src_(src), dest_(dest) {}

void RelayedBus::enroll() {
  // A copy, so the destructor unregisters under the same address even if src_->agent has changed
  // since.
  remote_ = src_->agent;
  // Relayed datagrams come from the own agent to the master socket, also
  // when this bus sends on a stream of its own.
  master_ = masterOr(socket_);
  master_->regist(remote_, feature_, featlen_, this);
}

RelayedBus::~RelayedBus() {
  if (!master_) return;
  // Uses master_ and not kMaster, which changeMasterDst() may have replaced. The reference goes
  // last, as it may be what keeps the socket alive.
  master_->unregist(remote_, feature_, featlen_, this);
  master_->decref();
}

// ---- ForwardBus

ForwardBus::ForwardBus(Socket* socket, Character* src, Character* dest) : RelayedBus(socket, src, dest) {
  if (!src->agent.isValid()) {
    P2P_WARN("Punch Bus can not recv from empty recver");
    assert(false && "own character without agent");
  }
  bool cross = option::isCrossStunTurnEnabled();
  size_t n = 0;
  header_[n++] = busfmt::kindOf(dest);
  header_[n++] = busfmt::kFC;
  // The outer address is the one field the peer's feature lacks. With IPv6 throughout, the header
  // takes 2 + 18 + 18 + 2 + 18 + 18 = 76 bytes, all of kMaxHeader.
  n += fillAddrInfo(header_ + n, dest->outer);
  n += fillAddrInfo(header_ + n, dest->aim);
  n += fillPeerId(header_ + n, src);
  hdrlen_ = n;
  // Crossing sends through the own agent instead of the peer's; the header is the same either way.
  aim_ = cross ? src->agent : dest->agent;
  featlen_ = fillPunchFeature(feature_, src, dest);
  Address srcAgent = src->peer ? src->peer->agent() : src->agent;
  Address srcOuter = src->peer ? src->peer->outer() : src->outer;
  P2P_LOG_IF("net", debug,
             "[NET]Forward bus %p, dest outer: %s, dest aim: %s,  dest agent: %s, src agent: %s, src outer: %s, src "
             "aim: %s, is_myagent_forward: %d",
             static_cast<void*>(this), dest->outer.toString().c_str(), dest->aim.toString().c_str(),
             dest->agent.toString().c_str(), srcAgent.toString().c_str(), srcOuter.toString().c_str(),
             src->aim.toString().c_str(), cross ? 1 : 0);
  P2P_LOG_IF("net", debug, "forward bus header %s hdrlen %zu", hexOf(header_, hdrlen_).c_str(), hdrlen_);
  P2P_LOG_IF("net", debug, "forward bus feat %s hdrlen %zu", hexOf(feature_, featlen_).c_str(), featlen_);
  enroll();
}

ssize_t ForwardBus::send(evbuffer* packet) {
  // Sent for every answer, also to what a stranger relays.
  P2P_LOG_LIMITED_IF("net", debug, "[NET]header %s", hexOf(header_, hdrlen_).c_str());
  evbuffer_prepend(packet, header_, hdrlen_);
  ssize_t r = Bus::send(packet, kDefaultTTL);
  evbuffer_drain(packet, hdrlen_);
  return r;
}

int ForwardBus::receive(const uint8_t* data, size_t len) {
  if (!data || len < featlen_) {
    P2P_LOG_LIMITED(warn, "invalid forward bus packet");
    return 0;
  }
  count(kPunch, len);
  return Bus::receive(data + featlen_, len - featlen_);
}

// ---- TURNBus

TURNBus::TURNBus(Socket* socket, Character* src, Character* dest) : RelayedBus(socket, src, dest) {
  bool cross = option::isCrossStunTurnEnabled();
  size_t n = 0;
  if (cross) {
    // Crossing changes the layout too: another kind byte, and dest's aim after its outer.
    header_[n++] = dest->protocol == TCP ? 0x27 : 0x26;
    header_[n++] = busfmt::kFB;
    n += fillAddrInfo(header_ + n, dest->outer);
    n += fillAddrInfo(header_ + n, dest->aim);
  } else {
    header_[n++] = busfmt::kindOf(dest);
    header_[n++] = busfmt::kFB;
    n += fillAddrInfo(header_ + n, dest->outer);
  }
  n += fillAddrInfo(header_ + n, src->agent);
  n += fillAddrInfo(header_ + n, src->outer);
  hdrlen_ = n;
  aim_ = cross ? src->agent : dest->agent;
  n = 0;
  feature_[n++] = busfmt::kindOf(src);
  feature_[n++] = busfmt::kFB;
  // Matches the sender's agent and outer, which close the header it builds; its aim plays no part.
  n += fillAddrInfo(feature_ + n, dest->agent);
  n += fillAddrInfo(feature_ + n, dest->outer);
  featlen_ = n;
  P2P_LOG_IF("net", debug, "[NET]create TURNBus dest agent %s, src agent %s, is_myagent_forward: %d",
             dest->aim.toString().c_str(), src->agent.toString().c_str(), cross ? 1 : 0);
  enroll();
}

TURNBus::~TURNBus() {
  P2P_LOG_IF("net", debug, "[NET]%p, destroy TURNBus, src:%s", static_cast<void*>(this),
             src_->agent.toString().c_str());
}

ssize_t TURNBus::send(evbuffer* packet) {
  evbuffer_prepend(packet, header_, hdrlen_);
  return Bus::send(packet, kDefaultTTL);
}

int TURNBus::receive(const uint8_t* data, size_t len) {
  if (!data || len < featlen_) {
    P2P_LOG_LIMITED(warn, "invalid stun packet");
    return 0;
  }
  count(kRelay, len);
  return Bus::receive(data + featlen_, len - featlen_);
}

// ---- WOVPBus

WOVPBus::WOVPBus(Socket* socket, const Address& dest) : Bus(socket) {
  if (!dest.isValid()) {
    P2P_WARN("WOVP Bus can not recv from empty recver");
    assert(false && "transport bus without destination");
  }
  P2P_LOG_IF("net", debug, "[NET]new WOVP bus %s", dest.toString().c_str());
  remote_ = dest;
  aim_ = dest;
  socket_->regist(remote_, &busfmt::kWovpFeature, 1, this);
}

WOVPBus::~WOVPBus() {
  // aim_ must still be the address keepAlive() registered, or the watcher and its raw socket
  // pointer would stay behind.
  if (keeping_) socket_->disinterest(aim_);
  socket_->unregist(remote_, &busfmt::kWovpFeature, 1, this);
}

int WOVPBus::receive(const uint8_t* data, size_t len) {
  if (!data) return 0;
  count(kTransport, len);
  // Nothing is cut off: the leading 05 is part of the transport's own datagram.
  return Bus::receive(data, len);
}

void WOVPBus::setKeepAlivePeriod(const timeval& period) { gKeepAlivePeriod = period; }

void WOVPBus::keepAlive() {
  Socket* socket = socket_;
  Address aim = aim_;
  // The watcher belongs to the socket and goes with this bus's destructor.
  int r = socket->keepalive(aim, gKeepAlivePeriod, [socket, aim]() {
    // Type KNOCK and length 0, the same four bytes that Codec::bare(KNOCK) builds.
    static const uint8_t kKnock[4] = {0x04, 0x05, 0x00, 0x00};
    // A depth of 3 gives TTL 4; with no kMyself on the thread, 255 gives 5.
    uint8_t depth = kMyself ? kMyself->depth() : 255;
    socket->sendto(kKnock, sizeof(kKnock), aim, punch::knockTtl(depth));
  });
  if (r == 0) keeping_ = true;
}

}  // namespace net
}  // namespace p2p
