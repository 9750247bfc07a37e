/*
 * Carries one STUN test from request to verdict. prepare() copies the addresses from the detector
 * and opens a bus, handle() packs the attributes, arms the timer and sends, and then an answer or
 * the last timeout decides. A subclass shapes the test by overriding listen() and pack() and
 * concludes it in ifRecved() or ifTimeout(), which may enter the next sensor. prepare() has to
 * come before handle(), which without a bus only reports an error. After halt(), a late answer or
 * timer call has no effect.
 */
#include "net/stun/ISensor.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include "framework/Util.h"
#include "framework/logger.h"
#include "net/Detector.h"
#include "net/stun/Message.h"
#include "net/stun/STUNBus.h"
#include "net/stun/Sensors.h"

namespace p2p {
namespace net {
namespace stun {

namespace {
// Bounds in seconds for the smoothed RTT. Since prepare() waits three times that value, a first
// wait based on it lies between 0.03 and 12 seconds.
constexpr double kMinRtt = 0.01;
constexpr double kMaxRtt = 4.0;

void onTimer(evutil_socket_t, short, void* arg) {
  auto* sensor = static_cast<ISensor*>(arg);
  P2P_LOG_IF("net", debug, "%p sensor timeout", arg);
  sensor->timeout();
}
}  // namespace

ISensor* ISensor::create(Sensor_e kind) {
  P2P_LOG_IF("net", debug, "enter sensor %d", int(kind));
  switch (kind) {
    case ACCESS_SENSOR: return AccessSensor::create();
    case OPEN_SENSOR: return OpenSensor::create();
    case RESTRICT_SENSOR: return RestrictSensor::create();
    case DYNAMIC_SENSOR: return DynamicSensor::create();
    case SYMMETRIC_SENSOR: return SymmetricSensor::create();
    case LAW_SENSOR: return LawSensor::create();
    case ALIVE_SENSOR: return AliveSensor::create();
  }
  return nullptr;
}

ISensor::ISensor() { P2P_OBJECT_INIT(ISensor); }

ISensor::~ISensor() { ISensor::destroy(); }

int ISensor::init() {
  retryTimes_ = 3;
  if (!data_) data_ = evbuffer_new();
  startTime_ = time::currentSecond();
  return data_ ? 0 : 1;
}

int ISensor::destroy() {
  delete bus_;
  bus_ = nullptr;
  cancelTimer();
  if (data_) evbuffer_free(data_);
  data_ = nullptr;
  return 0;
}

int ISensor::prepare() {
  base_ = detector_->base();
  mapAddr_ = detector_->mapAddr();
  chgAddr_ = detector_->chgAddr();
  stunAddr_ = detector_->stunAddr();
  recvAddr_ = stunAddr_;
  // listen() is virtual and may rewrite the addresses just copied, so the copies must be in place
  // first. If it fails, handle() finds no bus and reports it.
  listen();
  if (detector_->rtt() > 0) timeout_ = time::secondsToTimeval(3 * detector_->rtt());
  return 0;
}

int ISensor::handle() {
  if (!bus_) {
    // The addresses this test needs are missing: the chain cannot go on.
    error(1, "address error");
    return 1;
  }
  // nextServer() comes back here with the last request still in data_, and the pack functions
  // append.
  evbuffer_drain(data_, evbuffer_get_length(data_));
  if (pack() != 0) {
    error(1, "address error");
    return 1;
  }
  setTimeout();
  return send();
}

int ISensor::listen() {
  // The old bus goes first, so its registration ends before the new one starts and a failure below
  // leaves bus_ null.
  delete bus_;
  bus_ = nullptr;
  Socket* socket = detector_ ? detector_->socket() : nullptr;
  // An empty answer address would register the bus for every source.
  if (!socket || !stunAddr_.isValid() || !recvAddr_.isValid()) {
    P2P_WARN("address error");
    return 1;
  }
  bus_ = new STUNBus(socket, stunAddr_, recvAddr_);
  bus_->onReceive([this](Bus* bus, const uint8_t* data, size_t len) { return receive(data, len, bus->inaddr()); });
  bus_->onError([this](Bus*, int code, const std::string& msg) { error(code, msg); });
  return 0;
}

int ISensor::pack() { return 0; }

int ISensor::send() {
  if (!bus_) return -1;
  const size_t len = evbuffer_get_length(data_);
  P2P_LOG_IF("net", debug, "send to %s size:%zu, data:%s", stunAddr_.toString().c_str(), len,
             conv::toHex(data_).c_str());
  evbuffer* out = evbuffer_new();
  if (!out) return -1;
  // The bus puts a header in front of what it is given and then drains it, so a copy goes out and
  // data_ stays ready for a retry.
  if (len) evbuffer_add(out, evbuffer_pullup(data_, -1), len);
  sendTime_ = time::currentSecond();
  const int ret = int(bus_->send(out));
  evbuffer_free(out);
  return ret;
}

void ISensor::halt() {
  halted_ = true;
  cancelTimer();
  // The bus is only muted, since this call may come from inside its receive; destroy() deletes it.
  if (bus_) {
    bus_->onReceive(nullptr);
    bus_->onError(nullptr);
  }
  offAll();
  detector_ = nullptr;
}

int ISensor::receive(const uint8_t* data, size_t len, const Address& inaddr) {
  if (halted_ || !detector_) return 0;
  Answer answer;
  if (parseAnswer(data, len, &answer) != 0) {
    // Nothing of a malformed answer is used; the request is retried.
    P2P_WARN("malformed stun answer from %s", recvAddr_.toString().c_str());
    return 0;
  }
  innerAddr_ = inaddr;

  const double now = time::currentSecond();
  if (sendTime_ > 0 && now > 0) {
    const double sample = now - sendTime_;
    // Weighted average: an old value of 0.1 s and a sample of 0.2 s give 0.08 + 0.04 = 0.12 s.
    double rtt = 0.8 * detector_->rtt() + 0.2 * sample;
    if (rtt < kMinRtt) rtt = kMinRtt;
    if (rtt > kMaxRtt) rtt = kMaxRtt;
    detector_->setRtt(rtt);
    P2P_LOG_IF("net", debug, "set now:%f startTime_:%f, rtt:%f", now, sendTime_, rtt);
  }

  // CHANGED-ADDRESS is relative to the address a request reached, so only an
  // answer to a request sent to the detector's server says where that
  // server's alternate is; the tests that write to the alternate would
  // otherwise move it back to the first server.
  if (answer.hasChanged && stunAddr_ == detector_->stunAddr()) {
    // A server without an alternate address may name itself; taking that as
    // the changed address would make every later test ask the same socket.
    if (answer.changed == recvAddr_ || answer.changed == stunAddr_) {
      P2P_LOG_IF("net", debug, "ignore changed address %s of the server itself", answer.changed.toString().c_str());
    } else {
      chgAddr_ = answer.changed;
      detector_->setChgAddr(chgAddr_);
      P2P_LOG_IF("net", debug, "changed address: %s", chgAddr_.toString().c_str());
    }
  }
  if (answer.hasMapped) {
    mapAddr_ = answer.mapped;
    P2P_LOG_IF("net", debug, "%p stun mapped address: %s", static_cast<void*>(this), mapAddr_.toString().c_str());
    // A listener may halt this sensor, which also clears detector_, so the flag is checked before
    // going on.
    trigger("mapped");
    if (halted_) return 0;
  }
  cancelTimer();
  // ifRecved may replace this sensor: nothing of it is touched afterwards.
  return ifRecved();
}

void ISensor::cancelTimer() {
  if (timer_) {
    event_free(timer_);
    timer_ = nullptr;
  }
}

void ISensor::setTimeout() {
  P2P_LOG_IF("net", debug, "set timeout, sec:%u usec:%u", unsigned(timeout_.tv_sec), unsigned(timeout_.tv_usec));
  cancelTimer();
  // With a zero wait or no event base no timer runs, so neither a retry nor ifTimeout() follows.
  if ((timeout_.tv_sec == 0 && timeout_.tv_usec == 0) || !base_) return;
  P2P_LOG_IF("net", debug, "%p set timer base %p", static_cast<void*>(this), static_cast<void*>(base_));
  timer_ = evtimer_new(base_, &onTimer, this);
  if (timer_) evtimer_add(timer_, &timeout_);
}

void ISensor::timeout() {
  P2P_INFO("sensor %p timeout, retryTimes_:%d", static_cast<void*>(this), retryTimes_);
  cancelTimer();
  if (halted_) return;
  // The count includes the first send: 3 means one send, two resends with 2 s waits, then
  // ifTimeout().
  --retryTimes_;
  if (retryTimes_ >= 1) {
    timeout_ = 2_s;
    setTimeout();
    send();
    return;
  }
  ifTimeout();
}

void ISensor::addFeature(uint8_t bits) {
  if (detector_) detector_->addFeature(bits);
}

bool ISensor::hasFeature(uint8_t bits) const { return detector_ && (detector_->netType() & bits) == bits; }

void ISensor::setStep(int step) {
  if (detector_) detector_->setStep(step);
}

int ISensor::nextServer() {
  P2P_LOG_IF("net", debug, "stun timeout in %d", detector_ ? int(detector_->sensor()) : 0);
  const std::vector<Address> servers = detector_->servers();
  // Raised before use, so entry 0 is passed over and at most entries 1 and 2 are tried.
  ++index_;
  if (index_ >= 3 || index_ >= int(servers.size())) {
    error(1, "stun timeout");
    return 0;
  }
  // All three addresses name the new server before listen() assigns the roles; SymmetricSensor,
  // for one, then combines its IP with its own port and gets the same server.
  stunAddr_ = chgAddr_ = recvAddr_ = servers[index_];
  retryTimes_ = AccessSensor::kRetryTimes;
  listen();
  return handle();
}

}  // namespace stun
}  // namespace net
}  // namespace p2p
