#include "net/Common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "framework/logger.h"

namespace p2p {
namespace net {

const Address kEmptyAddr;

// A null pointer, another family or a length too short for its family leaves the address empty,
// with family 0, rather than half filled.
Address::Address(const sockaddr* sa, socklen_t len) {
  std::memset(&u_, 0, sizeof(u_));
  if (!sa) return;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in))
    std::memcpy(&u_.in4, sa, sizeof(sockaddr_in));
  else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))
    std::memcpy(&u_.in6, sa, sizeof(sockaddr_in6));
}

// Both arguments are stored as given, so a caller with host-order values must convert them first,
// as parseFrom() does with htons().
Address Address::ipv4(uint32_t netAddr, uint16_t netPort) {
  Address a;
  a.u_.in4.sin_family = AF_INET;
#ifdef SIN6_LEN  // BSD-derived stacks carry the structure length
  a.u_.in4.sin_len = sizeof(sockaddr_in);
#endif
  a.u_.in4.sin_port = netPort;
  a.u_.in4.sin_addr.s_addr = netAddr;
  return a;
}

// bytes16 must point to 16 readable bytes; no length is passed to check it.
Address Address::ipv6(const uint8_t* bytes16, uint16_t netPort) {
  Address a;
  a.u_.in6.sin6_family = AF_INET6;
#ifdef SIN6_LEN
  a.u_.in6.sin6_len = sizeof(sockaddr_in6);
#endif
  a.u_.in6.sin6_port = netPort;
  std::memcpy(a.u_.in6.sin6_addr.s6_addr, bytes16, 16);
  return a;
}

socklen_t Address::length() const {
  if (isIPv4()) return sizeof(sockaddr_in);
  if (isIPv6()) return sizeof(sockaddr_in6);
  return 0;
}

// An empty address gives an empty string. IPv6 is printed without brackets, as in ::1:80, whereas
// parseFrom() expects [::1]:80.
std::string Address::toString() const {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (isIPv4())
    inet_ntop(AF_INET, &u_.in4.sin_addr, ip, sizeof(ip));
  else if (isIPv6())
    inet_ntop(AF_INET6, &u_.in6.sin6_addr, ip, sizeof(ip));
  else
    return std::string();
  std::string s(ip);
  s += ':';
  s += std::to_string(hostPort());
  return s;
}

// These three fields are what equality and isValid() look at when the family is 0, so clearing
// them makes the address equal to a fresh one.
void Address::reset() {
  u_.sa.sa_family = 0;
  u_.in4.sin_port = 0;
  u_.in4.sin_addr.s_addr = 0;
}

namespace {

// Digits only, 1 to 5 of them, at most 65535: "%hu" would take signs, blanks
// and wrap 70000 to 4464.
bool parsePort(const std::string& s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits give at most 99999, so v cannot overflow before this test.
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// Takes "[ip6]:port" or "ip4:port". For "[::1]:80" the bracket closes at index 4, the address is
// the 3 characters from index 1, and the port starts at index 6. The address is assigned only once
// both parts have parsed, so a failure leaves it empty.
int Address::parseFrom(const std::string& text) {
  reset();
  uint16_t port = 0;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // A bracket closing at index 1 means an empty "[]"; the upper bound limits the text inside to
    // 49 characters.
    if (close == std::string::npos || close < 2 || close - 1 > 49) return 1;
    if (close + 1 >= text.size() || text[close + 1] != ':') return 1;
    std::string ip = text.substr(1, close - 1);
    in6_addr a6;
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return 1;
    if (!parsePort(text.substr(close + 2), port)) return 1;
    *this = ipv6(a6.s6_addr, htons(port));
    return 0;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 15) return 1;
  std::string ip = text.substr(0, colon);
  if (ip.find_first_not_of("0123456789.") != std::string::npos) return 1;
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) return 1;
  if (!parsePort(text.substr(colon + 1), port)) return 1;
  *this = ipv4(a4.s_addr, htons(port));
  return 0;
}

// Ports and IPv4 words are compared as stored, in network order, so on a little-endian host this
// serves as a key order for containers and not as a numeric one.
bool Address::operator<(const Address& o) const {
  if (family() != o.family()) return family() < o.family();
  if (port() != o.port()) return port() < o.port();
  if (isIPv6()) return std::memcmp(v6(), o.v6(), 16) < 0;
  return v4() < o.v4();
}

bool Address::areSameIP(const Address& o) const {
  if (family() != o.family()) return false;
  if (isIPv6()) return std::memcmp(v6(), o.v6(), 16) == 0;
  return v4() == o.v4();
}

// An address counts as valid only with both a port and a nonzero IP, so one that came from
// ipv4(addr, 0) fails until setPort() is called.
bool Address::isValid() const {
  if (port() == 0) return false;
  if (isIPv4()) return v4() != 0;
  if (isIPv6()) {
    static const uint8_t zero[16] = {0};
    return std::memcmp(v6(), zero, 16) != 0;
  }
  return false;
}

bool Address::isBroadcast() const {
  if (isIPv6()) return false;
  return (ntohl(v4()) & 0xF0000000u) == 0xE0000000u;
}

bool Address::isReserved() const {
  struct Row {
    uint32_t net;
    int prefix;
  };
  // 172.168.0.0/13 stands beside 172.16.0.0/12 on purpose.
  static const Row kRows[] = {
      {0x00000000u, 8},  {0x0A000000u, 8},  {0x64400000u, 10}, {0x7F000000u, 8},  {0xA9FE0000u, 16},
      {0xAC100000u, 12}, {0xACA80000u, 13}, {0xC0000000u, 24}, {0xC0000200u, 24}, {0xC0586300u, 24},
      {0xC0A80000u, 16}, {0xC6120000u, 15}, {0xC6336400u, 24}, {0xCB007100u, 24}, {0xE0000000u, 4},
      {0xF0000000u, 4},  {0xFFFFFFFFu, 32},
  };
  if (isIPv6()) return false;
  uint32_t h = ntohl(v4());
  for (const Row& r : kRows) {
    uint32_t mask = r.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - r.prefix);
    if ((h & mask) == r.net) return true;
  }
  return false;
}

// The order of the tests decides when several bits are set: 0x14 gives Symmetric because 0x10 is
// looked at before 0x04. Within 0x04, 0x05 gives Dynamic, 0x06 PortRestrictedCone and 0x04 alone
// RestrictedCone; 0x00 falls through to FullCone.
NatType_ toNatType(u8 bits) {
  if (bits & 0x80) return Unknown;
  if (bits & 0x40) return Blocked;
  if (bits & 0x10) return Symmetric;
  if (bits & 0x04) {
    if (bits & 0x01) return Dynamic;
    return (bits & 0x02) ? PortRestrictedCone : RestrictedCone;
  }
  return FullCone;
}

const char* strNatType(NatType_ type) {
  static const char* const kNames[] = {"Unknown", "Blocked", "FullCone", "RestrictedCone",
                                       "PortRestrictedCone", "Dynamic", "Symmetric"};
  // As unsigned, a negative value becomes a large one, so a single comparison guards both ends of
  // the table.
  unsigned v = static_cast<unsigned>(type);
  return v < 7 ? kNames[v] : "Unknown";
}

const char* strNetType(u8 bits) { return strNatType(toNatType(bits)); }

// ---- Reader ----

bool Reader::take(void* out, size_t n, const char* op) {
  // A short read still delivers the bytes that were there and zeros only the remainder: rb32()
  // with AB CD left returns 0xABCD0000. The value alone does not show this, which is why overrun_
  // is set and stays set.
  if (n > size()) {
    size_t have = size();
    if (out) {
      if (have) std::memcpy(out, pos_, have);
      std::memset(static_cast<u8*>(out) + have, 0, n - have);
    }
    pos_ = end_;
    overrun_ = true;
    ::p2p::logger::warn("[%s:%d:%s]access error", ::p2p::logger::baseName(__FILE__), __LINE__, op);
    return false;
  }
  if (out && n) std::memcpy(out, pos_, n);
  pos_ += n;
  return true;
}

u8 Reader::rb8() {
  u8 v = 0;
  take(&v, 1, "rb8");
  return v;
}

u16 Reader::rb16() {
  u8 b[2];
  take(b, 2, "rb16");
  return static_cast<u16>((b[0] << 8) | b[1]);
}

u32 Reader::rb32() {
  u8 b[4];
  take(b, 4, "rb32");
  return (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) | b[3];
}

u16 Reader::net_rb16() {
  u16 v = 0;
  take(&v, 2, "net_rb16");
  return v;
}

u32 Reader::net_rb32() {
  u32 v = 0;
  take(&v, 4, "net_rb32");
  return v;
}

// The eight bytes are copied as they lie, with no swap, so this reads the host's own layout of a
// double, unlike the big-endian rb16() and rb32().
double Reader::rf64() {
  double d = 0;
  take(&d, 8, "rf64");
  return d;
}

// Reads the smaller of size and len and returns how many bytes were really there. With size 10,
// len 8 and 5 bytes left, out gets 5 bytes and 3 zeros, the result is 5 and overrun() turns true.
// The count is taken before take() moves the cursor.
size_t Reader::read(void* out, size_t size, size_t len) {
  size_t n = std::min(size, len);
  if (n > this->size()) {
    size_t have = this->size();
    take(out, n, "read");
    return have;
  }
  take(out, n, "read");
  return n;
}

void Reader::skip(size_t n) { take(nullptr, n, "skip"); }

// The port precedes the address on the wire, so the two reads must keep this order; 6 bytes are
// consumed.
Address Reader::ripv4() {
  u16 port = net_rb16();
  u32 addr = net_rb32();
  return Address::ipv4(addr, port);
}

Address Reader::ripv6() {
  u16 port = net_rb16();
  u8 a[16];
  take(a, 16, "ripv6");
  return Address::ipv6(a, port);
}

// ---- base62 ----

namespace base62 {

static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A character outside the alphabet counts as 0, so decode() reports no error for it.
static int digitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return 0;
}

bool isText(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return !text.empty();
}

// Long division by 62, repeated until the number is zero; each remainder is a digit, lowest first,
// hence the final reversal. Bytes 01 00 (256) leave quotient 4 and remainder 8, then remainder 4,
// giving "48". Leading zero bytes are not represented, so the decoder has to know the original
// length.
std::string encode(u8* bytes, size_t len) {
  std::string out;
  if (!bytes) return out;
  size_t start = 0;
  while (start < len && bytes[start] == 0) ++start;
  if (start == len) return len ? std::string("0") : out;
  while (start < len) {
    unsigned rem = 0;
    for (size_t i = start; i < len; ++i) {
      unsigned v = rem * 256 + bytes[i];
      // rem is at most 61, so v is at most 61 * 256 + 255 = 15871, and the quotient, 255 at most,
      // fits in the byte.
      bytes[i] = static_cast<u8>(v / 62);
      rem = v % 62;
    }
    out += kAlphabet[rem];
    while (start < len && bytes[start] == 0) ++start;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Multiplies the big-endian number in out by 62 and adds each digit. For "48" in two bytes, the 4
// gives 00 04; then 4 * 62 + 8 = 256 stores 00 and carries 1, giving 01 00. Shorter numbers end up
// right-aligned behind zeros.
int decode(const std::string& text, u8* out, size_t outlen) {
  if (!out || outlen == 0) {
    P2P_WARN("invalid output!");
    return 1;
  }
  std::memset(out, 0, outlen);
  // Lowest index written so far; bytes before it are still zero, so each pass can stop there once
  // the carry is used up.
  long top = static_cast<long>(outlen) - 1;
  for (char c : text) {
    unsigned carry = static_cast<unsigned>(digitOf(c));
    for (long i = static_cast<long>(outlen) - 1; carry > 0 || i >= top; --i) {
      // A carry beyond the first byte means the number does not fit in outlen bytes.
      if (i < 0) return 1;
      unsigned v = out[i] * 62u + carry;
      out[i] = static_cast<u8>(v & 0xFF);
      top = std::min(top, i);
      carry = v >> 8;
    }
  }
  return 0;
}

}  // namespace base62

// ---- socket helpers ----

namespace {

void setOpt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    // errno is saved first because the logging call may change it. A failed option is only logged,
    // and the socket is used without it.
    int err = errno;
    P2P_ERROR("sockfd:%d  setsockopt error:%s", fd, strerror(err));
  }
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Family 0 means that either will do: IPv6 is tried first, then IPv4. On return local carries the
// family really used, and the caller owns the descriptor; -1 means failure.
int createUdpSocket(Address& local) {
  int fd = -1;
  int fam = local.family();
  if (fam == AF_INET6 || fam == 0) {
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
      int err = errno;
      ::p2p::logger::info("create ipv6 socket error:%d, %s", err, strerror(err));
    } else {
      fam = AF_INET6;
    }
  }
  if (fd < 0) {
    static const uint8_t zero[16] = {0};
    // With no family given, IPv4 replaces a failed IPv6 socket only if the address is all zero,
    // since a specific IPv6 address could not be bound there.
    if (fam == AF_INET || (fam == 0 && std::memcmp(local.v6(), zero, 16) == 0)) {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) {
        int err = errno;
        ::p2p::logger::info("create ipv4 socket error:%d, %s", err, strerror(err));
        return -1;
      }
      fam = AF_INET;
    } else {
      return -1;
    }
  }
  // Must precede bind(), because length() depends on the family and would be 0 for an empty one.
  local.sa()->sa_family = static_cast<sa_family_t>(fam);
  if (!setNonBlocking(fd)) {
    int err = errno;
    P2P_ERROR("sockfd:%d  setsockopt error:%s", fd, strerror(err));
  }
  if (fam == AF_INET6) {
    setOpt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    setOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    setOpt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
    setOpt(fd, IPPROTO_IP, IP_RECVTTL, 1);
    int off = 0;
    // Turned off so that the socket also carries IPv4 traffic as mapped addresses; this has to
    // happen before bind().
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
      int err = errno;
      P2P_ERROR("sockfd:%d  setsockopt IPV6_V6ONLY error:%d", fd, err);
    }
    setOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, static_cast<int>(kDefaultTTL));
    // IPv4 peers of the dual-stack socket leave with the IPv4 TTL.
    setOpt(fd, IPPROTO_IP, IP_TTL, static_cast<int>(kDefaultTTL));
  } else {
    setOpt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    setOpt(fd, IPPROTO_IP, IP_TTL, static_cast<int>(kDefaultTTL));
    setOpt(fd, IPPROTO_IP, IP_RECVTTL, 1);
  }
  if (bind(fd, local.sa(), local.length()) != 0) {
    int err = errno;
    ::p2p::logger::error("bind local udp socket failed! err:%d, %s", err, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

// Leaves -1 in the caller's variable, so a second call closes nothing.
void closeUdpSocket(int& fd) {
  if (fd > 0) close(fd);
  fd = -1;
}

// Takes the port in host order and returns a socket that is bound on all IPv4 interfaces but not
// yet listening.
int createTcpSocket(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int err = errno;
    ::p2p::logger::info("create tcp ipv4 socket error:%d, %s", err, strerror(err));
    return -1;
  }
  setNonBlocking(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    int err = errno;
    P2P_ERROR("sockfd:%d  setsockopt SO_REUSEADDR error:%d", fd, err);
  }
  // Lingering with a zero timeout makes close() reset the connection and discard unsent data
  // instead of passing through TIME_WAIT.
  linger lg{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
    int err = errno;
    P2P_ERROR("sockfd:%d  setsockopt SO_LINGER error:%d", fd, err);
  }
  Address local = Address::ipv4(htonl(INADDR_ANY), htons(port));
  if (bind(fd, local.sa(), local.length()) != 0) {
    int err = errno;
    P2P_ERROR("bind tcp socket failed! err:%d, %s", err, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

void readReceived(const msghdr& msg, int fd, Address* src, Address* dst, int* ttl, u16 localPort) {
  if (src) transCompatibleAddress(*src, Address(static_cast<const sockaddr*>(msg.msg_name), msg.msg_namelen));
  if (!dst) return;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    const unsigned char* data = CMSG_DATA(c);
    size_t dlen = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL)) {
      // Linux brings an int; other platforms a single byte.
      int v = 0;
      if (dlen >= sizeof(int))
        std::memcpy(&v, data, sizeof(int));
      else if (dlen >= 1)
        v = data[0];
      if (ttl) *ttl = v;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT && dlen >= sizeof(int)) {
      int v = 0;
      std::memcpy(&v, data, sizeof(int));
      if (ttl) *ttl = v;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && dlen >= sizeof(in_pktinfo)) {
      in_pktinfo pi;
      std::memcpy(&pi, data, sizeof(pi));
      *dst = Address::ipv4(pi.ipi_addr.s_addr, 0);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && dlen >= sizeof(in6_pktinfo)) {
      in6_pktinfo pi;
      std::memcpy(&pi, data, sizeof(pi));
      transCompatibleAddress(*dst, Address::ipv6(pi.ipi6_addr.s6_addr, 0));
    }
  }
  dst->setPort(localPort ? localPort : getLocalPort(fd));
}

ssize_t recvfromex(int fd, void* buf, size_t len, int flags, Address* src, Address* dst, int* ttl,
                   bool* truncated, u16 localPort) {
  sockaddr_storage name;
  std::memset(&name, 0, sizeof(name));
  alignas(cmsghdr) char control[1000];
  iovec iov{buf, len};
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &name;
  msg.msg_namelen = 28;  // the larger of the two address structures
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, flags);
  if (truncated) *truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
  if (n <= 0) return n;
  readReceived(msg, fd, src, dst, ttl, localPort);
  return n;
}

int setTTL(int fd, int ttl) { return setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0 ? 0 : 1; }

int setTTL6(int fd, int hops) {
  return setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)) == 0 ? 0 : 1;
}

// Returns the port in network order, ready for setPort(), or 0 if the query fails or the family is
// another one.
u16 getLocalPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  if (ss.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  return 0;
}

void transCompatibleAddress(Address& out, const Address& in) {
  if (in.isIPv6() && IN6_IS_ADDR_V4MAPPED(&in.in6().sin6_addr)) {
    uint32_t a;
    std::memcpy(&a, in.v6() + 12, 4);
    out = Address::ipv4(a, in.port());
    return;
  }
  out = in;
}

}  // namespace net
}  // namespace p2p
