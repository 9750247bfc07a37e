#pragma once
// Which state a NAT pairing leads to: the NAT class of each side indexes a
// table for the active start (Init) and one for the passive side (Inform).

#include "net/Common.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

// 0 full cone, 1 restricted or unknown, 2 port restricted, 3 dynamic, 4 symmetric.
int natClass(NatType_ type);

State initNext(NatType_ me, NatType_ him);

struct InformStep {
  int next;  // a State, or -1 when the pairing is never looked up
  u16 expect;
};
InformStep informNext(NatType_ me, NatType_ him);

// Whether a passive side goes from Awake to Predict rather than Inform.
bool awakePredicts(NatType_ me, NatType_ him);

// Whether the pairing has no direct path to try (both symmetric): Init and
// Inform end the direct attempt at once, and neither table is consulted.
bool relayOnly(NatType_ me, NatType_ him);

}  // namespace punch
}  // namespace net
}  // namespace p2p
