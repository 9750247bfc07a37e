#pragma once
// Both sides predicting: each bets 20 fresh sockets on the other's predicted port.
#include "net/punch/SprayBuses.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class BetState : public IState {
 public:
  P2P_CREATE(BetState)
  BetState() { P2P_OBJECT_INIT(BetState); }
  ~BetState() override { BetState::destroy(); }
  static constexpr int kLimit = 20;
  // The port ten steps past the peer's predicted start, in 16-bit arithmetic.
  static u16 betPort(u16 start, u16 step) { return static_cast<u16>(start + 10 * step); }
  int destroy() override;
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
  void stop() override;
  SprayBuses& spray() { return spray_; }

 private:
  SprayBuses spray_;
  bool done_ = false;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
