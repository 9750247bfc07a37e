#pragma once
// The port-restricted side sprays HITs at random ports of the symmetric side's public address.
#include <set>

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class CollisionState : public IState {
 public:
  P2P_CREATE(CollisionState)
  CollisionState() { P2P_OBJECT_INIT(CollisionState); }
  ~CollisionState() override { CollisionState::destroy(); }
  static constexpr int kLimit = 300;
  // 1024 to 65534 from one draw of the generator.
  static u16 portOf(int draw) { return static_cast<u16>(draw % 64511 + 1024); }
  int destroy() override;
  int doAction() override;
  bool onResult(u16 type) override;
  const std::set<u16>& tried() const { return tried_; }

 private:
  std::set<u16> tried_;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
