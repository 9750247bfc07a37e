#pragma once
// This side opens the direct path with SYN.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class SynState : public IState {
 public:
  P2P_CREATE(SynState)
  SynState() { P2P_OBJECT_INIT(SynState); }
  ~SynState() override { SynState::destroy(); }
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
