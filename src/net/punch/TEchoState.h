#pragma once
// Start of the relay handshake: the connection already receives on the relay path while it runs.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class TEchoState : public IState {
 public:
  P2P_CREATE(TEchoState)
  TEchoState() { P2P_OBJECT_INIT(TEchoState); }
  ~TEchoState() override { TEchoState::destroy(); }
  int init() override;
  int prepare() override;
  bool onResult(u16 type) override;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
