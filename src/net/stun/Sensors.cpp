/*
 * Classifies the NAT by a chain of tests, each choosing its successor through detector_->enter().
 * Access finds a server that answers and goes to Open if the mapped address equals the local one,
 * otherwise to Symmetric. From there an unchanged mapping leads to Open and, if that stays silent,
 * to Restrict, while a changed port leads to Law. A completed chain settles in Alive, which keeps
 * watching the mapping. Findings gather as feature bits in the detector. A listener may halt the
 * sensor during a trigger, hence the halted_ checks before detector_ is used again.
 */
#include "net/stun/Sensors.h"

#include <event2/buffer.h>

#include "framework/Util.h"
#include "framework/logger.h"
#include "net/Detector.h"
#include "net/Socket.h"
#include "net/module.h"
#include "net/stun/Message.h"

namespace p2p {
namespace net {
namespace stun {

namespace {
// The changed address's IP with the STUN server's port, both of one family;
// empty when they differ (the sensor then reports "address error").
Address changedIpServerPort(const Address& changed, const Address& server) {
  if (!(changed.isIPv4() && server.isIPv4()) && !(changed.isIPv6() && server.isIPv6())) return Address();
  Address out = changed;
  out.setPort(server.port());
  return out;
}

// Signed: port 39998 against 40000 gives -2.
int portDelta(const Address& now, const Address& first) { return int(now.hostPort()) - int(first.hostPort()); }
}  // namespace

// ---- Access ------------------------------------------------------------------

AccessSensor::AccessSensor() { P2P_OBJECT_INIT(AccessSensor); }
AccessSensor::~AccessSensor() { AccessSensor::destroy(); }
int AccessSensor::init() {
  retryTimes_ = kRetryTimes;
  return 0;
}
int AccessSensor::destroy() { return 0; }

int AccessSensor::ifRecved() {
  // This mode needs the mapped address alone, so the NAT tests are skipped.
  if (detector_->mode() == Detector::kMappedOnly) {
    trigger("success");
    if (halted_) return 0;
    return detector_->enter(ALIVE_SENSOR);
  }
  // A reference to the detector's static, so the server that answered stays the preferred one
  // after this sensor is gone.
  Address& preferred = stunAddr_.isIPv6() ? Detector::kServer6 : Detector::kServer;
  if (preferred != stunAddr_) preferred = stunAddr_;
  if (mapAddr_ == innerAddr_) {
    P2P_INFO("got mapped addr: %s, is public ip, goto OPEN_SENSOR", mapAddr_.toString().c_str());
    return detector_->enter(OPEN_SENSOR);
  }
  P2P_INFO("got mapped addr: %s, inner addr: %s, goto SYMMETRIC_SENSOR", mapAddr_.toString().c_str(),
           innerAddr_.toString().c_str());
  // Bit 32 records that mapped and local address differ; RestrictSensor reads it to choose the
  // next test.
  addFeature(32);
  return detector_->enter(SYMMETRIC_SENSOR);
}

int AccessSensor::ifTimeout() {
  const std::vector<Address> servers = detector_->servers();
  ++index_;
  if (index_ >= 3 || index_ >= int(servers.size())) {
    // Silence from every candidate is a result, not an error: bit 64 is set and the chain ends
    // with success, without entering Alive.
    addFeature(64);
    P2P_INFO("UDP Blocked!");
    trigger("mapped");
    if (halted_) return 0;
    trigger("success");
    return 0;
  }
  stunAddr_ = servers[index_];
  if (detector_->protocol() == TCP && detector_->socket() == kMaster) {
    changeMasterDst(stunAddr_);
    detector_->setSocket(kMaster);
  }
  chgAddr_ = detector_->chgAddr();
  recvAddr_ = stunAddr_;
  retryTimes_ = kRetryTimes;
  trigger("stun_changed");
  if (halted_) return 0;
  listen();
  return handle();
}

// ---- Open --------------------------------------------------------------------

OpenSensor::OpenSensor() { P2P_OBJECT_INIT(OpenSensor); }
OpenSensor::~OpenSensor() { OpenSensor::destroy(); }
int OpenSensor::init() {
  retryTimes_ = 3;
  return 0;
}
int OpenSensor::destroy() { return 0; }
int OpenSensor::handle() { return ISensor::handle(); }

int OpenSensor::listen() {
  // The request goes to stunAddr_ but asks for a reply from the changed IP and port, so the bus
  // has to claim that source.
  recvAddr_ = chgAddr_;
  return ISensor::listen();
}

int OpenSensor::pack() {
  packChangeRequest(data_, kChangeIpAndPort);
  if (packAddress(data_, kResponseAddress, chgAddr_) != 0) {
    P2P_WARN("address error");
    return 1;
  }
  return 0;
}

int OpenSensor::ifRecved() {
  trigger("success");
  if (halted_) return 0;
  return detector_->enter(ALIVE_SENSOR);
}

int OpenSensor::ifTimeout() {
  // Bit 4: nothing came in from the changed IP and port.
  addFeature(4);
  return detector_->enter(RESTRICT_SENSOR);
}

// ---- Restrict ----------------------------------------------------------------

RestrictSensor::RestrictSensor() { P2P_OBJECT_INIT(RestrictSensor); }
RestrictSensor::~RestrictSensor() { RestrictSensor::destroy(); }
int RestrictSensor::init() {
  retryTimes_ = 3;
  return 0;
}
int RestrictSensor::destroy() { return 0; }
int RestrictSensor::handle() { return ISensor::handle(); }

int RestrictSensor::listen() {
  // Only the port changes in this test, so the answer is expected from the same IP with the
  // changed address's port.
  recvAddr_ = stunAddr_;
  recvAddr_.setPort(chgAddr_.isValid() ? chgAddr_.port() : 0);
  return ISensor::listen();
}

int RestrictSensor::pack() {
  packChangeRequest(data_, kChangePort);
  return 0;
}

// With bit 32 clear there is no translation whose mapping could vary, so Dynamic is left out.
int RestrictSensor::ifRecved() { return detector_->enter(hasFeature(32) ? DYNAMIC_SENSOR : ALIVE_SENSOR); }

int RestrictSensor::ifTimeout() {
  // Bit 2: the same IP did not get through from another port either.
  addFeature(2);
  return detector_->enter(hasFeature(32) ? DYNAMIC_SENSOR : ALIVE_SENSOR);
}

// ---- Dynamic -----------------------------------------------------------------

DynamicSensor::DynamicSensor() { P2P_OBJECT_INIT(DynamicSensor); }
DynamicSensor::~DynamicSensor() { DynamicSensor::destroy(); }
int DynamicSensor::init() {
  // 30 sends in all: the first wait, then 29 resends of 2 s each, or 58 s more, before the next
  // server is tried.
  retryTimes_ = 30;
  return 0;
}
int DynamicSensor::destroy() { return 0; }

int DynamicSensor::listen() {
  stunAddr_ = recvAddr_ = chgAddr_;
  P2P_LOG_IF("net", debug, "change stun to %s", stunAddr_.toString().c_str());
  return ISensor::listen();
}

int DynamicSensor::ifRecved() {
  // Bit 1: this destination saw another mapping than the one the detector holds.
  if (mapAddr_ != detector_->mapAddr()) addFeature(1);
  trigger("success");
  if (halted_) return 0;
  return detector_->enter(ALIVE_SENSOR);
}

int DynamicSensor::ifTimeout() { return nextServer(); }

// ---- Symmetric ---------------------------------------------------------------

SymmetricSensor::SymmetricSensor() { P2P_OBJECT_INIT(SymmetricSensor); }
SymmetricSensor::~SymmetricSensor() { SymmetricSensor::destroy(); }
int SymmetricSensor::init() {
  retryTimes_ = 30;
  return 0;
}
int SymmetricSensor::destroy() { return 0; }

int SymmetricSensor::listen() {
  // Takes the IP from the changed address and keeps the server's port, so the test varies the
  // destination IP alone.
  stunAddr_ = recvAddr_ = changedIpServerPort(chgAddr_, stunAddr_);
  P2P_LOG_IF("net", debug, "change stun to %s", stunAddr_.toString().c_str());
  return ISensor::listen();
}

int SymmetricSensor::ifRecved() {
  const Address first = detector_->mapAddr();
  if (mapAddr_ == first) {
    P2P_INFO("got mapped addr: %s, goto OPEN_SENSOR", mapAddr_.toString().c_str());
    return detector_->enter(OPEN_SENSOR);
  }
  // Bit 16: the mapping changes with the destination.
  addFeature(16);
  if (mapAddr_.areSameIP(first)) {
    // Mapped ports 40000 and then 40002 give a step of 2, which LawSensor compares with its own
    // measurement.
    const int step = portDelta(mapAddr_, first);
    P2P_INFO("symmetric, record step, first step %d", step);
    setStep(step);
    return detector_->enter(LAW_SENSOR);
  }
  // Bit 8: the mapped IP itself changed, so a port step would mean nothing and Law is skipped.
  addFeature(8);
  P2P_INFO("symmetric, multi ip, mapAddr %s outAddr %s", first.toString().c_str(), mapAddr_.toString().c_str());
  return detector_->enter(ALIVE_SENSOR);
}

int SymmetricSensor::ifTimeout() { return nextServer(); }

// ---- Law ---------------------------------------------------------------------

LawSensor::LawSensor() { P2P_OBJECT_INIT(LawSensor); }
LawSensor::~LawSensor() { LawSensor::destroy(); }
int LawSensor::init() {
  retryTimes_ = 30;
  return 0;
}
int LawSensor::destroy() { return 0; }

// Same destination as the Symmetric test, on purpose: peers classify alike.
int LawSensor::listen() {
  stunAddr_ = recvAddr_ = changedIpServerPort(chgAddr_, stunAddr_);
  P2P_LOG_IF("net", debug, "change stun to %s", stunAddr_.toString().c_str());
  return ISensor::listen();
}

int LawSensor::ifRecved() {
  const Address first = detector_->mapAddr();
  if (mapAddr_.areSameIP(first)) {
    const int second = portDelta(mapAddr_, first);
    P2P_INFO("second step: %d", second);
    // Both steps count from the detector's mapping. With step() at 3, a second step of 5 differs
    // by 2, giving step 1 and bit 2; a second step of 9 differs by 6, giving step 0.
    if (second - detector_->step() <= 2) {
      setStep(1);
      addFeature(2);
    } else {
      setStep(0);
    }
  } else {
    addFeature(8);
    P2P_INFO("multi ip ! mapAddr %s outAddr %s", first.toString().c_str(), mapAddr_.toString().c_str());
  }
  return detector_->enter(ALIVE_SENSOR);
}

int LawSensor::ifTimeout() { return nextServer(); }

// ---- Alive -------------------------------------------------------------------

AliveSensor::AliveSensor() { P2P_OBJECT_INIT(AliveSensor); }
AliveSensor::~AliveSensor() { AliveSensor::destroy(); }
int AliveSensor::init() {
  retryTimes_ = 3;
  return 0;
}
int AliveSensor::destroy() {
  // Runs before ISensor's destructor deletes bus_, whose reference the socket still needs while
  // the watcher is withdrawn.
  stopKeepalive();
  return 0;
}

int AliveSensor::prepare() {
  ISensor::prepare();
  // Restrict, Symmetric and Law come here without reporting, so success is raised on entry; after
  // Open or Dynamic it is raised a second time.
  trigger("success");
  if (halted_) return 0;
  Socket* socket = detector_->socket();
  if (socket && stunAddr_.isValid()) {
    const timeval period = {kKeepaliveInterval, 0};
    if (socket->keepalive(stunAddr_, period, [this]() { keepalive(); }) == 0) {
      // Set only when the registration succeeded, so stopKeepalive() withdraws just what was
      // registered.
      kaSocket_ = socket;
      kaAddr_ = stunAddr_;
    }
  }
  return 0;
}

void AliveSensor::keepalive() {
  if (halted_ || !bus_) return;
  timeout_ = 3_s;
  // Each period starts with a full retry budget, so losses in earlier periods do not add up.
  retryTimes_ = kKeepaliveRetryTimes;
  setTimeout();
  send();
}

int AliveSensor::ifRecved() {
  if (!detector_->gotNatType()) {
    trigger("success");
    if (halted_) return 0;
  }
  // receive() has just stored the new mapping in mapAddr_, while the detector still has the one to
  // compare with.
  if (mapAddr_ != detector_->mapAddr()) {
    P2P_WARN("map address changed %s %s", mapAddr_.toString().c_str(), detector_->mapAddr().toString().c_str());
    trigger("changed");
  }
  return 0;
}

int AliveSensor::ifTimeout() {
  // Withdrawn before the error is raised, so no further period can restart the timer and the error
  // handler may replace this sensor.
  stopKeepalive();
  P2P_ERROR("alive msg timeout! stun addr %s", stunAddr_.toString().c_str());
  error(1, "alive stun timeout");
  return 0;
}

void AliveSensor::halt() {
  stopKeepalive();
  ISensor::halt();
}

void AliveSensor::stopKeepalive() {
  // The watcher calls into this sensor, so it must go before the sensor does;
  // the bus's reference keeps the socket alive until then.
  if (kaSocket_) kaSocket_->disinterest(kaAddr_);
  // Cleared because ifTimeout(), halt() and destroy() can each come here for the same sensor.
  kaSocket_ = nullptr;
}

}  // namespace stun
}  // namespace net
}  // namespace p2p
