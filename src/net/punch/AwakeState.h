#pragma once
// Passive start: the start message is its first input; it waits until the own NAT type is known.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class AwakeState : public IState {
 public:
  P2P_CREATE(AwakeState)
  AwakeState() { P2P_OBJECT_INIT(AwakeState); }
  ~AwakeState() override { AwakeState::destroy(); }
  int doAction() override { return 0; }
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
