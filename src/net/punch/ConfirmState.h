#pragma once
// The direct path is proven on this side: the connection adopts it; every later message gets another CONFIRM.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class ConfirmState : public IState {
 public:
  P2P_CREATE(ConfirmState)
  ConfirmState() { P2P_OBJECT_INIT(ConfirmState); }
  ~ConfirmState() override { ConfirmState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
