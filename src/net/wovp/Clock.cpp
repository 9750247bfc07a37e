// The transport's clock, alone in its file: a harness that links its own
// clock::seconds and clock::moment drives every timer computation of the
// sender and receiver in virtual time, and this object is never pulled in.

#include <ctime>

#include "net/wovp/Common.h"

namespace p2p {
namespace net {
namespace wovp {
namespace clock {

double seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Moment moment() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Moment{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

}  // namespace clock
}  // namespace wovp
}  // namespace net
}  // namespace p2p
