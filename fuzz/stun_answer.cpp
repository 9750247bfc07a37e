// Binding answers from the network: the attribute walk must stay in bounds and
// either accept a whole list or nothing.
#include <cstddef>
#include <cstdint>

#include "net/stun/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::net::stun::Answer answer;
  const int r = p2p::net::stun::parseAnswer(data, size, &answer);
  if (r == 0 && answer.hasMapped && !answer.mapped.isIPv4() && !answer.mapped.isIPv6()) __builtin_trap();
  return 0;
}
