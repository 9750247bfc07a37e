#pragma once
// Process-wide switches the app sets while network threads read them.

#include <atomic>

namespace p2p {
namespace net {
namespace option {

extern std::atomic<bool> kEnableCrossStunTurn;

void setCrossStunTurn(bool on);
bool isCrossStunTurnEnabled();

}  // namespace option
}  // namespace net
}  // namespace p2p
