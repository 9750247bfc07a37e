#include "net/UdpSocket.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstring>

#include "framework/Looper.h"
#include "framework/logger.h"

namespace p2p {
namespace net {

namespace {
// Thins the per-datagram debug lines of every UDP socket of the process.
std::atomic<unsigned> recvCount{0};
std::atomic<unsigned> truncCount{0};

bool isV4Mapped(const Address& a) { return a.isIPv6() && IN6_IS_ADDR_V4MAPPED(&a.in6().sin6_addr); }

// Errors that a pending ICMP report leaves on the socket: reading clears
// them, so the next datagram can still be read.
bool isPendingReport(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ETIMEDOUT:
    case EPROTO:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}
}  // namespace

UdpSocket::UdpSocket() { P2P_OBJECT_INIT(UdpSocket); }

UdpSocket::~UdpSocket() { UdpSocket::destroy(); }

int UdpSocket::init() { return 0; }

int UdpSocket::destroy() {
  if (rev_) {
    event_free(rev_);
    rev_ = nullptr;
  }
  return 0;
}

int UdpSocket::prepare() {
  if (fd_ >= 0) {
    P2P_WARN("invalid socket!");
    assert(false && "invalid socket!");
    return 1;
  }
  fd_ = createUdpSocket(address_);
  if (logger::canLog("net")) {
    std::string a = address_.toString();
    P2P_DEBUG("[NET]prepare socket %p fd:%d address %s", static_cast<void*>(this), fd_, a.c_str());
  }
  if (fd_ < 0) return 1;
  if (!kEngine) {
    P2P_WARN("kEngine nullptr");
    closeUdpSocket(fd_);
    return 1;
  }
  rev_ = event_new(kEngine, fd_, EV_READ | EV_PERSIST, &UdpSocket::onReadable, this);
  if (!rev_ || event_add(rev_, nullptr) != 0) {
    if (rev_) event_free(rev_);
    rev_ = nullptr;
    closeUdpSocket(fd_);
    return 1;
  }
  return 0;
}

void UdpSocket::onReadable(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<UdpSocket*>(arg);
  // Hold a reference so a bus that drops the last one mid-loop cannot free
  // the socket under us; the release at the end may then delete it.
  bool held = self->refs_ > 0;
  if (held) self->incref();
  self->readLoop();
  if (held) self->decref();
}

bool UdpSocket::readLoop() {
  alignas(16) u8 buf[kRecvBufferSize];
  // The bound port stays while the descriptor does: asked once per event,
  // not once per datagram.
  const u16 localPort = fd_ >= 0 ? getLocalPort(fd_) : 0;
  for (int i = 0; i < kMaxDatagramsPerEvent && fd_ >= 0; ++i) {
    Address src, dst;
    int ttl = 0;
    bool truncated = false;
    std::memset(buf, 0, sizeof(buf));
    ssize_t n = recvfromex(fd_, buf, sizeof(buf), 0, &src, &dst, &ttl, &truncated, localPort);
    int err = errno;
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
      if (err == ENOTCONN || err == EBADF || err == EPIPE) {
        closeForGood();
        return true;
      }
      if (isPendingReport(err)) continue;
      return true;  // anything else would recur: leave it to the next event
    }
    if (truncated) {
      // Cut by the kernel: dispatching the head as a whole packet would
      // corrupt whatever protocol it carries.
      if (truncCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
        std::string from = src.toString();
        P2P_DEBUG("[NET]socket %p drop truncated datagram from %s", static_cast<void*>(this), from.c_str());
      }
      continue;
    }
    if (n < 2) continue;
    if (recvCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
      std::string from = src.toString();
      P2P_DEBUG("[NET]socket %p udp recv from %s pktlen %zd", static_cast<void*>(this), from.c_str(), n);
    }
    if (dispatch(buf, n, src, dst, static_cast<u8>(ttl & 255)) < 0) {
      // The bus's owner may have released the socket: touch nothing more.
      return false;
    }
  }
  return true;
}

void UdpSocket::closeForGood() {
  if (rev_) {
    event_free(rev_);
    rev_ = nullptr;
  }
  clearWatchers();
  closeUdpSocket(fd_);
}

ssize_t UdpSocket::sendto(evbuffer* packet, const Address& dest, u32 ttl) {
  size_t len = packet ? evbuffer_get_length(packet) : 0;
  if (len == 0) {
    P2P_WARN("invalid data");
    return -1;
  }
  // Linearising moves no bytes out: the caller's buffer keeps its content.
  const u8* data = evbuffer_pullup(packet, -1);
  if (!data) return -1;
  return sendto(data, len, dest, ttl);
}

ssize_t UdpSocket::sendto(const u8* data, size_t len, const Address& dest, u32 ttl) {
  if (!data || len == 0) {
    P2P_WARN("invalid data");
    return -1;
  }
  if (!dest.isValid()) {
    std::string a = dest.toString();
    P2P_WARN("invalid address %s", a.c_str());
    return -1;
  }
  if (fd_ < 0) {
    P2P_WARN("socket is invalid");
    return -1;
  }
  int family = address_.family();
  Address to = dest;
  if (family == AF_INET6 && dest.isIPv4()) {
    u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    u32 a = dest.v4();
    std::memcpy(mapped + 12, &a, 4);
    to = Address::ipv6(mapped, dest.port());
  } else if (family == AF_INET && dest.isIPv6()) {
    if (IN6_IS_ADDR_LOOPBACK(&dest.in6().sin6_addr)) {
      to = Address::ipv4(htonl(INADDR_LOOPBACK), dest.port());
    } else if (isV4Mapped(dest)) {
      transCompatibleAddress(to, dest);
    } else {
      P2P_WARN("Unable to send packets to IPv6 address with IPv4 socket");
      return 0;
    }
  }
  // IPv4 packets (also those of a dual-stack socket) carry the IPv4 TTL.
  if (to.isIPv4() || isV4Mapped(to)) {
    if (ttl != ttl_ && setTTL(fd_, static_cast<int>(ttl)) == 0) ttl_ = ttl;
  } else if (ttl != ttl6_ && setTTL6(fd_, static_cast<int>(ttl)) == 0) {
    ttl6_ = ttl;
  }
  ssize_t n = ::sendto(fd_, data, len, 0, to.sa(), to.length());
  int err = errno;
  if (n >= 0) {
    touch(dest);
  } else {
    std::string a = dest.toString();
    P2P_ERROR("socket:%d send to %s error: %d, %s", fd_, a.c_str(), err, strerror(err));
    error(err, "send packet error", dest.family());
  }
  return n;
}

}  // namespace net
}  // namespace p2p
