#include "net/LogLimit.h"

#include "framework/Util.h"

namespace p2p {
namespace net {

bool LogLimit::allow(uint64_t& left) { return allow(left, time::currentMilliSecond()); }

bool LogLimit::allow(uint64_t& left, uint64_t nowMs) {
  left = 0;
  if (windowStart == 0 || nowMs - windowStart >= kWindowMs) {
    windowStart = nowMs;
    inWindow = 0;
  }
  if (inWindow >= perWindow) {
    ++skipped;
    return false;
  }
  ++inWindow;
  left = skipped;
  skipped = 0;
  return true;
}

}  // namespace net
}  // namespace p2p
