#include "net/wovp/Stats.h"

#include "net/module.h"

namespace p2p {
namespace net {
namespace wovp {
namespace stat {

// Threads without the network module (tools, fuzzing) count nothing.
void add(Counter c, uint64_t bytes) {
  Stat* s = kStat;
  if (!s) return;
  switch (c) {
    case kSent: s->Wovp.sent += bytes; break;
    case kResent: s->Wovp.resent += bytes; break;
    case kFeedbackRecv: s->Wovp.feedbackReceived += bytes; break;
    case kFeedbackSent: s->Wovp.feedbackSent += bytes; break;
    case kRecv: s->Wovp.received += bytes; break;
    case kDuplicate: s->Wovp.duplicate += bytes; break;
    case kSpurious: s->Wovp.spurious += bytes; break;
    default: break;
  }
}

}  // namespace stat
}  // namespace wovp
}  // namespace net
}  // namespace p2p
