#pragma once
// Passive side telling its NAT type and addresses; the pairing of both NAT types picks the next state.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class InfromState : public IState {
 public:
  P2P_CREATE(InfromState)
  InfromState() { P2P_OBJECT_INIT(InfromState); }
  ~InfromState() override { InfromState::destroy(); }
  int init() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
