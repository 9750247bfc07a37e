#pragma once
// This side answers on the path the peer opened; the connection starts receiving on it.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class EchoState : public IState {
 public:
  P2P_CREATE(EchoState)
  EchoState() { P2P_OBJECT_INIT(EchoState); }
  ~EchoState() override { EchoState::destroy(); }
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
