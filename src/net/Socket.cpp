#include "net/Socket.h"

#include <errno.h>
#include <event2/event.h>
#include <unistd.h>

#include <cassert>
#include <vector>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/LogLimit.h"
#include "net/Trie.h"

namespace p2p {
namespace net {

// ---- Watcher ----

Socket::Watcher::Watcher(const timeval& period, const function<void()>& fn) : period_(period), fn_(fn) {
  if (!kEngine) {
    P2P_WARN("kEngine nullptr");
    return;
  }
  // No descriptor is watched, so this is a pure timer, and EV_PERSIST arms it again after each
  // firing. Without an engine ev_ stays null and update does nothing.
  ev_ = event_new(kEngine, -1, EV_PERSIST, &Watcher::onTimer, this);
  if (ev_) event_add(ev_, &period_);
}

Socket::Watcher::~Watcher() {
  if (ev_) event_free(ev_);
}

// Starts a full period again: a 10 second timer updated at second 8 fires at 18, not at 10.
void Socket::Watcher::update() {
  if (!ev_) return;
  event_del(ev_);
  event_add(ev_, &period_);
}

void Socket::Watcher::onTimer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Watcher*>(arg);
  // A copy: the function may delete this watcher through disinterest().
  function<void()> fn = self->fn_;
  if (fn) fn();
}

// ---- Socket ----

Socket::Socket() { P2P_OBJECT_INIT(Socket); }

Socket::~Socket() { Socket::destroy(); }

int Socket::init() {
  P2P_LOG_IF("net", debug, "[NET]create socket %p", static_cast<void*>(this));
  return 0;
}

// Watchers and tries belong to the socket and are deleted, while buses_ is left alone. Clearing
// the maps and fd_ lets the destructor call this again without a second release.
int Socket::destroy() {
  P2P_LOG_IF("net", debug, "[NET]destroy socket %p fd:%d", static_cast<void*>(this), fd_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  clearWatchers();
  for (auto& t : tries_) delete t.second;
  tries_.clear();
  return 0;
}

void Socket::clearWatchers() {
  for (auto& w : watchers_) delete w.second;
  watchers_.clear();
}

u16 Socket::port() {
  // Zero means not asked yet; a port found once is kept.
  if (port_ == 0) {
    if (fd_ < 0) {
      P2P_WARN("invalid socket fd or socket is not prepare!");
      assert(false && "invalid socket fd or socket is not prepare!");
      return 0;
    }
    port_ = ntohs(getLocalPort(fd_));
  }
  return port_;
}

void Socket::decref() {
  // Only the step from 1 to 0 deletes. A socket nobody referenced stays at 0 and remains its
  // owner's to delete.
  if (refs_ > 0 && --refs_ == 0) delete this;
}

void Socket::regist(Bus* bus) {
  // The set refuses a duplicate, so where asserts are compiled out the warning is the only effect.
  if (!buses_.insert(bus).second) {
    P2P_WARN("Bus %p has been inserted!", static_cast<void*>(bus));
    assert(false && "Bus has been inserted");
  }
}

void Socket::unregist(Bus* bus) {
  if (buses_.erase(bus) == 0) {
    P2P_WARN("Bus %p has been erased!", static_cast<void*>(bus));
    assert(false && "Bus has been erased");
  }
}

int Socket::regist(const Address& remote, const u8* feat, size_t featlen, Bus* bus) {
  // A reference to the map slot, so the first prefix for an address puts its new trie straight
  // into tries_.
  Trie*& root = tries_[remote];
  if (!root) root = Trie::create();
  if (logger::canLog("net")) {
    std::string hex = conv::toHex(feat, featlen);
    std::string addr = remote.toString();
    P2P_DEBUG("[NET]socket %p regist addr %s feat %s bus %p ", static_cast<void*>(this), addr.c_str(), hex.c_str(),
              static_cast<void*>(bus));
  }
  root->insert(feat, featlen, bus);
  return 0;
}

int Socket::unregist(const Address& remote, const u8* feat, size_t featlen, Bus* bus) {
  auto it = tries_.find(remote);
  // The prefix must lead to this very bus, so one bus cannot remove another's entry; otherwise the
  // result is 1.
  if (it == tries_.end() || it->second->search(feat, featlen) != bus) return 1;
  if (logger::canLog("net")) {
    std::string hex = conv::toHex(feat, featlen);
    std::string addr = remote.toString();
    P2P_DEBUG("[NET]socket %p unregist addr %s feat %s", static_cast<void*>(this), addr.c_str(), hex.c_str());
  }
  Trie* root = it->second;
  root->erase(feat, featlen);
  // An address without prefixes keeps no trie. root holds the pointer because the iterator is
  // invalid after the erase.
  if (root->table()->size() == 0) {
    if (logger::canLog("net")) {
      std::string addr = remote.toString();
      P2P_DEBUG("[NET]%p, erase trie:%s", static_cast<void*>(this), addr.c_str());
    }
    tries_.erase(it);
    delete root;
  }
  return 0;
}

namespace {

// Any sender can make packets go unrouted: the line is limited, and shows at
// most the first 32 bytes (late datagrams may carry tokens).
constexpr size_t kUnroutedHexBytes = 32;

void logUnrouted(const u8* data, size_t len, const Address& src) {
  P2P_LOG_LIMITED(warn, "[NET]packet of unknown protocal: %s, src %s",
                  conv::toHex(data, len < kUnroutedHexBytes ? len : kUnroutedHexBytes).c_str(),
                  src.toString().c_str());
}

}  // namespace

int Socket::dispatch(const u8* data, ssize_t len, const Address& src, const Address& dst, u8 ttl) {
  if (!data || len < 0) return 0;
  size_t n = static_cast<size_t>(len);
  Bus* bus = nullptr;
  auto own = tries_.find(src);
  // A trie of the exact source comes first, and it counts only if the address family matches as
  // well as the map key.
  if (own != tries_.end() && own->first.family() == src.family()) bus = own->second->search(data, n);
  if (!bus) {
    // Next come the prefixes registered under the empty address, which apply to any source.
    auto any = tries_.find(kEmptyAddr);
    if (any != tries_.end()) bus = any->second->search(data, n);
  }
  if (!bus) {
    logUnrouted(data, n, src);
    return 0;
  }
  // Assumes the sender started at 64: a ttl of 57 gives 7 hops. These fields are set before
  // receive so the bus's handler can read them.
  bus->hops_ = 64 - ttl;
  bus->inaddr_ = dst;
  bus->rspaddr_ = src;
  return bus->receive(data, n);
}

int Socket::keepalive(const Address& addr, timeval period, const function<void()>& fn) {
  if (logger::canLog("net")) {
    std::string a = addr.toString();
    P2P_DEBUG("[NET]%p, keep alive, addr:%s", static_cast<void*>(this), a.c_str());
  }
  // The first registration wins: a repeat returns 1 and leaves the running period and function as
  // they are.
  if (watchers_.count(addr)) return 1;
  watchers_[addr] = new Watcher(period, fn);
  return 0;
}

int Socket::disinterest(const Address& addr) {
  if (logger::canLog("net")) {
    std::string a = addr.toString();
    P2P_DEBUG("[NET]%p, disinterest, addr:%s", static_cast<void*>(this), a.c_str());
  }
  auto it = watchers_.find(addr);
  if (it == watchers_.end()) return 1;
  delete it->second;
  watchers_.erase(it);
  return 0;
}

void Socket::touch(const Address& dest) {
  // Sending to an address nobody watches is normal and does nothing.
  auto it = watchers_.find(dest);
  if (it != watchers_.end()) it->second->update();
}

void Socket::error(int code, const std::string&, int family) {
  // These codes concern a route or a local rule, not the socket itself, so the last recorded error
  // stays.
  if (code == EHOSTUNREACH || code == ENETUNREACH || code == EPERM) return;
  errcode_ = code;
  errfamily_ = static_cast<u8>(family);
}

}  // namespace net
}  // namespace p2p
