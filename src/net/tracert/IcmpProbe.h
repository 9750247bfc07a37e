#pragma once
// The ICMP echo layer under the trace-route: packet building, the RFC 1071
// checksum, parsing of answers and the Linux unprivileged echo socket.
//
// A Linux echo socket (SOCK_DGRAM, IPPROTO_ICMP) differs from a raw socket:
// the kernel rewrites the echo identifier to the socket's local port, echo
// replies arrive without the IPv4 header, and time-exceeded / unreachable
// answers arrive only on the error queue (IP_RECVERR). This layer turns both
// queues into one `Answer` record so the trace logic need not care.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "framework/Function.h"

namespace p2p {
namespace net {
namespace icmp {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kPortUnreachable = 3;  // code of kUnreachable
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr size_t kProbeSize = 64;
constexpr size_t kMaxDatagram = 1500;

// RFC 1071 Internet checksum over len bytes (an odd last byte is padded with
// a zero low byte); the value is to be stored big-endian.
uint16_t checksum(const uint8_t* data, size_t len);

// Fills buf (size >= 16) with an echo request {8, 0, checksum, id, seq} over
// size bytes; the caller zeroes the payload. A checksum of 0 goes out as 0xFFFF.
void packEcho(uint8_t* buf, size_t size, uint16_t id, uint16_t seq);

// One ICMP answer, whichever queue and layout it came in.
struct Answer {
  sockaddr_in from{};  // the router or host that sent it
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t id = 0;  // identifier of the echo request it answers
};

// A datagram that begins with the IPv4 header (raw socket layout): a time
// exceeded or port unreachable quoting an echo, or an echo reply. False for
// anything else or anything too short to hold what is read.
bool parseWithIpHeader(const uint8_t* data, size_t len, Answer& out);

// An ICMP message without IP header (echo socket's normal queue).
bool parseMessage(const uint8_t* data, size_t len, Answer& out);

// The unprivileged echo socket. Non-blocking, IP_RECVERR on.
class Probe {
 public:
  Probe() = default;
  ~Probe() { close(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Opens the socket and binds it to `id` as local port (the identifier the
  // kernel will write); when that port is taken another one is bound. `id`
  // receives the identifier in use. Returns the descriptor or -1.
  int open(uint16_t& id);
  void close();
  int fd() const { return fd_; }

  // 0 on success, 1 on failure.
  int setTtl(int ttl);
  ssize_t sendTo(const uint8_t* data, size_t len, const sockaddr_in& dest);

  // Reads everything pending, the error queue first, and hands each answer
  // to fn; fn returns false to stop at once (it may have deleted the probe).
  // Must run on every readiness: an unread error queue keeps the descriptor
  // readable. Returns the number of answers.
  int drain(const function<bool(const Answer&)>& fn);

 private:
  int fd_ = -1;
};

}  // namespace icmp
}  // namespace net
}  // namespace p2p
