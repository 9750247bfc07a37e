#pragma once
// The port-restricted side waits for the symmetric peer's spray, probing every 60 s.

#include "net/punch/IState.h"

namespace p2p {
namespace net {
namespace punch {

class ProbeState : public IState {
 public:
  P2P_CREATE(ProbeState)
  ProbeState() { P2P_OBJECT_INIT(ProbeState); }
  ~ProbeState() override { ProbeState::destroy(); }
  int init() override;
  int destroy() override;
  int prepare() override;
  bool onResult(u16 type) override;
  void stop() override;

 private:
  static void onProbe(evutil_socket_t, short, void* arg);
  event* probe_ = nullptr;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
