#include "net/UdpSocket.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>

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
  if (heldEv_) {
    event_free(heldEv_);
    heldEv_ = nullptr;
  }
  held_.clear();
  return 0;
}

int UdpSocket::prepare() {
  if (fd_ >= 0) {
    P2P_WARN("invalid socket!");
    assert(false && "invalid socket!");
    return 1;
  }
  fd_ = createUdpSocket(address_);
  boundPort_ = 0;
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

// One readiness event's datagrams, read with one recvmmsg call. Shared by the
// thread's UDP sockets: a run never nests (reads start only from the loop),
// and `busy` sends a run that would nest to one datagram at a time.
struct RecvBatch {
  static constexpr int kCount = UdpSocket::kMaxDatagramsPerEvent;
  static constexpr size_t kControl = 256;  // TTL and packet info, either family
  alignas(16) u8 data[kCount][UdpSocket::kRecvBufferSize];
  alignas(cmsghdr) char control[kCount][kControl];
  sockaddr_storage names[kCount];
  iovec iov[kCount];
  mmsghdr msgs[kCount];
  bool busy = false;

  RecvBatch() {
    std::memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kCount; ++i) {
      iov[i] = iovec{data[i], sizeof(data[i])};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // The kernel writes the lengths and flags back: reset before each call.
  void arm(int n) {
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &names[i];
      h.msg_namelen = 28;  // the larger of the two address structures
      h.msg_control = control[i];
      h.msg_controllen = kControl;
      h.msg_flags = 0;
    }
  }
};

namespace {

RecvBatch* threadBatch() {
  static thread_local std::unique_ptr<RecvBatch> batch;
  if (!batch) batch.reset(new RecvBatch);
  return batch.get();
}

}  // namespace

bool UdpSocket::deliver(const u8* data, size_t n, const Address& src, const Address& dst, int ttl) {
  if (n < 2) return true;
  if (recvCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
    std::string from = src.toString();
    P2P_DEBUG("[NET]socket %p udp recv from %s pktlen %zd", static_cast<void*>(this), from.c_str(),
              static_cast<ssize_t>(n));
  }
  // A negative result: the bus's owner may have released the socket.
  return dispatch(data, static_cast<ssize_t>(n), src, dst, static_cast<u8>(ttl & 255)) >= 0;
}

// False when a bus asked to stop reading: the error or end of the queue
// otherwise ends the run with true.
bool UdpSocket::readError(int err) {
  P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
  if (err == ENOTCONN || err == EBADF || err == EPIPE) closeForGood();
  return true;
}

bool UdpSocket::readLoop() {
  // The bound port stays while the descriptor does: asked once per socket.
  if (fd_ >= 0 && boundPort_ == 0) boundPort_ = getLocalPort(fd_);
  int budget = kMaxDatagramsPerEvent;
  // First what an earlier run left.
  while (!held_.empty() && budget > 0) {
    Held h = std::move(held_.front());
    held_.pop_front();
    --budget;
    if (!deliver(h.data.data(), h.data.size(), h.src, h.dst, h.ttl)) {
      if (!held_.empty()) holdOn();
      return false;
    }
  }
  if (!held_.empty()) {
    holdOn();
    return true;
  }
  RecvBatch* batch = threadBatch();
  if (batch->busy) return readOneByOne(budget);
  batch->busy = true;
  struct Release {
    RecvBatch* b;
    ~Release() { b->busy = false; }
  } release{batch};
  while (budget > 0 && fd_ >= 0) {
    const int want = budget;
    batch->arm(want);
    int got = recvmmsg(fd_, batch->msgs, static_cast<unsigned>(want), 0, nullptr);
    if (got < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      if (isPendingReport(err)) {
        P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
        --budget;
        continue;
      }
      return readError(err);
    }
    budget -= got;
    for (int i = 0; i < got; ++i) {
      const msghdr& h = batch->msgs[i].msg_hdr;
      const size_t n = batch->msgs[i].msg_len;
      if (h.msg_flags & MSG_TRUNC) {
        // Cut by the kernel: dispatching the head as a whole packet would
        // corrupt whatever protocol it carries.
        if (truncCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
          Address src;
          readReceived(h, fd_, &src, nullptr, nullptr, boundPort_);
          std::string from = src.toString();
          P2P_DEBUG("[NET]socket %p drop truncated datagram from %s", static_cast<void*>(this), from.c_str());
        }
        continue;
      }
      if (n < 2) continue;
      Address src, dst;
      int ttl = 0;
      readReceived(h, fd_, &src, &dst, &ttl, boundPort_);
      if (!deliver(batch->data[i], n, src, dst, ttl)) {
        // The rest was read already: it waits for the next pass.
        for (int j = i + 1; j < got; ++j) keep(*batch, j);
        if (!held_.empty()) holdOn();
        return false;
      }
    }
    if (got < want) return true;  // the queue is empty: no call just to hear EAGAIN
  }
  return true;
}

bool UdpSocket::readOneByOne(int budget) {
  alignas(16) u8 buf[kRecvBufferSize];
  for (int i = 0; i < budget && fd_ >= 0; ++i) {
    Address src, dst;
    int ttl = 0;
    bool truncated = false;
    ssize_t n = recvfromex(fd_, buf, sizeof(buf), 0, &src, &dst, &ttl, &truncated, boundPort_);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      if (isPendingReport(err)) {
        P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
        continue;
      }
      return readError(err);
    }
    if (truncated) continue;
    if (!deliver(buf, static_cast<size_t>(n), src, dst, ttl)) return false;
  }
  return true;
}

void UdpSocket::keep(const RecvBatch& batch, int i) {
  const msghdr& h = batch.msgs[i].msg_hdr;
  const size_t n = batch.msgs[i].msg_len;
  if ((h.msg_flags & MSG_TRUNC) || n < 2) return;
  Held held;
  held.data.assign(batch.data[i], batch.data[i] + n);
  readReceived(h, fd_, &held.src, &held.dst, &held.ttl, boundPort_);
  held_.push_back(std::move(held));
}

void UdpSocket::holdOn() {
  if (!kEngine) return;
  if (!heldEv_) heldEv_ = evtimer_new(kEngine, &UdpSocket::onReadable, this);
  timeval now{0, 0};
  if (heldEv_) evtimer_add(heldEv_, &now);
}

void UdpSocket::closeForGood() {
  if (rev_) {
    event_free(rev_);
    rev_ = nullptr;
  }
  if (heldEv_) {
    event_free(heldEv_);
    heldEv_ = nullptr;
  }
  held_.clear();
  boundPort_ = 0;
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
