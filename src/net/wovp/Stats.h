#pragma once
// The transport's byte counters, kept in the thread's network statistics.

#include <cstdint>

namespace p2p {
namespace net {
namespace wovp {
namespace stat {

enum Counter { kSent = 0, kResent, kFeedbackRecv, kFeedbackSent, kRecv, kDuplicate, kSpurious };

void add(Counter c, uint64_t bytes);

}  // namespace stat
}  // namespace wovp
}  // namespace net
}  // namespace p2p
