#pragma once
// The relay handshake was answered: the connection adopts the relay path.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class TAckedState : public IState {
 public:
  P2P_CREATE(TAckedState)
  TAckedState() { P2P_OBJECT_INIT(TAckedState); }
  ~TAckedState() override { TAckedState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override { return 0; }
  bool onResult(u16) override { return true; }
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
