#include "net/tracert/IcmpProbe.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

namespace p2p {
namespace net {
namespace icmp {

namespace {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads beyond one readiness are left for the next one, so a flood cannot
// hold the loop.
constexpr int kDrainLimit = 64;

}  // namespace

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += be16(data + i);
  if (i < len) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void packEcho(uint8_t* buf, size_t size, uint16_t id, uint16_t seq) {
  assert(size >= 16 && "echo buffer too short");
  buf[0] = kEchoRequest;
  buf[1] = 0;
  buf[2] = buf[3] = 0;
  buf[4] = static_cast<uint8_t>(id >> 8);
  buf[5] = static_cast<uint8_t>(id);
  buf[6] = static_cast<uint8_t>(seq >> 8);
  buf[7] = static_cast<uint8_t>(seq);
  uint16_t sum = checksum(buf, size);
  if (sum == 0) sum = 0xFFFF;
  buf[2] = static_cast<uint8_t>(sum >> 8);
  buf[3] = static_cast<uint8_t>(sum);
}

bool parseWithIpHeader(const uint8_t* data, size_t len, Answer& out) {
  if (!data || len < 1) return false;
  size_t hl = 4u * (data[0] & 0x0F);
  if (hl < 20 || len <= hl + 8) return false;
  const uint8_t* icmp = data + hl;
  size_t rest = len - hl;
  out.type = icmp[0];
  out.code = icmp[1];
  if (out.type == kTimeExceeded || (out.type == kUnreachable && out.code == kPortUnreachable)) {
    // The quoted IPv4 header of the probe, then the start of the probe.
    const uint8_t* quoted = icmp + 8;
    size_t qlen = rest - 8;
    size_t qhl = 4u * (quoted[0] & 0x0F);
    if (qhl < 20 || qlen < qhl + 6) return false;
    out.id = be16(quoted + qhl + 4);
    return true;
  }
  if (out.type == kEchoReply) {
    out.id = be16(icmp + 4);
    return true;
  }
  return false;
}

bool parseMessage(const uint8_t* data, size_t len, Answer& out) {
  if (!data || len < 8 || data[0] != kEchoReply) return false;
  out.type = data[0];
  out.code = data[1];
  out.id = be16(data + 4);
  return true;
}

int Probe::open(uint16_t& id) {
  close();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  int on = 1;
  // Without it the kernel keeps time-exceeded answers to itself.
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(id);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    local.sin_port = 0;  // identifier taken by another echo socket
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  socklen_t sl = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &sl) != 0) {
    ::close(fd);
    return -1;
  }
  id = ntohs(local.sin_port);
  fd_ = fd;
  return fd;
}

void Probe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Probe::setTtl(int ttl) {
  if (fd_ < 0) return 1;
  return ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0 ? 0 : 1;
}

ssize_t Probe::sendTo(const uint8_t* data, size_t len, const sockaddr_in& dest) {
  if (fd_ < 0) return -1;
  ssize_t n = -1;
  // With IP_RECVERR an answer not yet read is reported by the next send
  // (time exceeded as EHOSTUNREACH) and cleared by it: that send is retried.
  for (int attempt = 0; attempt < 2 && n < 0; ++attempt) {
    do {
      n = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
    } while (n < 0 && errno == EINTR);
  }
  return n;
}

int Probe::drain(const function<bool(const Answer&)>& fn) {
  int answers = 0;
  uint8_t buf[kMaxDatagram];
  int fd = fd_;
  bool more = fd >= 0;  // fn returning false may have deleted this probe
  for (int i = 0; i < kDrainLimit && more; ++i) {
    alignas(cmsghdr) uint8_t control[512];
    iovec iov{buf, sizeof(buf)};
    sockaddr_in name{};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof(name);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      if (ee->ee_origin != SO_EE_ORIGIN_ICMP) continue;
      // The offender address follows the record when the kernel knows it.
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) continue;
      sockaddr_in offender;
      std::memcpy(&offender, SO_EE_OFFENDER(ee), sizeof(offender));
      if (offender.sin_family != AF_INET) continue;
      // The payload is the probe as it left, identifier rewritten.
      if (n < 6) continue;
      Answer a;
      a.from = offender;
      a.from.sin_port = 0;
      a.type = ee->ee_type;
      a.code = ee->ee_code;
      a.id = be16(buf + 4);
      ++answers;
      more = !fn || fn(a);
      break;
    }
  }
  for (int i = 0; i < kDrainLimit && more; ++i) {
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      // A reported socket error (the kernel's copy of a queued ICMP error) is
      // consumed by this call; only an empty queue ends the loop.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;
    }
    Answer a;
    if (!parseMessage(buf, static_cast<size_t>(n), a)) continue;
    a.from = from;
    a.from.sin_port = 0;
    ++answers;
    more = !fn || fn(a);
  }
  return answers;
}

}  // namespace icmp
}  // namespace net
}  // namespace p2p
