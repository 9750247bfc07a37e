#pragma once
// A dynamic or symmetric side learns a fresh mapping from the STUN server and
// announces it (a new aim, or a port prediction) in an INFORM.

#include "net/punch/IState.h"

namespace p2p {
namespace net {

class Detector;

namespace punch {

class PredictState : public IState {
 public:
  P2P_CREATE(PredictState)
  PredictState() { P2P_OBJECT_INIT(PredictState); }
  ~PredictState() override { PredictState::destroy(); }
  int init() override;
  int destroy() override;
  int prepare() override;
  int doAction() override;
  bool onResult(u16 type) override;
  void stop() override;
  Detector* detector() const { return detector_; }

 private:
  Detector* detector_ = nullptr;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
