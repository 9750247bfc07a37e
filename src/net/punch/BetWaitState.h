#pragma once
// A symmetric side facing a symmetric peer queues for its bet turn.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class BetWaitState : public IState {
 public:
  P2P_CREATE(BetWaitState)
  BetWaitState() { P2P_OBJECT_INIT(BetWaitState); }
  ~BetWaitState() override { BetWaitState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override { return 0; }
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
