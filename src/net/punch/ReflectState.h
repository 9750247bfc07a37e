#pragma once
// This side cannot be reached first: it asks the peer to open the direct path.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class ReflectState : public IState {
 public:
  P2P_CREATE(ReflectState)
  ReflectState() { P2P_OBJECT_INIT(ReflectState); }
  ~ReflectState() override { ReflectState::destroy(); }
  int init() override;
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
