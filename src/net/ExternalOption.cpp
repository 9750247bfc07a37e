/*
 * Keeps one switch, off at start; relaxed atomics make each access indivisible but order no other
 * data.
 */
#include "net/ExternalOption.h"

namespace p2p {
namespace net {
namespace option {

std::atomic<bool> kEnableCrossStunTurn{false};

void setCrossStunTurn(bool on) { kEnableCrossStunTurn.store(on, std::memory_order_relaxed); }

bool isCrossStunTurnEnabled() { return kEnableCrossStunTurn.load(std::memory_order_relaxed); }

}  // namespace option
}  // namespace net
}  // namespace p2p
