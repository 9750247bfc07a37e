#pragma once
// The symmetric side sprays: a low-TTL HIT from each of 300 fresh sockets opens as many mappings in its own NAT while ATTACK tells the peer to spray at them.
#include "net/punch/SprayBuses.h"
#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class AttackState : public IState {
 public:
  P2P_CREATE(AttackState)
  AttackState() { P2P_OBJECT_INIT(AttackState); }
  ~AttackState() override { AttackState::destroy(); }
  static constexpr int kLimit = 300;
  int init() override;
  int destroy() override;
  int prepare() override;
  bool onResult(u16 type) override;
  void stop() override;
  SprayBuses& spray() { return spray_; }

 private:
  SprayBuses spray_;
  bool done_ = false;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
