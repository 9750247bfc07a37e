#pragma once
// Vocabulary of the network layer: endpoint values, NAT types, the bounded
// packet reader, the 4-byte message header, base62 and the socket helpers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace p2p {
namespace net {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;

constexpr u8 UDP = 0;
constexpr u8 TCP = 1;
constexpr u8 kIPv4 = 0;
constexpr u8 kIPv6 = 1;
constexpr u32 kDefaultTTL = 64;

// A socket address laid out as the platform's, so it passes unchanged to the
// socket calls. Port and IPv4 address are kept in network order.
class Address {
 public:
  Address() { std::memset(&u_, 0, sizeof(u_)); }
  explicit Address(const sockaddr* sa, socklen_t len);

  static Address ipv4(uint32_t netAddr, uint16_t netPort);
  static Address ipv6(const uint8_t* bytes16, uint16_t netPort);

  int family() const { return u_.sa.sa_family; }
  bool isIPv4() const { return u_.sa.sa_family == AF_INET; }
  bool isIPv6() const { return u_.sa.sa_family == AF_INET6; }
  // Network order; both families keep the port at the same offset.
  uint16_t port() const { return u_.in4.sin_port; }
  uint16_t hostPort() const { return ntohs(u_.in4.sin_port); }
  void setPort(uint16_t netPort) { u_.in4.sin_port = netPort; }
  // Network order.
  uint32_t v4() const { return u_.in4.sin_addr.s_addr; }
  const uint8_t* v6() const { return u_.in6.sin6_addr.s6_addr; }

  sockaddr* sa() { return &u_.sa; }
  const sockaddr* sa() const { return &u_.sa; }
  sockaddr_in& in4() { return u_.in4; }
  const sockaddr_in& in4() const { return u_.in4; }
  sockaddr_in6& in6() { return u_.in6; }
  const sockaddr_in6& in6() const { return u_.in6; }
  // The structure length of the family; 0 for an empty address.
  socklen_t length() const;

  std::string toString() const;
  // 0 on success, 1 on failure; the address is reset first.
  int parseFrom(const std::string& text);
  void reset();

  bool operator<(const Address& o) const;
  bool operator==(const Address& o) const { return port() == o.port() && areSameIP(o); }
  bool operator!=(const Address& o) const { return !(*this == o); }
  bool areSameIP(const Address& o) const;

  bool isValid() const;
  bool isBroadcast() const;
  bool isReserved() const;

 private:
  union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  } u_;
};

extern const Address kEmptyAddr;

enum NatType_ {
  Unknown = 0,
  Blocked = 1,
  FullCone = 2,
  RestrictedCone = 3,
  PortRestrictedCone = 4,
  Dynamic = 5,
  Symmetric = 6,
};

NatType_ toNatType(u8 bits);
const char* strNatType(NatType_ type);
const char* strNetType(u8 bits);

// Big-endian cursor over bytes it does not own. It never moves past its end:
// a read beyond it yields zeros, parks the cursor at the end and sets
// overrun(), which every parser of peer input checks before trusting a value.
class Reader {
 public:
  Reader(const void* data, size_t len)
      : pos_(static_cast<const u8*>(data)), end_(static_cast<const u8*>(data) + (data ? len : 0)) {}
  virtual ~Reader() = default;

  u8 rb8();
  u16 rb16();
  u32 rb32();
  // The wire bytes as stored in memory: ports and IPv4 addresses.
  u16 net_rb16();
  u32 net_rb32();
  double rf64();
  size_t read(void* out, size_t size, size_t len);
  void skip(size_t n);
  size_t size() const { return static_cast<size_t>(end_ - pos_); }
  bool eof() const { return pos_ >= end_; }
  const u8* ptr() const { return pos_; }
  bool overrun() const { return overrun_; }

  Address ripv4();
  Address ripv6();

 private:
  bool take(void* out, size_t n, const char* op);

  const u8* pos_;
  const u8* end_;
  bool overrun_ = false;
};

// {u16 type, u16 length}, both big-endian on the wire; the length counts the
// bytes after the header.
struct MsgHeader {
  u16 type = 0;
  u16 length = 0;
};

namespace base62 {
// Consumes bytes: the number is divided in place and left all zero.
std::string encode(u8* bytes, size_t len);
// 0 on success, 1 on overflow (out then holds a partial value).
int decode(const std::string& text, u8* out, size_t outlen);
// Whether every character is a digit of the alphabet (decode reads any other
// as 0), as in every text that encode made.
bool isText(const std::string& text);
}  // namespace base62

int createUdpSocket(Address& local);
void closeUdpSocket(int& fd);
int createTcpSocket(u16 port);
// One datagram. `truncated` (optional) tells that the datagram was longer than
// len and was cut by the kernel. `localPort` (network order), when the caller
// knows it, spares a query of the socket per datagram.
ssize_t recvfromex(int fd, void* buf, size_t len, int flags, Address* src, Address* dst, int* ttl,
                   bool* truncated = nullptr, u16 localPort = 0);
// The source, local destination and TTL of a message that recvmsg or
// recvmmsg filled (its name and control data), as recvfromex gives them.
void readReceived(const msghdr& msg, int fd, Address* src, Address* dst, int* ttl, u16 localPort);
int setTTL(int fd, int ttl);
int setTTL6(int fd, int hops);
u16 getLocalPort(int fd);
void transCompatibleAddress(Address& out, const Address& in);

}  // namespace net
}  // namespace p2p
