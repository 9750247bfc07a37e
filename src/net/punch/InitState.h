#pragma once
// Active start: knocks once, relays INIT until the peer's INFORM tells its NAT type.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class InitState : public IState {
 public:
  P2P_CREATE(InitState)
  InitState() { P2P_OBJECT_INIT(InitState); }
  ~InitState() override { InitState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
