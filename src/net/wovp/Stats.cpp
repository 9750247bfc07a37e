#include "net/wovp/Stats.h"

namespace p2p {
namespace net {
namespace wovp {
namespace stat {

namespace {
thread_local uint64_t counters[kCount];
}

void add(Counter c, uint64_t bytes) { counters[c] += bytes; }
uint64_t get(Counter c) { return counters[c]; }

}  // namespace stat
}  // namespace wovp
}  // namespace net
}  // namespace p2p
