#include "net/UdpSocket.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/udp.h>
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

// The most UDP payload one segmented send may carry (IPv4's length field).
constexpr size_t kMaxSegmentedBytes = 65507;
constexpr size_t kCoalescedBuffer = 65536;

// Test hook: segmented sends still to fail, and how.
std::atomic<int> segmentFaults{0};
std::atomic<int> segmentFaultErr{EINVAL};

// A kernel or path that cannot segment: send the datagrams one by one.
bool segmentingRefused(int err) { return err == EINVAL || err == ENOPROTOOPT || err == EIO || err == EOPNOTSUPP; }

// The segment size of a coalesced read, 0 when the kernel did not coalesce.
int coalescedSize(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      return v > 0 ? v : 0;
    }
  }
  return 0;
}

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
  flushBatch();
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

namespace {
// A pacing tick's datagrams arrive together; a default-sized receive buffer
// overflows under a fast peer's ticks and turns them into resends.
void raiseReceiveBuffer(int fd) {
  int have = 0;
  socklen_t len = sizeof(have);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0) return;
  // Linux reports twice what was set.
  if (have / 2 >= UdpSocket::kReceiveBuffer) return;
  const int want = UdpSocket::kReceiveBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
}
}  // namespace

int UdpSocket::prepare() {
  if (fd_ >= 0) {
    P2P_WARN("invalid socket!");
    assert(false && "invalid socket!");
    return 1;
  }
  fd_ = createUdpSocket(address_);
  boundPort_ = 0;
  gso_ = gro_ = false;
  lastSegments_ = 1;
  if (fd_ >= 0) {
    // Kernels without segmentation offload know neither option.
    int v = 0;
    socklen_t vl = sizeof(v);
    gso_ = getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &v, &vl) == 0;
    int on = 1;
    gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
    raiseReceiveBuffer(fd_);
  }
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

// Buffers for one recvmmsg call, each with its name and control space.
template <int Count, size_t Size>
struct ReadBatch {
  static constexpr int kCount = Count;
  static constexpr size_t kControl = 256;  // TTL and packet info, either family
  alignas(16) u8 data[kCount][Size];
  alignas(cmsghdr) char control[kCount][kControl];
  sockaddr_storage names[kCount];
  iovec iov[kCount];
  mmsghdr msgs[kCount];
  bool busy = false;

  ReadBatch() {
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

// The reads of a socket the kernel hands datagrams one by one: a readiness
// event's budget in one call. A thread's batches are shared by its UDP
// sockets: a run never nests (reads start only from the loop), and `busy`
// sends a run that would nest to one datagram at a time.
struct RecvBatch : ReadBatch<UdpSocket::kMaxDatagramsPerEvent, UdpSocket::kRecvBufferSize> {};

// The reads of a coalescing socket: buffers that take a whole coalesced
// burst, fewer of them per call the larger the last bursts were.
struct CoalescedBatch : ReadBatch<16, kCoalescedBuffer> {};

namespace {

// Each thread's batch of a kind, made on its first read.
template <class Batch>
Batch* threadBatch() {
  static thread_local std::unique_ptr<Batch> batch;
  if (!batch) batch.reset(new Batch);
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
  return gro_ ? readBatched(threadBatch<CoalescedBatch>(), budget) : readBatched(threadBatch<RecvBatch>(), budget);
}

void UdpSocket::dropTruncated(const msghdr& h) {
  // Cut by the kernel: dispatching the head as a whole packet would corrupt
  // whatever protocol it carries.
  if (truncCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
    Address src;
    readReceived(h, fd_, &src, nullptr, nullptr, boundPort_);
    std::string from = src.toString();
    P2P_DEBUG("[NET]socket %p drop truncated datagram from %s", static_cast<void*>(this), from.c_str());
  }
}

bool UdpSocket::readOneByOne(int budget) {
  // A coalescing socket may be handed a whole burst in one read.
  std::vector<u8> big;
  alignas(16) u8 small[kRecvBufferSize];
  u8* buf = small;
  size_t cap = sizeof(small);
  if (gro_) {
    big.resize(kCoalescedBuffer);
    buf = big.data();
    cap = big.size();
  }
  while (budget > 0 && fd_ >= 0) {
    sockaddr_storage name;
    alignas(cmsghdr) char control[RecvBatch::kControl];
    iovec iov{buf, cap};
    msghdr h;
    std::memset(&h, 0, sizeof(h));
    h.msg_name = &name;
    h.msg_namelen = 28;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &h, 0);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      if (isPendingReport(err)) {
        P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
        --budget;
        continue;
      }
      return readError(err);
    }
    if (h.msg_flags & MSG_TRUNC) {
      dropTruncated(h);
      --budget;
      continue;
    }
    if (!deliverRead(h, buf, static_cast<size_t>(n), &budget)) {
      if (!held_.empty()) holdOn();
      return false;
    }
  }
  if (!held_.empty()) holdOn();
  return true;
}

// One read's datagrams: a coalesced read holds segments of one size (the
// last may be shorter), each a datagram of its own as the peer sent it.
// Segments past the budget, or after a bus asked to stop, wait in held_.
bool UdpSocket::deliverRead(const msghdr& h, const u8* data, size_t n, int* budget) {
  Address src, dst;
  int ttl = 0;
  readReceived(h, fd_, &src, &dst, &ttl, boundPort_);
  const int seg = coalescedSize(h);
  if (seg > 0) ++coalescedReads_;
  const size_t step = seg > 0 ? static_cast<size_t>(seg) : (n > 0 ? n : 1);
  if (step > kRecvBufferSize) {
    // What the plain receive buffer would have cut: dropped whole, as there.
    dropTruncated(h);
    *budget -= static_cast<int>((n + step - 1) / step);
    lastSegments_ = 1;
    return true;
  }
  int segments = 0;
  bool go = true;
  for (size_t off = 0; off < n; off += step) {
    const size_t len = n - off < step ? n - off : step;
    ++segments;
    if (!go || *budget <= 0) {
      keep(data + off, len, src, dst, ttl);
      continue;
    }
    --*budget;
    if (!deliver(data + off, len, src, dst, ttl)) go = false;
  }
  if (n == 0) --*budget;
  lastSegments_ = segments > 0 ? segments : 1;
  return go;
}

// One readiness event's reads, a recvmmsg call at a time: as many messages
// per call as the last reads' bursts leave room for in the budget.
template <class Batch>
bool UdpSocket::readBatched(Batch* batch, int budget) {
  if (batch->busy) return readOneByOne(budget);
  batch->busy = true;
  struct Release {
    Batch* b;
    ~Release() { b->busy = false; }
  } release{batch};
  while (budget > 0 && fd_ >= 0) {
    int want = budget / lastSegments_;
    if (want < 1) want = 1;
    if (want > Batch::kCount) want = Batch::kCount;
    batch->arm(want);
    int got = recvmmsg(fd_, batch->msgs, static_cast<unsigned>(want), 0, nullptr);
    if (got < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
      if (isPendingReport(err)) {
        P2P_ERROR("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
        --budget;
        continue;
      }
      if (!held_.empty()) holdOn();
      return readError(err);
    }
    for (int i = 0; i < got; ++i) {
      const msghdr& h = batch->msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) {
        dropTruncated(h);
        --budget;
        continue;
      }
      if (!deliverRead(h, batch->data[i], batch->msgs[i].msg_len, &budget)) {
        for (int j = i + 1; j < got; ++j) {
          const msghdr& rest = batch->msgs[j].msg_hdr;
          if (rest.msg_flags & MSG_TRUNC) continue;
          int none = 0;
          deliverRead(rest, batch->data[j], batch->msgs[j].msg_len, &none);
        }
        if (!held_.empty()) holdOn();
        return false;
      }
    }
    if (got < want) break;
  }
  if (!held_.empty()) holdOn();
  return true;
}

void UdpSocket::keep(const u8* data, size_t n, const Address& src, const Address& dst, int ttl) {
  if (n < 2) return;
  Held held;
  held.data.assign(data, data + n);
  held.src = src;
  held.dst = dst;
  held.ttl = ttl;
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
  flushBatch();
  clearWatchers();
  closeUdpSocket(fd_);
}

// What the thread's open send batches collected: one socket's datagrams.
struct SendQueue {
  static constexpr int kMax = UdpSocket::SendBatch::kMax;
  struct Entry {
    size_t len;
    socklen_t tolen;
    sockaddr_storage to;
    Address dest;  // as the caller named it: keep-alive and error lines
  };
  int depth = 0;
  UdpSocket* owner = nullptr;
  int count = 0;
  alignas(16) u8 data[kMax][UdpSocket::SendBatch::kSlot];
  Entry entries[kMax];
  iovec iov[kMax];
  mmsghdr msgs[kMax];

  bool sameTarget(int a, int b) const {
    return entries[a].tolen == entries[b].tolen && std::memcmp(&entries[a].to, &entries[b].to, entries[a].tolen) == 0;
  }
  // The datagrams from `from` that one segmented send can carry: one
  // target, equal sizes, a shorter one only last.
  int run(int from, int count) const {
    const size_t size = entries[from].len;
    size_t total = size;
    int i = from + 1;
    while (i < count && i - from < kMax && sameTarget(i, from)) {
      const size_t len = entries[i].len;
      if (len > size || total + len > kMaxSegmentedBytes) break;
      total += len;
      ++i;
      if (len < size) break;
    }
    return i - from;
  }
};

namespace {
thread_local std::unique_ptr<SendQueue> sendQueue;
SendQueue* threadSendQueue() { return sendQueue.get(); }
}  // namespace

UdpSocket::SendBatch::SendBatch() {
  if (!sendQueue) sendQueue.reset(new SendQueue);
  ++sendQueue->depth;
}

UdpSocket::SendBatch::~SendBatch() {
  SendQueue* q = threadSendQueue();
  if (--q->depth == 0 && q->owner) q->owner->flushBatch();
}

void UdpSocket::failSegmentedSends(int n, int err) {
  segmentFaultErr = err;
  segmentFaults = n;
}

ssize_t UdpSocket::sendto(evbuffer* packet, const Address& dest, u32 ttl) {
  size_t len = packet ? evbuffer_get_length(packet) : 0;
  if (len == 0) {
    P2P_WARN("invalid data");
    return -1;
  }
  return send(nullptr, packet, len, dest, ttl);
}

ssize_t UdpSocket::sendto(const u8* data, size_t len, const Address& dest, u32 ttl) {
  if (!data || len == 0) {
    P2P_WARN("invalid data");
    return -1;
  }
  return send(data, nullptr, len, dest, ttl);
}

// data, or else the packet's bytes (left as they were).
ssize_t UdpSocket::send(const u8* data, evbuffer* packet, size_t len, const Address& dest, u32 ttl) {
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
  SendQueue* q = threadSendQueue();
  const bool batching = q && q->depth > 0;
  // What another socket collected leaves first, so the order across sockets
  // stays that of the calls.
  if (batching && q->owner && q->owner != this) q->owner->flushBatch();
  // IPv4 packets (also those of a dual-stack socket) carry the IPv4 TTL;
  // what was collected leaves with the TTL it was sent with.
  if (to.isIPv4() || isV4Mapped(to)) {
    if (ttl != ttl_) {
      if (batching) flushBatch();
      if (setTTL(fd_, static_cast<int>(ttl)) == 0) ttl_ = ttl;
    }
  } else if (ttl != ttl6_) {
    if (batching) flushBatch();
    if (setTTL6(fd_, static_cast<int>(ttl)) == 0) ttl6_ = ttl;
  }
  if (batching && len <= SendBatch::kSlot) {
    const int i = q->count++;
    SendQueue::Entry& e = q->entries[i];
    if (packet)
      evbuffer_copyout(packet, q->data[i], len);
    else
      std::memcpy(q->data[i], data, len);
    e.len = len;
    e.tolen = to.length();
    std::memcpy(&e.to, to.sa(), e.tolen);
    e.dest = dest;
    q->owner = this;
    if (q->count == SendQueue::kMax) flushBatch();
    return static_cast<ssize_t>(len);
  }
  // Too large for a slot: it goes alone, after what came before it.
  if (batching) flushBatch();
  if (packet) {
    // Linearising moves no bytes out: the caller's buffer keeps its content.
    data = evbuffer_pullup(packet, -1);
    if (!data) return -1;
  }
  ssize_t n = ::sendto(fd_, data, len, 0, to.sa(), to.length());
  sentOne(n, errno, dest);
  return n;
}

void UdpSocket::sentOne(ssize_t n, int err, const Address& dest) {
  if (n >= 0) {
    touch(dest);
  } else {
    std::string a = dest.toString();
    P2P_ERROR("socket:%d send to %s error: %d, %s", fd_, a.c_str(), err, strerror(err));
    error(err, "send packet error", dest.family());
  }
}

void UdpSocket::flushBatch() {
  SendQueue* q = threadSendQueue();
  if (!q || q->owner != this) return;
  const int n = q->count;
  q->count = 0;
  q->owner = nullptr;
  for (int i = 0; i < n; ++i) q->iov[i] = iovec{q->data[i], q->entries[i].len};
  int k = 0;
  while (k < n && fd_ >= 0) {
    const int run = gso_ ? q->run(k, n) : 1;
    if (run >= 2) {
      bool refused = false;
      sendSegmented(q, k, run, &refused);
      if (!refused) {
        k += run;
        continue;
      }
    }
    // One by one up to where segmenting pays again.
    int end = k + 1;
    while (end < n && (!gso_ || q->run(end, n) < 2)) ++end;
    if (run >= 2 && end < k + run) end = k + run;
    sendPlain(q, k, end);
    k = end;
  }
}

// One send for count datagrams to one target; refused when the kernel or the
// path cannot segment them (they go one by one then). Another error belongs
// to the first datagram, as its single send would have met it; the rest then
// go one by one.
void UdpSocket::sendSegmented(SendQueue* q, int from, int count, bool* refused) {
  const SendQueue::Entry& e = q->entries[from];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  std::memset(control, 0, sizeof(control));
  msghdr m;
  std::memset(&m, 0, sizeof(m));
  m.msg_name = const_cast<sockaddr_storage*>(&e.to);
  m.msg_namelen = e.tolen;
  m.msg_iov = &q->iov[from];
  m.msg_iovlen = static_cast<size_t>(count);
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(e.len);
  std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  ssize_t r;
  int err = 0;
  int faults = segmentFaults.load();
  if (faults > 0 && segmentFaults.compare_exchange_strong(faults, faults - 1)) {
    r = -1;
    err = segmentFaultErr.load();
  } else {
    r = ::sendmsg(fd_, &m, 0);
    err = errno;
  }
  if (r >= 0) {
    touch(e.dest);
    return;
  }
  if (segmentingRefused(err) || err == EMSGSIZE) {
    if (err != EMSGSIZE) {
      P2P_LOG_IF("net", debug, "[NET]socket:%d sends without segmentation: %d, %s", fd_, err, strerror(err));
      gso_ = false;
    }
    *refused = true;
    return;
  }
  sentOne(-1, err, e.dest);
  if (count > 1) sendPlain(q, from + 1, from + count);
}

void UdpSocket::sendPlain(SendQueue* q, int from, int end) {
  for (int i = from; i < end; ++i) {
    msghdr& h = q->msgs[i].msg_hdr;
    std::memset(&h, 0, sizeof(h));
    h.msg_name = &q->entries[i].to;
    h.msg_namelen = q->entries[i].tolen;
    h.msg_iov = &q->iov[i];
    h.msg_iovlen = 1;
  }
  int i = from;
  while (i < end && fd_ >= 0) {
    int r = ::sendmmsg(fd_, &q->msgs[i], static_cast<unsigned>(end - i), 0);
    if (r <= 0) {
      // The datagram at i failed; the call tells nothing of the rest.
      sentOne(-1, r < 0 ? errno : EIO, q->entries[i].dest);
      ++i;
      continue;
    }
    for (int j = i; j < i + r; ++j)
      if (j == i || !(q->entries[j].dest == q->entries[j - 1].dest)) touch(q->entries[j].dest);
    i += r;
  }
}

}  // namespace net
}  // namespace p2p
