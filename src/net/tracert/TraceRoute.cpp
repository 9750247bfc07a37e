/*
 * Learns the routers in front of this endpoint by sending ICMP echoes with a rising TTL from a
 * libevent loop. start() opens the socket, registers the read event and sends the first probe;
 * after that either the 100 ms timer or an answer decides the next one. The timer repeats a TTL or
 * gives it up, while onAnswer() moves on to the next TTL or ends the trace through complete().
 * Handlers run inside trigger() and may delete the object, so code that goes on afterwards first
 * checks a local copy of alive_.
 */
#include "net/tracert/TraceRoute.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <mutex>

#include "framework/Looper.h"
#include "framework/logger.h"

namespace p2p {
namespace net {

namespace {

std::mutex gTargetMutex;
// No built-in target: the app layer names one (its first STUN server), so a
// thread that never learnt one probes nothing.
std::string gTarget;

constexpr timeval kProbeInterval = {0, 100 * 1000};

Address addressOf(const sockaddr_in& sin) { return Address(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)); }

}  // namespace

TraceRoute* TraceRoute::create() { return ICMPTraceRoute::create(); }

void TraceRoute::setDefaultTarget(const std::string& text) {
  std::lock_guard<std::mutex> lock(gTargetMutex);
  gTarget = text;
}

std::string TraceRoute::defaultTarget() {
  std::lock_guard<std::mutex> lock(gTargetMutex);
  return gTarget;
}

TraceRoute::TraceRoute() { P2P_OBJECT_INIT(TraceRoute); }

TraceRoute::~TraceRoute() { TraceRoute::destroy(); }

int TraceRoute::init() {
  base_ = kEngine;
  target_.parseFrom(defaultTarget());
  fd_ = -1;
  ttl_ = 0;
  tries_ = 0;
  finished_ = false;
  probed_ = false;
  // A fresh flag, not the old one set back to true: a callback still holding a copy from before
  // destroy() must keep reading false.
  alive_ = std::make_shared<bool>(true);
  return 0;
}

// Events are freed before the descriptor is closed, so the loop never watches a closed or reused
// number.
int TraceRoute::destroy() {
  if (alive_) *alive_ = false;
  freeEvents();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_ = nullptr;
  return 0;
}

void TraceRoute::freeEvents() {
  if (timer_) event_free(timer_);
  timer_ = nullptr;
  if (readEvent_) event_free(readEvent_);
  readEvent_ = nullptr;
}

// A failure also ends the trace, unless the handler has already finished or deleted it; complete()
// must not run twice.
void TraceRoute::error(int code, const std::string& message) {
  std::shared_ptr<bool> alive = alive_;
  Observable::error(code, message);
  if (*alive && !finished_) complete();
}

// Capped at 254 because 255 is kUnknownDepth: a measured TTL of 300 is reported as 254.
uint8_t TraceRoute::depth() const {
  if (!probed_) return kUnknownDepth;
  return static_cast<uint8_t>(std::min(ttl_, 254));
}

int TraceRoute::start() {
  fd_ = createSocket();
  if (fd_ < 0) {
    error(2, "create fd failure");
    return 1;
  }
  readEvent_ = base_ ? event_new(base_, fd_, EV_READ | EV_PERSIST, &TraceRoute::onReadable, this) : nullptr;
  if (!readEvent_ || event_add(readEvent_, nullptr) != 0) {
    error(2, "create fd failure");
    return 1;
  }
  return probe(1, 0);
}

int TraceRoute::probe(int ttl, int tries) {
  tries_ = tries;
  ttl_ = ttl;
  // Tries 0 to 3 are sent, and the fourth timeout gives the TTL up after about 400 ms. If nobody
  // answers at all, TTLs 1, 2 and 3 each get four probes, then ttl_ becomes 4 and the trace
  // completes with depth() 4.
  if (tries_ > kMaxTries) {
    std::shared_ptr<bool> alive = alive_;
    trigger("gateway");  // nobody answered at this TTL
    if (!*alive || finished_) return 1;
    tries_ = 0;
    ++ttl_;
    if (ttl_ > kSilentLimit) {
      complete();
      return 1;
    }
  }
  // Cleared for each probe, so a "gateway" event for a silent TTL carries an empty address and not
  // the previous router.
  gateway_ = Address();
  int value = ttl_;
  if (::setsockopt(fd_, IPPROTO_IP, IP_TTL, &value, sizeof(value)) != 0) {
    error(4, "set ttl failure");
    return 1;
  }
  uint8_t buffer[icmp::kProbeSize] = {};
  packData(buffer, sizeof(buffer));
  ssize_t sent = -1;
  // An answer not read yet is reported by the next send, which clears it
  // (IP_RECVERR): such a send is tried once more.
  for (int attempt = 0; attempt < 2 && sent < 0 && target_.isIPv4(); ++attempt)
    sent = ::sendto(fd_, buffer, sizeof(buffer), 0, target_.sa(), target_.length());
  if (sent != static_cast<ssize_t>(sizeof(buffer))) {
    error(3, "send message failure");
    return 1;
  }
  probed_ = true;
  if (!timer_) timer_ = evtimer_new(base_, &TraceRoute::onTimer, this);
  // Adding a timer that is still pending restarts its wait, so a probe sent after an answer gets
  // its full interval.
  if (timer_) evtimer_add(timer_, &kProbeInterval);
  return 0;
}

void TraceRoute::onTimer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<TraceRoute*>(arg);
  self->probe(self->ttl_, self->tries_ + 1);
}

void TraceRoute::onReadable(evutil_socket_t, short, void* arg) { static_cast<TraceRoute*>(arg)->recvmsg(); }

void TraceRoute::recvmsg() {
  uint8_t buffer[icmp::kMaxDatagram];
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0 || from.sin_family != AF_INET) return;
  onRecv(addressOf(from), buffer, static_cast<size_t>(n));
}

void TraceRoute::onAnswer(const Address& from, uint8_t type, uint8_t code, uint16_t id) {
  if (finished_) return;
  bool ends = type == icmp::kEchoReply || (type == icmp::kUnreachable && code == icmp::kPortUnreachable);
  if (type != icmp::kTimeExceeded && !ends) return;
  if (id != identifier()) return;
  P2P_DEBUG("route node: %s, type: %d", from.toString().c_str(), type);
  if (type == icmp::kTimeExceeded) {
    // Counting a repeated answer would raise the TTL twice for one router and make the depth too
    // large.
    if (std::find(routers_.begin(), routers_.end(), from) != routers_.end()) return;  // a late answer
    onNewRouter(from);
    return;
  }
  complete();
}

void TraceRoute::onNewRouter(const Address& address) {
  gateway_ = address;
  routers_.push_back(address);
  std::shared_ptr<bool> alive = alive_;
  trigger("gateway");
  if (!*alive || finished_) return;
  // Reserved addresses still lie before the public network. With reserved routers at TTL 1 and 2
  // and another kind at 3, the trace stops with ttl_ at 3, which depth() returns.
  if (address.isReserved()) {
    probe(ttl_ + 1, 0);
    return;
  }
  P2P_DEBUG("break when public addr: %s", address.toString().c_str());
  complete();
}

void TraceRoute::complete() {
  assert(!finished_ && "trace-route completed twice");
  finished_ = true;
  freeEvents();
  trigger("complete");
}

ICMPTraceRoute::ICMPTraceRoute() { P2P_OBJECT_INIT(ICMPTraceRoute); }

ICMPTraceRoute::~ICMPTraceRoute() { ICMPTraceRoute::destroy(); }

int ICMPTraceRoute::init() {
  id_ = static_cast<uint16_t>(std::rand() % 10000);
  return 0;
}

int ICMPTraceRoute::destroy() {
  if (alive_) *alive_ = false;
  freeEvents();
  // probe_ owns this descriptor; forgetting it here keeps TraceRoute::destroy(), run later by the
  // base destructor, from closing the same number again.
  if (fd_ == probe_.fd()) fd_ = -1;
  probe_.close();
  id_ = 0;
  return 0;
}

int ICMPTraceRoute::createSocket() {
  uint16_t id = id_;
  int fd = probe_.open(id);
  // The kernel writes the bound port as identifier; answers carry that one.
  if (fd >= 0) id_ = id;
  return fd;
}

void ICMPTraceRoute::recvmsg() {
  if (probe_.fd() < 0) return;
  std::shared_ptr<bool> alive = alive_;
  probe_.drain([this, alive](const icmp::Answer& a) {
    onAnswer(addressOf(a.from), a.type, a.code, a.id);
    // alive is tested first, since finished_ can't be read once a handler has deleted this object.
    return *alive && !finished_;
  });
}

void ICMPTraceRoute::onRecv(Address from, uint8_t* data, size_t len) {
  if (finished_) return;
  icmp::Answer a;
  if (!icmp::parseWithIpHeader(data, len, a)) return;
  onAnswer(from, a.type, a.code, a.id);
}

void ICMPTraceRoute::packData(uint8_t* buffer, int size) {
  assert(size >= 16 && "probe buffer too short");
  icmp::packEcho(buffer, static_cast<size_t>(size), id_, 0);
}

}  // namespace net
}  // namespace p2p
