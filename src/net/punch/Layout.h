#pragma once
// Byte layout of addresses in punch messages, bus headers and listen keys:
// the port in network order, then the 4 or 16 address bytes; no family byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/Common.h"

namespace p2p {
namespace net {
namespace layout {

// Bytes fillAddrInfo writes for a: 6, 18, or 0 for any other family.
inline size_t addrSize(const Address& a) { return a.isIPv4() ? 6 : a.isIPv6() ? 18 : 0; }
// The value size of one address of an IP version.
inline size_t addrSizeOf(bool v6) { return v6 ? 18 : 6; }

inline size_t fillAddrInfo(uint8_t* out, const Address& a) {
  uint16_t port = a.port();
  if (a.isIPv4()) {
    uint32_t ip = a.v4();
    std::memcpy(out, &port, 2);
    std::memcpy(out + 2, &ip, 4);
    return 6;
  }
  if (a.isIPv6()) {
    std::memcpy(out, &port, 2);
    std::memcpy(out + 2, a.v6(), 16);
    return 18;
  }
  return 0;
}

// Zero bytes of the same size when a is not of the wanted family, so a
// fixed layout stays fixed.
inline size_t fillAddrInfoAs(uint8_t* out, const Address& a, bool v6) {
  size_t n = addrSizeOf(v6);
  if (addrSize(a) == n) return fillAddrInfo(out, a);
  std::memset(out, 0, n);
  return n;
}

}  // namespace layout
}  // namespace net
}  // namespace p2p
