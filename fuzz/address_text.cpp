// Address texts come from configuration and the network: a parse either
// fails or yields an address whose IPv4 text reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/Common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  p2p::net::Address a;
  if (a.parseFrom(text) != 0) {
    if (a.family() != 0) __builtin_trap();
    return 0;
  }
  if (!a.isIPv4() && !a.isIPv6()) __builtin_trap();
  if (a.isIPv4()) {
    p2p::net::Address b;
    if (b.parseFrom(a.toString()) != 0 || !(a == b)) __builtin_trap();
  } else {
    p2p::net::Address b;
    std::string s = a.toString();
    size_t colon = s.rfind(':');
    if (b.parseFrom("[" + s.substr(0, colon) + "]" + s.substr(colon)) != 0 || !(a == b)) __builtin_trap();
  }
  return 0;
}
