#pragma once
// Answer of the relay handshake: adopts the relay path and answers every message with the cached TCONFIRM.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class TConfirmState : public IState {
 public:
  P2P_CREATE(TConfirmState)
  TConfirmState() { P2P_OBJECT_INIT(TConfirmState); }
  ~TConfirmState() override { TConfirmState::destroy(); }
  int init() override;
  int prepare() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
