#pragma once
// The direct path is proven on the other side too.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class AckedState : public IState {
 public:
  P2P_CREATE(AckedState)
  AckedState() { P2P_OBJECT_INIT(AckedState); }
  ~AckedState() override { AckedState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override { return 0; }
  bool onResult(u16) override { return true; }
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
