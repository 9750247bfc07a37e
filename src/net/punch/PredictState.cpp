#include "net/punch/PredictState.h"

#include <vector>

#include "framework/logger.h"
#include "net/Detector.h"
#include "net/Peer.h"
#include "net/Puncher.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

int PredictState::init() {
  // No resend timer until the detection has answered.
  interval_ = {0, 0};
  detector_ = Detector::create();
  return 0;
}

int PredictState::destroy() {
  if (!detector_) return 0;
  P2P_LOG_IF("net", debug, "[NET]destroy detector");
  Detector* d = detector_;
  detector_ = nullptr;
  // The callbacks capture this state, so they go before the detector does.
  d->offAll();
  delete d;
  return 0;
}

int PredictState::prepare() {
  IState::prepare();
  bool v6 = worker_->target()->aim.isIPv6();
  Address server = v6 ? Detector::kServer6 : Detector::kServer;
  UdpSocket* s = server.isValid() ? UdpSocket::create() : nullptr;
  if (s && v6) s->bind(Address::ipv6(in6addr_any.s6_addr, 0));
  // An invalid server address leaves s null and shares this failure path with a socket that does
  // not open; the negative return keeps Worker::enter from calling handle().
  if (!s || s->prepare() != 0) {
    delete s;
    stop();
    worker_->error(6, "predict error");
    return -1;
  }
  detector_->setMode(Detector::kMappedOnly);
  detector_->setSocket(s);
  detector_->setServers(std::vector<Address>{server});
  detector_->on("success", [this](Detector*) {
    if (stopped()) return;
    doAction();
    interval_ = {0, 500000};
    listen();
  });
  detector_->on("error", [this](Detector*) {
    if (stopped()) return;
    stop();
    worker_->error(6, "predict error");
  });
  detector_->start();
  return 0;
}

int PredictState::doAction() {
  // A silent server ends the detection without a mapping (port 0): there
  // is nothing to announce then.
  if (!detector_ || !detector_->gotMapAddr() || !detector_->mapAddr().isValid()) return 0;
  worker_->stateDepth() = 1;
  Character* me = worker_->myself();
  NatType_ own = toNatType(worker_->puncher() && worker_->puncher()->local() ? worker_->puncher()->local()->netType()
                                                                           : me->netType);
  if (own == Symmetric) {
    Prediction& p = worker_->myPrediction();
    p.flag = (me->netType & 0x08) ? 1 : 0;
    p.step = static_cast<u16>(me->step);
    p.start = static_cast<u16>(detector_->mapAddr().hostPort() + me->step);
    p.number = 10;
    P2P_LOG_IF("net", debug, "[NET]prediction start:%d step:%d number:%d", p.start, me->step, p.number);
  } else if (own == Dynamic) {
    Address mapped = detector_->mapAddr();
    if (mapped.isValid()) {
      worker_->clearBus();
      me->aim = mapped;
      if (logger::canLog("net")) {
        std::string a = mapped.toString();
        P2P_DEBUG("[NET]worker %p new socket %d, aim addr %s", static_cast<void*>(worker_),
                  detector_->socket() ? detector_->socket()->fd() : -1, a.c_str());
      }
      worker_->setDirectBus(new DirectBus(detector_->socket(), me, worker_->target()));
    }
    knock();
  } else {
    P2P_WARN("Nat type error %s", strNatType(own));
  }
  return forward(INFORM);
}

bool PredictState::onResult(u16 type) {
  bool symmetric = toNatType(worker_->target()->netType) == Symmetric;
  switch (type) {
    case SYN: worker_->enter(kEcho); return true;
    // Bet aims by the peer's port prediction, which a symmetric peer fills in before its INFORM.
    case INFORM: worker_->enter(symmetric ? kBet : kSyn); return true;
    case ATTACK:
      if (!symmetric) return false;
      worker_->enter(kCollision);
      return true;
    case WAIT: worker_->enter(kProbe); return true;
    case REFLECT: worker_->enter(kSyn); return true;
    default: return false;
  }
}

void PredictState::stop() {
  if (detector_) detector_->offAll();
  IState::stop();
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
