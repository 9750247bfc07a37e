#pragma once
// The symmetric side queues for its attack turn.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class WaitState : public IState {
 public:
  P2P_CREATE(WaitState)
  WaitState() { P2P_OBJECT_INIT(WaitState); }
  ~WaitState() override { WaitState::destroy(); }
  int init() override;
  int prepare() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
